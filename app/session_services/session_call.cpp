/*
 * Runs a voice call between the two peers of a session as a small state machine driven by user
 * actions, "call.*" messages and a ring timer. The microphone opens before an invite or an
 * acceptance is sent, and its track goes on the peer connection once both sides agree. There the
 * host adds the track and renegotiates, while the viewer adds its own to the answer. Coroutines
 * compare a remembered `callEpoch_` after a wait to notice that the call moved on, and a lifetime
 * token tells them whether the object still exists. The RemoteSession half hooks call, recording
 * and quality into channel and peer, then forwards its call methods.
 */
#include "app/session_services/session_call.h"

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_peer.h"

namespace kelvo::app {

// The switch has no default label, so a compiler can warn when a new phase lacks its text. A value
// outside the enumeration gives an empty string.
QString callPhaseName(CallPhase phase) {
    switch (phase) {
        case CallPhase::idle:
            return QStringLiteral("idle");
        case CallPhase::calling:
            return QStringLiteral("calling");
        case CallPhase::ringing:
            return QStringLiteral("ringing");
        case CallPhase::active:
            return QStringLiteral("active");
    }
    return {};
}

QString callNoticeName(CallNotice notice) {
    switch (notice) {
        case CallNotice::microphone:
            return QStringLiteral("microphone");
        case CallNotice::noAnswer:
            return QStringLiteral("noAnswer");
        case CallNotice::declined:
            return QStringLiteral("declined");
        case CallNotice::ended:
            return QStringLiteral("ended");
    }
    return {};
}

SessionCall::SessionCall(SessionContext& ctx) : ctx_(ctx) {}

// A call needs a ready channel, an attended session and one that isn't over. `startCall` asks
// twice, before and after the microphone opens, since the answer can change during that wait.
bool SessionCall::canCall() const {
    return ctx_.channel && ctx_.channel->ready() && !ctx_.unattended && !ctx_.over();
}

// Carries only a type. Without a channel the message is dropped silently and the caller's phase
// change goes ahead regardless.
void SessionCall::send(const char* type) {
    if (ctx_.channel)
        ctx_.channel->send(Json{{"type", type}});
}

void SessionCall::notify() {
    if (ctx_.notify && !ctx_.disposed)
        ctx_.notify();
}

// Limits how long a call stays unanswered on either side. The phase is checked again when the
// timer fires, so a late firing after an answer does nothing. An unanswered outgoing call ends
// with a notice. An incoming one is declined without a notice and without setting
// `lastDeclineAt_`, so the next invite may ring at once.
void SessionCall::ring(bool outgoing) {
    ringTimer_ = ctx_.clock.singleShot(kRingMs, [this, outgoing]() {
        if (outgoing) {
            if (phase_ != CallPhase::calling)
                return;
            send("call.end");
            finishCall(CallNotice::noAnswer);
            return;
        }
        if (phase_ != CallPhase::ringing)
            return;
        send("call.decline");
        phase_ = CallPhase::idle;
        ++callEpoch_;
        notify();
    });
}

// Returns true with the stream held in `micStream_`. A refusal, a null stream and a stream without
// audio tracks all count as failure and leave a microphone notice. The token is tested after each
// wait before a member is touched, because the session can go away while the permission prompt is
// open.
QCoro::Task<bool> SessionCall::openMicrophone() {
    const LifetimeToken alive = ctx_.lifetime.token();
    MediaStreamPtr stream;
    bool opened = false;
    // Covers the time when `micStream_` is still null, so a second start or answer can't open
    // another microphone.
    opening_ = true;
    try {
        const QVariantMap constraints{{QStringLiteral("audio"), true},
                                      {QStringLiteral("video"), false}};
        stream = co_await navigator().mediaDevices().getUserMedia(constraints);
        opened = stream && !stream->audioTracks().isEmpty();
    } catch (...) {
        opened = false;
    }
    if (alive)
        opening_ = false;
    if (!alive) {
        // The session went while the microphone opened: nothing of it may stay open.
        if (stream) {
            const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
            for (const auto& track : tracks)
                co_await track->stop();
            co_await stream->dispose();
        }
        co_return false;
    }
    // Stored even when opening failed: a stream without audio tracks still has to be released, and
    // `closeMicrophone` releases what this member holds.
    micStream_ = stream;
    if (!opened) {
        co_await closeMicrophone();
        if (!alive)
            co_return false;
        notice_ = CallNotice::microphone;
        notify();
        co_return false;
    }
    co_return true;
}

// Takes the stream out of the member before the first wait, so an overlapping call finds null and
// returns instead of stopping the tracks twice. After that only locals are used, so it can finish
// even when the object is gone.
QCoro::Task<> SessionCall::closeMicrophone() {
    MediaStreamPtr stream = std::exchange(micStream_, nullptr);
    if (!stream)
        co_return;
    const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
    for (const auto& track : tracks) {
        // An error is swallowed per track, so one failing track doesn't keep the others running or
        // the stream undisposed.
        try {
            co_await track->stop();
        } catch (...) {
        }
    }
    try {
        co_await stream->dispose();
    } catch (...) {
    }
}

QCoro::Task<> SessionCall::startCall() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!canCall() || phase_ != CallPhase::idle || micStream_ || opening_)
        co_return;
    notice_.reset();
    // The epoch lets a hang-up reach a call that is still opening its microphone. If this makes it
    // 5 and `hangUp` raises it to 6 meanwhile, the check below fails, the microphone closes and no
    // invite is sent. An invite arriving from the peer during the wait has the same effect.
    const int epoch = ++callEpoch_;
    const bool opened = co_await openMicrophone();
    if (!alive || !opened)
        co_return;
    if (canCall() && phase_ == CallPhase::idle && epoch == callEpoch_) {
        phase_ = CallPhase::calling;
        send("call.invite");
        ring(true);
        notify();
        co_return;
    }
    co_await closeMicrophone();
}

