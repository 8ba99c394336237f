#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/session/serial_queue.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// The session's main peer connection: the host makes every offer (the first one, those for added
// tracks and the ICE restarts), the viewer answers; candidates travel over signalling. The host's
// capture tracks go out only once its person confirmed the security code.
class SessionPeer {
public:
    static constexpr int kMaxPendingCandidates = 100;
    static constexpr qint64 kStatsIntervalMs = 3000;
    // An answer this late is taken as lost: a renegotiation waiting for it goes ahead.
    static constexpr qint64 kAnswerOverdueMs = 10'000;

    explicit SessionPeer(SessionContext& ctx);
    ~SessionPeer();

    RTCPeerConnectionNative* peerConnection() const { return peerConnection_.get(); }
    const std::shared_ptr<RTCDataChannelNative>& dataChannel() const { return dataChannel_; }
    // The main channel's binding (the session's channel part decides which one it is).
    void setDataChannel(std::shared_ptr<RTCDataChannelNative> channel) {
        dataChannel_ = std::move(channel);
    }
    bool negotiating() const { return negotiating_; }
    bool awaitingAnswer() const { return awaitingAnswer_; }
    int offerGeneration() const { return offerGeneration_; }
    bool remoteDescriptionSet() const { return remoteDescriptionSet_; }
    int pendingCandidateCount() const { return int(pendingCandidates_.size()); }
    const MediaStreamPtr& captureStream() const { return captureStream_; }
    void setCaptureStream(MediaStreamPtr stream) { captureStream_ = std::move(stream); }

    // The host's first offer (needs a capture stream; once per session).
    QCoro::Task<> offer();
    // A new offer on the existing connection, for added tracks or an ICE restart. Asked while an
    // offer is being made or awaits its answer, it runs once after that answer (an ICE restart
    // when any of the asks was one), or once the answer is overdue.
    QCoro::Task<> renegotiate(bool iceRestart = false);
    bool renegotiationQueued() const { return renegotiatePending_; }
    // Publishes `stream`'s tracks, one publication after another; senders are reused by kind.
    QCoro::Task<> publishCapture(MediaStreamPtr stream);

    // Signalling: "offer", "answer" and "ice" of the main leg.
    QCoro::Task<> onOffer(Json message);
    QCoro::Task<> onAnswer(Json message);
    QCoro::Task<> onIce(Json message);
    // New ICE servers from "approved", "relay" or a resumed "ready".
    QCoro::Task<> useIceServers(Json message);

    // Releases the capture, the main channel and the connection, in this order, on both sides of
    // the bridge; called once by the session's cleanup. Each step is noted in `steps`.
    QCoro::Task<> close(QStringList* steps = nullptr);

    // Hooks for what a later part of the session does with them.
    std::function<void(RTCPeerConnectionState)> onConnectionState;
    std::function<void(std::shared_ptr<RTCDataChannelNative>)> onChannel;
    // A channel the peer opened.
    std::function<void(std::shared_ptr<RTCDataChannelNative>)> onIncomingChannel;
    // Each round of statistics while connected goes to every listener added, in the order added.
    void addStatsListener(std::function<void(const QList<StatsReport>&)> listener) {
        statsListeners_.append(std::move(listener));
    }
    // Drops every listener: the statistics are still read, nothing acts on them.
    void clearStatsListeners() { statsListeners_.clear(); }
    // The viewer's last step before it makes an answer to `offerSdp` (the call's microphone
    // joins it).
    std::function<QCoro::Task<>(QString offerSdp)> beforeAnswer;
    // A remote track another part takes for itself (call audio): never shown by the renderer.
    std::function<bool(const RTCTrackEvent&)> takesTrack;
    // A sender another part owns (the call's microphone): a capture never reuses it.
    std::function<bool(const RTCRtpSenderPtr&)> reservedSender;
    // After a capture was published on the connection.
    std::function<void()> onPublished;

private:
    QList<std::function<void(const QList<StatsReport>&)>> statsListeners_;
    QCoro::Task<> makePeer();
    QVariantMap configuration() const;
    QCoro::Task<> addCandidate(RTCIceCandidate candidate);
    QCoro::Task<> flushCandidates();
    // Applies the peer's offer or answer; false once a refusal ended the session.
    QCoro::Task<bool> applyRemote(RTCSessionDescription remote);
    QCoro::Task<> publishNow(MediaStreamPtr stream);
    QCoro::Task<> statsTick();
    void offerSent();
    void onTrack(const RTCTrackEvent& event);

    SessionContext& ctx_;
    std::unique_ptr<RTCPeerConnectionNative> peerConnection_;
    std::shared_ptr<RTCDataChannelNative> dataChannel_;
    bool makingPeer_ = false;
    bool negotiating_ = false;
    bool awaitingAnswer_ = false;
    int offerGeneration_ = 0;
    bool remoteDescriptionSet_ = false;
    bool renegotiatePending_ = false;
    bool renegotiateIceRestart_ = false;
    bool answerOverdue_ = false;
    Timer answerOverdueTimer_;
    bool statsRunning_ = false;
    QList<RTCIceCandidate> pendingCandidates_;
    MediaStreamPtr captureStream_;
    SerialQueue publishQueue_;
    Timer statsTimer_;
};

}  // namespace kelvo::app
