#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/media_bridge/rtc_rtp_sender_native.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

enum class CallPhase { idle, calling, ringing, active };
enum class CallNotice { microphone, noAnswer, declined, ended };
QString callPhaseName(CallPhase phase);
QString callNoticeName(CallNotice notice);

// The voice call of an attended session: both microphones go on the session's peer connection
// as audio tracks; five messages on the main channel carry the invitation and its answer. The
// sender of this side's microphone stays after a call and carries the next one.
class SessionCall {
public:
    static constexpr qint64 kRingMs = 30'000;
    static constexpr qint64 kDeclineGuardMs = 5'000;
    static constexpr qint64 kNegotiationPollMs = 50;
    static constexpr qint64 kNegotiationWaitMs = 10'000;

    explicit SessionCall(SessionContext& ctx);

    CallPhase phase() const { return phase_; }
    const std::optional<CallNotice>& notice() const { return notice_; }
    bool micMuted() const { return micMuted_; }
    bool peerMicMuted() const { return peerMicMuted_; }
    const MediaStreamPtr& micStream() const { return micStream_; }
    const RTCRtpSenderPtr& audioSender() const { return audioSender_; }
    bool ringing() const { return ringTimer_.isActive(); }
    const QDateTime& lastDeclineAt() const { return lastDeclineAt_; }
    // Renegotiations this side started for a call (the host's first call track only).
    int renegotiations() const { return renegotiations_; }

    bool canCall() const;
    QCoro::Task<> startCall();
    QCoro::Task<> answerCall(bool accept);
    QCoro::Task<> hangUp();
    void setMicMuted(bool muted);
    void dismissCallNotice();

    // The five call messages of the main channel, on both roles.
    QCoro::Task<> callPacket(Json message);
    // Viewer, while answering an offer: the microphone joins the answer.
    QCoro::Task<> attachMicrophoneToAnswer();
    // Whether an offer brings an audio section the microphone can go on: the bridge puts the
    // answerer's track on the offered section of its kind, and an offer without one would leave
    // it a section of its own that the host's engine cannot place.
    static bool offerCarriesAudio(const QString& offerSdp);
    // Whether an arriving remote audio track belongs to the call.
    bool isCallAudio(const QList<MediaStreamPtr>& streams) const;
    QCoro::Task<> closeMicrophone();
    // The session's clean-up: no call message is sent.
    QCoro::Task<> sessionEnded();

private:
    QCoro::Task<bool> openMicrophone();
    QCoro::Task<> callAgreed();
    QCoro::Task<> finishCall(std::optional<CallNotice> notice);
    void send(const char* type);
    void notify();
    void ring(bool outgoing);
    bool agreedCallGone(RTCPeerConnectionNative* pc, int epoch) const;

    SessionContext& ctx_;
    CallPhase phase_ = CallPhase::idle;
    std::optional<CallNotice> notice_;
    bool micMuted_ = false;
    bool peerMicMuted_ = false;
    MediaStreamPtr micStream_;
    RTCRtpSenderPtr audioSender_;
    Timer ringTimer_;
    QDateTime lastDeclineAt_ = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    // Grows whenever a call starts or ends, so a wait of an earlier call knows it is stale.
    int callEpoch_ = 0;
    int renegotiations_ = 0;
    bool opening_ = false;
    bool attaching_ = false;  // the microphone is being added to an answer
};

}  // namespace kelvo::app