// Accepting opens the microphone first and sends "call.accept" only once it works. The phase stays
// ringing during that wait, so the peer can still give up, which changes phase and epoch and makes
// a microphone opened too late close again.
QCoro::Task<> SessionCall::answerCall(bool accept) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (phase_ != CallPhase::ringing || opening_)
        co_return;
    ringTimer_.cancel();
    const int epoch = callEpoch_;
    if (accept) {
        if (micStream_ || opening_)
            co_return;  // an earlier answer is opening the microphone
        const bool opened = co_await openMicrophone();
        if (!alive)
            co_return;
        if (opened) {
            if (phase_ == CallPhase::ringing && epoch == callEpoch_) {
                send("call.accept");
                co_await callAgreed();
            } else {
                co_await closeMicrophone();
            }
            co_return;
        }
        // The notice says why; the peer hears a refusal unless it gave up meanwhile.
        if (phase_ != CallPhase::ringing || epoch != callEpoch_)
            co_return;
    } else {
        // Only a refusal by the user starts the decline guard in `callPacket`. A decline caused by
        // a failed microphone leaves it alone, so the peer can ring again at once.
        lastDeclineAt_ = ctx_.clock.now();
    }
    send("call.decline");
    phase_ = CallPhase::idle;
    ++callEpoch_;
    notify();
}

QCoro::Task<> SessionCall::hangUp() {
    if (phase_ == CallPhase::idle) {
        // A call still opening its microphone is given up before it rings anyone.
        ++callEpoch_;
        co_return;
    }
    send("call.end");
    co_await finishCall(std::nullopt);
}

