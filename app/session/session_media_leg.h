#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

namespace session_text {
inline const QString kMediaLegKeysUnannounced =
    QStringLiteral("The shared screen came with keys the other device did not announce.");
}  // namespace session_text

// The viewer's media leg: a phone host shares its screen over a second peer connection that its
// operating system's broadcast service makes. The host announces the leg's id and certificate
// on the main channel; the leg is negotiated over signalling with "leg": "media" and replaced
// whenever another id is announced.
class SessionMediaLeg {
public:
    static constexpr int kMaxPendingCandidates = 100;
    // The stream a leg's track is shown from when it arrives without one.
    static inline const QString kStreamLabel = QStringLiteral("kelvo-media-leg");

    explicit SessionMediaLeg(SessionContext& ctx);
    ~SessionMediaLeg();

    // 32 lower-case hexadecimal digits.
    static bool validLegId(const QString& id);
    // "sha-256 " and 32 upper-case hexadecimal pairs joined by ":".
    static bool validFingerprint(const QString& fingerprint);

    // "media.leg" {"legId", "fingerprint"} on the main channel.
    QCoro::Task<> announced(Json message);
    // Signalling with "leg": "media": the leg's offer, its candidates; and "media.state".
    QCoro::Task<> onOffer(Json message);
    QCoro::Task<> onIce(Json message);
    QCoro::Task<> onState(Json message);
    // Closes the current leg; without `replacing`, a main connection that was lost while the leg
    // carried the screen counts as failed from now on.
    QCoro::Task<> close(bool replacing = false);
    // The cleanup: forgets the announced leg and closes it.
    QCoro::Task<> reset();

    const std::optional<QString>& legId() const { return mediaLegId_; }
    const std::optional<QString>& fingerprint() const { return mediaLegFingerprint_; }
    const std::optional<QString>& state() const { return mediaLegState_; }
    RTCPeerConnectionNative* peerConnection() const { return mediaLegPeer_.get(); }
    const std::optional<QString>& peerId() const { return mediaLegPeerId_; }
    bool remoteSet() const { return mediaLegRemoteSet_; }
    int pendingCandidateCount() const { return int(mediaLegCandidates_.size()); }
    const MediaStreamPtr& stream() const { return mediaLegStream_; }
    // A leg peer exists: the main connection's tracks then stay off the renderer.
    bool open() const { return mediaLegPeer_ != nullptr; }

    // The main connection dropped while this leg carries the screen (set by the recovery).
    bool mainLegLost() const { return mainLegLost_; }
    void setMainLegLost(bool lost) { mainLegLost_ = lost; }

private:
    QVariantMap configuration() const;
    void watchPeer(RTCPeerConnectionNative* pc, const QString& legId);
    QCoro::Task<> showTrack(RTCPeerConnectionNative* pc, RTCTrackEvent event);
    QCoro::Task<> connectionChanged(RTCPeerConnectionNative* pc, RTCPeerConnectionState state);
    QCoro::Task<> negotiate(RTCPeerConnectionNative* pc, QString legId, QString sdp);
    bool current(const RTCPeerConnectionNative* pc) const {
        return pc && mediaLegPeer_.get() == pc;
    }

    SessionContext& ctx_;
    std::optional<QString> mediaLegId_;
    std::optional<QString> mediaLegFingerprint_;
    std::optional<QString> mediaLegState_;
    std::unique_ptr<RTCPeerConnectionNative> mediaLegPeer_;
    std::optional<QString> mediaLegPeerId_;
    bool mediaLegRemoteSet_ = false;
    QList<RTCIceCandidate> mediaLegCandidates_;
    MediaStreamPtr mediaLegStream_;
    bool mainLegLost_ = false;
};

}  // namespace kelvo::app
