#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_rtp_sender_native.h"
#include "toolkit/event_channel.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

struct RTCSessionDescription {
    QString sdp;
    QString type;
    QVariantMap toMap() const {
        return {{QStringLiteral("sdp"), sdp}, {QStringLiteral("type"), type}};
    }
};

struct RTCIceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
    QVariantMap toMap() const;
};

enum class RTCPeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// The "reason" of a failed state whose peer's DTLS certificate did not match the fingerprint its
// description named (the native side's contract, native/media_bridge/README.md).
inline const QString kDtlsFingerprintMismatch = QStringLiteral("dtlsFingerprintMismatch");
// The six texts; any other text counts as closed.
RTCPeerConnectionState peerConnectionStateFromText(const QString& text);

struct StatsReport {
    QString id;
    QString type;
    QVariantMap values;
};

// The streams and track of an "onTrack" event. The track is the one the streams list (so the
// same object); with no stream it is built with the connection's id.
struct RTCTrackEvent {
    QList<MediaStreamPtr> streams;
    MediaStreamTrackPtr track;
};

struct RTCDataChannelInit {
    bool ordered = true;
    int maxPacketLifeTime = -1;
    int maxRetransmits = -1;
    QString protocol = QStringLiteral("sctp");
    bool negotiated = false;
    int id = -1;
    QVariantMap toMap() const;
};

// App's handle on one native peer connection. Every operation is one media-bridge call; native
// failures become the text "Unable to RTCPeerConnection::<operation>: <message>".
class RTCPeerConnectionNative : public QObject {
    Q_OBJECT
public:
    explicit RTCPeerConnectionNative(QString peerConnectionId, QObject* parent = nullptr);
    ~RTCPeerConnectionNative() override;

    const QString& peerConnectionId() const { return peer_connection_id_; }
    static QVariantMap defaultConstraints();

    QCoro::Task<RTCSessionDescription> createOffer(
        std::optional<QVariantMap> constraints = std::nullopt);
    QCoro::Task<RTCSessionDescription> createAnswer();
    QCoro::Task<> setLocalDescription(RTCSessionDescription description);
    QCoro::Task<> setRemoteDescription(RTCSessionDescription description);
    QCoro::Task<> addCandidate(RTCIceCandidate candidate);
    QCoro::Task<QList<StatsReport>> getStats();
    QCoro::Task<> setConfiguration(QVariantMap configuration);
    QCoro::Task<std::shared_ptr<RTCDataChannelNative>> createDataChannel(QString label,
                                                                         RTCDataChannelInit init);
    QCoro::Task<> close();
    // Sends the local track with the stream's id; answers the new sender.
    QCoro::Task<RTCRtpSenderPtr> addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream);
    QCoro::Task<bool> removeTrack(RTCRtpSenderPtr sender);
    QCoro::Task<QList<RTCRtpSenderPtr>> getSenders();

    std::function<void(RTCPeerConnectionState)> onConnectionState;
    // The "reason" the native side gave with the last state when that state is failed, else empty.
    const QString& failureReason() const { return failure_reason_; }
    std::function<void(const RTCIceCandidate&)> onIceCandidate;
    std::function<void(std::shared_ptr<RTCDataChannelNative>)> onDataChannel;
    std::function<void(const RTCTrackEvent&)> onTrack;

private:
    QCoro::Task<QVariant> call(QString operation, QString method, QVariantMap arguments);
    void handleEvent(const QVariantMap& event);

    QString peer_connection_id_;
    QString failure_reason_;
    std::unique_ptr<EventSubscription> subscription_;
    LifetimeGuard lifetime_;
};

// Creates peer connections (and, in their own layer, local streams).
class RTCFactoryNative {
public:
    static RTCFactoryNative& instance();
    // Empty constraints are sent as {"mandatory": {}, "optional": [{"DtlsSrtpKeyAgreement":
    // true}]}.
    QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> createPeerConnection(
        QVariantMap configuration, QVariantMap constraints = {});
};

inline QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> createPeerConnection(
    QVariantMap configuration, QVariantMap constraints = {}) {
    return RTCFactoryNative::instance().createPeerConnection(std::move(configuration),
                                                             std::move(constraints));
}

}  // namespace kelvo::app