// Disables the tracks instead of removing them: the sender keeps its track, so unmuting needs no
// new negotiation. Outside an active call the request is ignored, and `callAgreed` starts each
// call unmuted.
void SessionCall::setMicMuted(bool muted) {
    if (phase_ != CallPhase::active)
        return;
    micMuted_ = muted;
    if (micStream_) {
        const QList<MediaStreamTrackPtr> tracks = micStream_->audioTracks();
        for (const auto& track : tracks)
            track->setEnabled(!muted);
    }
    ctx_.channel->send(Json{{"type", "call.mute"}, {"muted", muted}});
    notify();
}

void SessionCall::dismissCallNotice() {
    notice_.reset();
    notify();
}

// Messages that don't fit the current phase change nothing: an invite during ringing or an active
// call, for example, neither restarts the ring nor raises the epoch.
QCoro::Task<> SessionCall::callPacket(Json message) {
    if (ctx_.unattended)
        co_return;
    const QString type = getString(message, "type").value_or(QString());
    if (type == QLatin1String("call.invite")) {
        // Both sides called each other at the same time. Each takes the other's invite as
        // agreement, so both become active without a "call.accept".
        if (phase_ == CallPhase::calling) {
            ringTimer_.cancel();
            co_await callAgreed();
        } else if (phase_ == CallPhase::idle) {
            // Soon after the user declined, a repeated invite is refused without ringing. Phase
            // and notice stay as they are, so this path returns without notifying.
            if (ctx_.clock.now().toMSecsSinceEpoch() - lastDeclineAt_.toMSecsSinceEpoch() <
                kDeclineGuardMs) {
                send("call.decline");
                co_return;
            }
            notice_.reset();
            phase_ = CallPhase::ringing;
            ++callEpoch_;
            ring(false);
        }
    } else if (type == QLatin1String("call.accept")) {
        if (phase_ == CallPhase::calling) {
            ringTimer_.cancel();
            co_await callAgreed();
        }
    } else if (type == QLatin1String("call.decline")) {
        if (phase_ == CallPhase::calling)
            co_await finishCall(CallNotice::declined);
    } else if (type == QLatin1String("call.end")) {
        // A caller who gives up while this side still rings leaves no notice; an outgoing or
        // active call that the peer ends does.
        if (phase_ != CallPhase::idle)
            co_await finishCall(phase_ == CallPhase::ringing
                                    ? std::nullopt
                                    : std::optional<CallNotice>(CallNotice::ended));
    } else if (type == QLatin1String("call.mute")) {
        // Anything other than a true "muted" value counts as unmuted.
        if (phase_ == CallPhase::active)
            peerMicMuted_ = getBool(message, "muted") == true;
    }
    notify();
}

// Makes the call active and notifies first, then brings the microphone onto the connection.
// Without a connection or an audio track the phase still becomes active, only without sending
// sound.
QCoro::Task<> SessionCall::callAgreed() {
    const LifetimeToken alive = ctx_.lifetime.token();
    phase_ = CallPhase::active;
    micMuted_ = false;
    peerMicMuted_ = false;
    const int epoch = ++callEpoch_;
    notify();
    RTCPeerConnectionNative* pc = ctx_.peer ? ctx_.peer->peerConnection() : nullptr;
    if (!micStream_ || micStream_->audioTracks().isEmpty() || !pc)
        co_return;
    const MediaStreamPtr stream = micStream_;
    const MediaStreamTrackPtr track = stream->audioTracks().first();
    // A sender left from an earlier call takes the new track in place, which needs no new offer.
    // This holds on both sides.
    if (audioSender_) {
        co_await audioSender_->replaceTrack(track);
        co_return;
    }
    if (!ctx_.isHost)
        co_return;  // the viewer's microphone joins its answer to the host's next offer
    RTCRtpSenderPtr sender = co_await pc->addTrack(track, stream);
    if (!alive)
        co_return;
    audioSender_ = sender;
    // The new track needs an offer of its own once the running negotiation is done; the wait
    // gives up when the session or the call moves on, or the connection is replaced.
    const qint64 deadline = ctx_.clock.uptimeMs() + kNegotiationWaitMs;
    while (ctx_.peer->negotiating() || ctx_.peer->awaitingAnswer()) {
        // At the deadline the loop stops waiting but the call isn't given up: the renegotiation
        // below is still requested.
        if (ctx_.clock.uptimeMs() >= deadline)
            break;
        co_await ctx_.clock.sleep(kNegotiationPollMs);
        if (!alive || agreedCallGone(pc, epoch))
            co_return;
    }
    // Also needed when the loop body never ran, since the call may have ended or the connection
    // been replaced while `addTrack` was pending.
    if (agreedCallGone(pc, epoch))
        co_return;
    ++renegotiations_;
    co_await ctx_.peer->renegotiate();
}

// The phase alone isn't enough, because a later call can be active by then. Agreed at epoch 7,
// ended at 8, started anew at 9 and agreed at 10, the call is active again, but 7 no longer
// matches. `pc` is only compared here, not dereferenced.
bool SessionCall::agreedCallGone(RTCPeerConnectionNative* pc, int epoch) const {
    return ctx_.over() || phase_ != CallPhase::active || epoch != callEpoch_ || !ctx_.peer ||
           ctx_.peer->peerConnection() != pc;
}

// The viewer's counterpart to the host's `addTrack` in `callAgreed`, run before an answer is made.
// It does nothing once a sender exists, because `callAgreed` then swaps the track on it.
QCoro::Task<> SessionCall::attachMicrophoneToAnswer() {
    const LifetimeToken alive = ctx_.lifetime.token();
    RTCPeerConnectionNative* pc = ctx_.peer ? ctx_.peer->peerConnection() : nullptr;
    if (ctx_.isHost || audioSender_ || attaching_ || phase_ != CallPhase::active || !pc ||
        !micStream_ || micStream_->audioTracks().isEmpty())
        co_return;
    const MediaStreamPtr stream = micStream_;
    const MediaStreamTrackPtr track = stream->audioTracks().first();
    // `audioSender_` is set only after the wait, so this flag keeps a second answer from adding
    // the same track meanwhile. It is cleared on an exception too, or later answers could never
    // attach the microphone.
    attaching_ = true;
    RTCRtpSenderPtr sender;
    try {
        sender = co_await pc->addTrack(track, stream);
    } catch (...) {
        if (alive)
            attaching_ = false;
        throw;
    }
    if (!alive)
        co_return;
    attaching_ = false;
    audioSender_ = sender;
}

// An SDP media section begins at the start of a line, so the text must open with "m=audio" or have
// it right after a line feed. Lines ending in CRLF match as well, and the same letters in the
// middle of a line don't.
bool SessionCall::offerCarriesAudio(const QString& offerSdp) {
    return offerSdp.startsWith(QLatin1String("m=audio")) ||
           offerSdp.contains(QLatin1String("\nm=audio"));
}

// Tells call audio from the sound of the shared picture. On the host, a track that comes with a
// stream counts as the call's. On the viewer its stream must differ from the one the renderer
// shows, and while nothing is shown the answer is no.
bool SessionCall::isCallAudio(const QList<MediaStreamPtr>& streams) const {
    if (streams.isEmpty() || !streams.first())
        return false;
    if (ctx_.isHost)
        return true;
    const MediaStreamPtr shown = ctx_.renderer ? ctx_.renderer->srcObject() : nullptr;
    if (!shown)
        return false;
    return streams.first()->streamId() != shown->streamId();
}

// Phase, epoch and notice are set before the first wait, so whatever runs meanwhile already sees
// an idle call. An empty notice also clears an older one. The track is taken off the sender before
// the microphone stops, and the sender is kept for reuse by `callAgreed`.
QCoro::Task<> SessionCall::finishCall(std::optional<CallNotice> notice) {
    const LifetimeToken alive = ctx_.lifetime.token();
    ringTimer_.cancel();
    phase_ = CallPhase::idle;
    ++callEpoch_;
    notice_ = notice;
    micMuted_ = false;
    peerMicMuted_ = false;
    if (audioSender_) {
        const RTCRtpSenderPtr sender = audioSender_;
        try {
            co_await sender->replaceTrack(nullptr);
        } catch (...) {
            // The sender stays; the next call puts its own track on it.
        }
        if (!alive)
            co_return;
    }
    co_await closeMicrophone();
    if (!alive)
        co_return;
    notify();
}

// Teardown without a notice, a notification or any work on the sender. Raising the epoch makes a
// start or answer still waiting for its microphone close it rather than go on.
QCoro::Task<> SessionCall::sessionEnded() {
    ringTimer_.cancel();
    phase_ = CallPhase::idle;
    ++callEpoch_;
    co_await closeMicrophone();
}

}  // namespace kelvo::app

// RemoteSession's face of the call, and the wiring of the session services into the engine.
#include "app/session/remote_session.h"
#include "app/session/session_sharing.h"

namespace kelvo::app {

namespace {
// Coroutine parameters taken by value live in the coroutine's own frame. The handler lambdas only
// call such a function, so the message outlasts the lambda call even when the task suspends.
QCoro::Task<> takeRecordPacket(SessionRecording* part, Json message) {
    co_await part->recordPacket(std::move(message));
}
// Wraps a plain call in a task, the form in which the other channel handlers return.
QCoro::Task<> takeQualityState(SessionQuality* part, Json message) {
    part->onState(message);
    co_return;
}
// The stats listener doesn't await this task, so a failure is caught here. The reports are copied
// because the listener's reference need not outlive its call.
QCoro::Task<> measureQuietly(SessionQuality* part, QList<StatsReport> reports) {
    try {
        co_await part->measure(std::move(reports));
    } catch (...) {
        // A sender that refused the governor's step keeps the preset in force.
    }
}
// The viewer's microphone joins the answer to an offer that brings an audio section (the host's
// call track); an answer to any other offer leaves it out.
QCoro::Task<> microphoneForAnswer(SessionCall* call, QString offerSdp) {
    if (SessionCall::offerCarriesAudio(offerSdp))
        co_await call->attachMicrophoneToAnswer();
}
// One after the other: the recording has finished ending before the call closes its microphone.
QCoro::Task<> servicesEnded(SessionCall* call, SessionRecording* recording) {
    co_await recording->sessionEnded();
    co_await call->sessionEnded();
}
}  // namespace

// Needs `channel_`, `sharing_` and `peer_` to exist already. The three services are created first
// because the callbacks registered below reach them through `this`.
void RemoteSession::wireServices() {
    call_ = std::make_unique<SessionCall>(ctx_);
    recording_ = std::make_unique<SessionRecording>(ctx_);
    quality_ = std::make_unique<SessionQuality>(ctx_);
    const QStringList callTypes{QStringLiteral("call.invite"), QStringLiteral("call.accept"),
                                QStringLiteral("call.decline"), QStringLiteral("call.end"),
                                QStringLiteral("call.mute")};
    for (const QString& type : callTypes)
        channel_->registerHandler(type, [this](Json m) { return _callPacket(std::move(m)); });
    const QStringList recordTypes{QStringLiteral("record.request"), QStringLiteral("record.cancel"),
                                  QStringLiteral("record.answer"), QStringLiteral("record.state"),
                                  QStringLiteral("record.stop")};
    for (const QString& type : recordTypes)
        channel_->registerHandler(
            type, [this](Json m) { return takeRecordPacket(recording_.get(), std::move(m)); });
    channel_->registerHandler(QStringLiteral("quality.set"),
                              [this](Json m) { return quality_->onSet(std::move(m)); });
    channel_->registerHandler(QStringLiteral("quality.state"), [this](Json m) {
        return takeQualityState(quality_.get(), std::move(m));
    });
    // The host's quality is among what a newly ready channel announces.
    channel_->addAnnouncement([this]() {
        if (ctx_.isHost)
            quality_->announceQuality();
    });
    // Sharing and quality each ask another service for its state through a callback, read at the
    // moment of asking rather than copied here.
    sharing_->recording = [this]() { return recording_->recording(); };
    quality_->sharing = [this]() { return sharing_->sharedSourceId().has_value(); };
    peer_->beforeAnswer = [this](QString offerSdp) {
        return microphoneForAnswer(call_.get(), std::move(offerSdp));
    };
    // Claims incoming audio tracks for the call; other kinds of track are turned down before
    // `isCallAudio` is asked.
    peer_->takesTrack = [this](const RTCTrackEvent& event) {
        return event.track && event.track->kind() == QLatin1String("audio") &&
               call_->isCallAudio(event.streams);
    };
    peer_->reservedSender = [this](const RTCRtpSenderPtr& sender) {
        // Every listing of the senders makes new proxies: the sender is known by its id.
        const RTCRtpSenderPtr& call = call_->audioSender();
        return sender && call && sender->senderId() == call->senderId();
    };
    peer_->onPublished = [this]() {
        if (ctx_.isHost)
            quality_->applyChosenQuietly();
    };
    peer_->addStatsListener(
        [this](const QList<StatsReport>& reports) { measureQuietly(quality_.get(), reports); });
    // The peer holds a single state callback, so the one already installed is moved out and run
    // first from the new one. Plain assignment would silently drop it.
    auto stateBefore = std::move(peer_->onConnectionState);
    peer_->onConnectionState = [this, stateBefore](RTCPeerConnectionState state) {
        if (stateBefore)
            stateBefore(state);
        if (state == RTCPeerConnectionState::Connected && ctx_.isHost && !ctx_.over())
            quality_->applyEffectiveQuietly();
    };
    ctx_.endServices = [this]() { return servicesEnded(call_.get(), recording_.get()); };
}

// From here on the methods forward to `call_` without a null check, so `wireServices` must have
// run before they are used.
bool RemoteSession::canCall() const {
    return call_->canCall();
}
CallPhase RemoteSession::callPhase() const {
    return call_->phase();
}
QString RemoteSession::callPhaseText() const {
    return callPhaseName(call_->phase());
}
std::optional<CallNotice> RemoteSession::callNotice() const {
    return call_->notice();
}
// Empty when there is no notice, so the optional isn't dereferenced without a value.
QString RemoteSession::callNoticeText() const {
    return call_->notice() ? callNoticeName(*call_->notice()) : QString();
}
bool RemoteSession::micMuted() const {
    return call_->micMuted();
}
bool RemoteSession::peerMicMuted() const {
    return call_->peerMicMuted();
}
MediaStreamPtr RemoteSession::micStream() const {
    return call_->micStream();
}
RTCRtpSenderPtr RemoteSession::audioSender() const {
    return call_->audioSender();
}
QCoro::Task<> RemoteSession::startCall() {
    return call_->startCall();
}
QCoro::Task<> RemoteSession::answerCall(bool accept) {
    return call_->answerCall(accept);
}
QCoro::Task<> RemoteSession::hangUp() {
    return call_->hangUp();
}
void RemoteSession::setMicMuted(bool muted) {
    call_->setMicMuted(muted);
}
void RemoteSession::dismissCallNotice() {
    call_->dismissCallNotice();
}
QCoro::Task<> RemoteSession::_callPacket(Json message) {
    return call_->callPacket(std::move(message));
}
QCoro::Task<> RemoteSession::_attachMicrophoneToAnswer() {
    return call_->attachMicrophoneToAnswer();
}
bool RemoteSession::_isCallAudio(const QList<MediaStreamPtr>& streams) const {
    return call_->isCallAudio(streams);
}
QCoro::Task<> RemoteSession::_closeMicrophone() {
    return call_->closeMicrophone();
}

}  // namespace kelvo::app
