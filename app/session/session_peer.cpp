/*
 * Drives the main peer connection through coroutines that wait on the media bridge. On the host,
 * offer or renegotiate creates an offer, applies it locally and signals it; onAnswer then applies
 * the reply, flushes queued candidates and starts a renegotiation that was held back. On the
 * viewer, onOffer does its side in one pass, from creating the connection to signalling the
 * answer. The session may be destroyed during a wait, so a method that uses members afterwards
 * takes a lifetime token first and tests it after waiting. The flags negotiating_, awaitingAnswer_
 * and remoteDescriptionSet_ are shared by these paths and decide whether an offer or a candidate
 * goes ahead or queues.
 */
#include "app/session/session_peer.h"

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/session_approval.h"
#include "app/session/session_context.h"
#include "app/session/session_ending.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_texts.h"
#include "app/session/signalling_socket.h"
#include "app/session_services/verification_texts.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// One step of the release, run to its end: its failure is kept (the first one wins) and the
// release goes on with the next step.
QCoro::Task<> releaseStep(QCoro::Task<> step, std::exception_ptr& failure) {
    // `failure` is a reference, so the caller's exception_ptr must outlive this coroutine; close()
    // keeps it in its own frame and awaits each step.
    try {
        co_await std::move(step);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
}

QCoro::Task<> disposeConnection(QString id) {
    const QString method = QStringLiteral("peerConnectionDispose");
    const QVariantMap arguments{{QStringLiteral("peerConnectionId"), id}};
    co_await WebRTC::invokeMethod(method, arguments);
}

}  // namespace

SessionPeer::SessionPeer(SessionContext& ctx) : ctx_(ctx) {}

SessionPeer::~SessionPeer() = default;

// Built afresh from the context on each call, so a connection made after useIceServers starts with
// the newest servers.
QVariantMap SessionPeer::configuration() const {
    return {{QStringLiteral("iceServers"), jsonToVariant(ctx_.iceServers)},
            {QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan")}};
}

// Can return normally without a connection: when the session is over, or when another call is
// still creating one. Callers therefore check peerConnection_ afterwards instead of relying on an
// exception.
QCoro::Task<> SessionPeer::makePeer() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (peerConnection_ || makingPeer_ || ctx_.ended || ctx_.terminal())
        co_return;
    // Set before the wait, because peerConnection_ stays null until the bridge replies and a
    // second call would otherwise create a second connection.
    makingPeer_ = true;
    std::unique_ptr<RTCPeerConnectionNative> pc;
    try {
        pc = co_await createPeerConnection(configuration());
    } catch (...) {
        // The flag is a member, so it may be reset only while the session still exists; the
        // exception goes on to the caller either way.
        if (alive)
            makingPeer_ = false;
        throw;
    }
    if (!alive)
        co_return;
    makingPeer_ = false;
    // The session may have ended during the wait, when close() had no connection to take. The new
    // one is closed here and never stored.
    if (ctx_.ended || ctx_.terminal()) {
        co_await pc->close();
        co_return;
    }
    peerConnection_ = std::move(pc);
    peerConnection_->onIceCandidate = [this](const RTCIceCandidate& c) {
        if (c.candidate.isEmpty() || ctx_.over())
            return;
        Json candidate{{"candidate", toStd(c.candidate)}};
        // A missing sdpMid or sdpMLineIndex is sent as an explicit null, so both keys are present
        // in each candidate message.
        candidate["sdpMid"] = c.sdpMid ? Json(toStd(*c.sdpMid)) : Json();
        candidate["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json();
        ctx_.signalling->signal(Json{{"type", "ice"}, {"candidate", candidate}});
    };
    peerConnection_->onTrack = [this](const RTCTrackEvent& event) { onTrack(event); };
    peerConnection_->onConnectionState = [this](RTCPeerConnectionState state) {
        // A peer certificate other than the one its description named is a failed security
        // check, never a link to recover.
        if (state == RTCPeerConnectionState::Failed && !ctx_.over() && ctx_.approval &&
            peerConnection_->failureReason() == kDtlsFingerprintMismatch) {
            ctx_.approval->verificationFailed(verification_text::kNotVerified);
            // Returning here keeps the mismatch from onConnectionState, whose handler would see an
            // ordinary failed link.
            return;
        }
        if (onConnectionState && !ctx_.over())
            onConnectionState(state);
    };
    peerConnection_->onDataChannel = [this](std::shared_ptr<RTCDataChannelNative> channel) {
        if (onIncomingChannel)
            onIncomingChannel(std::move(channel));
    };
    // The timer drops the returned task. QCoro tasks start at once and run on without being
    // awaited, so statsTick has to catch a failed read itself.
    statsTimer_ = ctx_.clock.repeating(kStatsIntervalMs, [this]() { statsTick(); });
}

// Reads never overlap: one started at 3000 ms that takes 7000 ms makes the ticks at 6000 and 9000
// return at once, and the tick at 12000 starts the next.
QCoro::Task<> SessionPeer::statsTick() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (statsRunning_ || !peerConnection_ || ctx_.over())
        co_return;
    statsRunning_ = true;
    try {
        const QList<StatsReport> reports = co_await peerConnection_->getStats();
        if (!alive)
            co_return;
        // Checked again after the wait, since the session may have disconnected or ended while the
        // statistics were being read.
        if (ctx_.connected && !ctx_.over())
            for (qsizetype i = 0; i < statsListeners_.size(); ++i)
                statsListeners_[i](reports);
    } catch (...) {
        // A failed tick waits for the next one.
    }
    if (!alive)
        co_return;
    // Reached after a failed read too; otherwise one failure would leave the flag set and block
    // each later tick.
    statsRunning_ = false;
    if (ctx_.notify && !ctx_.over())
        ctx_.notify();
}

// The filters run in order: a preview drops what is not video, then takesTrack may claim the
// track, and only then may a viewer show it. A claimed track does not set mediaStarted.
void SessionPeer::onTrack(const RTCTrackEvent& event) {
    if (ctx_.over() || !event.track)
        return;
    if (ctx_.preview && event.track->kind() != QLatin1String("video"))
        return;
    if (takesTrack && takesTrack(event))
        return;
    if (ctx_.isHost || event.streams.isEmpty())
        return;
    // A phone host's media leg carries the screen while it is open.
    const bool legOpen = ctx_.mediaLeg && ctx_.mediaLeg->open();
    if (ctx_.renderer && ctx_.rendererReady && !legOpen)
        ctx_.renderer->setSrcObject(event.streams.first());
    // Set even if the renderer is not ready or the media leg is open: it records that media
    // arrived, not that this stream is on show.
    ctx_.mediaStarted = true;
    if (ctx_.notify)
        ctx_.notify();
}

// An existing connection makes this return, so later offers go through renegotiate. A failure
// before the connection is stored resets negotiating_ and leaves the way open for another call.
QCoro::Task<> SessionPeer::offer() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !captureStream_ || negotiating_ || peerConnection_ || ctx_.over())
        co_return;
    negotiating_ = true;
    try {
        // The commitment has to go out before the offer: the viewer's onOffer throws when an offer
        // arrives and no commitment is known.
        if (ctx_.verification)
            if (const auto commit = ctx_.verification->commitment())
                ctx_.signalling->signal(Json{{"type", "verify"}, {"commit", toStd(*commit)}});
        co_await makePeer();
        if (!alive)
            co_return;
        if (!peerConnection_ || ctx_.over()) {
            negotiating_ = false;
            co_return;
        }
        // Before confirmation the offer carries the data channel but no capture tracks. Once
        // confirmed, publishCapture adds them and renegotiates.
        if (!ctx_.verification || ctx_.verification->confirmed()) {
            // A copy of the pointer, because setCaptureStream can replace the member while
            // addTrack waits; all tracks of this loop then still come from one stream.
            const MediaStreamPtr stream = captureStream_;
            const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
            for (const auto& track : tracks) {
                co_await peerConnection_->addTrack(track, stream);
                if (!alive)
                    co_return;
            }
        }
        RTCDataChannelInit init;
        init.id = 0;
        const QString label = QStringLiteral("kelvo");
        // Created before createOffer so that the offer describes a data channel. Without tracks
        // there would otherwise be nothing to negotiate.
        dataChannel_ = co_await peerConnection_->createDataChannel(label, init);
        if (!alive)
            co_return;
        if (onChannel)
            onChannel(dataChannel_);
        const RTCSessionDescription description = co_await peerConnection_->createOffer();
        if (!alive)
            co_return;
        co_await peerConnection_->setLocalDescription(description);
        if (!alive)
            co_return;
        if (ctx_.verification)
            ctx_.verification->localDescription(description.sdp);
        ctx_.connectionPin.local(description.sdp);
        // Must come before the signal: onAnswer ignores an answer that arrives while
        // awaitingAnswer_ is false.
        offerSent();
        ctx_.signalling->signal(
            Json{{"type", "offer"}, {"sdp", toStd(description.sdp)}, {"gen", offerGeneration_}});
        if (!ctx_.over())
            ctx_.setStatus(kConnecting);
    } catch (...) {
        if (alive)
            negotiating_ = false;
        throw;
    }
    negotiating_ = false;
}

QCoro::Task<> SessionPeer::renegotiate(bool iceRestart) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !peerConnection_ || ctx_.terminal())
        co_return;
    // One offer at a time: a second one would replace the offer the viewer is answering, and the
    // connection would settle on neither.
    if (negotiating_ || (awaitingAnswer_ && !answerOverdue_)) {
        // Queued requests merge into one. Asks with false, true and false during one wait lead to
        // a single offer, with an ICE restart.
        renegotiatePending_ = true;
        renegotiateIceRestart_ = renegotiateIceRestart_ || iceRestart;
        co_return;
    }
    // Takes over a restart asked for while queued, then clears both queue flags before the first
    // wait, so requests made during this run queue for the next one.
    iceRestart = iceRestart || renegotiateIceRestart_;
    renegotiatePending_ = false;
    renegotiateIceRestart_ = false;
    negotiating_ = true;
    // From here on onIce queues candidates again, until the answer to this offer has been applied.
    remoteDescriptionSet_ = false;
    std::optional<QString> securityFailure;
    try {
        std::optional<QVariantMap> options;
        if (iceRestart)
            options =
                QVariantMap{{QStringLiteral("iceRestart"), true},
                            {QStringLiteral("mandatory"),
                             QVariantMap{{QStringLiteral("IceRestart"), QStringLiteral("true")}}},
                            {QStringLiteral("optional"), QVariantList{}}};
        const RTCSessionDescription description = co_await peerConnection_->createOffer(options);
        if (!alive)
            co_return;
        co_await peerConnection_->setLocalDescription(description);
        if (!alive)
            co_return;
        if (ctx_.verification)
            ctx_.verification->localDescription(description.sdp);
        ctx_.connectionPin.local(description.sdp);
        // Counted up only once the local description is set. If generation 1 is overdue and
        // generation 2 goes out, a late answer marked 1 no longer matches and onAnswer drops it.
        ++offerGeneration_;
        offerSent();
        ctx_.signalling->signal(
            Json{{"type", "offer"}, {"sdp", toStd(description.sdp)}, {"gen", offerGeneration_}});
    } catch (const VerificationFailure& failure) {
        // Only the text is kept here, because C++ does not allow co_await inside a catch handler;
        // the failure is reported after the block.
        securityFailure = failure.text();
    } catch (...) {
        if (alive)
            negotiating_ = false;
        throw;
    }
    if (!alive)
        co_return;
    // Cleared before the failure is reported, so negotiating_ does not stay set during that wait.
    negotiating_ = false;
    if (securityFailure)
        co_await ctx_.approval->verificationFailed(*securityFailure);
}

// Takes the message by value: the coroutine's frame then owns it across the waits, and "gen" is
// still read near the end.
QCoro::Task<> SessionPeer::onOffer(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (ctx_.isHost || !ctx_.approved || ctx_.over())
        co_return;
    const auto sdp = getString(message, "sdp");
    if (!sdp)
        co_return;
    if (ctx_.verification) {
        if (!ctx_.verification->peerCommitment())
            throw VerificationFailure(verification_text::kCheckNotStarted);
        ctx_.verification->remoteDescription(*sdp);
    }
    // The verification and the pin receive the description before the bridge does, so an exception
    // from either leaves it unapplied.
    ctx_.connectionPin.remote(*sdp);
    // Creates the connection for the first offer; for later ones it returns at once and the
    // existing connection is used.
    co_await makePeer();
    if (!alive || !peerConnection_ || ctx_.over())
        co_return;
    const RTCSessionDescription remote{*sdp, QStringLiteral("offer")};
    const bool applied = co_await applyRemote(remote);
    if (!alive || !applied)
        co_return;
    // Set before the flush, so candidates arriving meanwhile go straight to the connection instead
    // of into a queue already taken.
    remoteDescriptionSet_ = true;
    co_await flushCandidates();
    if (!alive || ctx_.over())
        co_return;
    // Runs between the remote description and createAnswer, the point where something added to the
    // connection can still be part of this answer. The hook may wait, hence the repeated checks.
    if (beforeAnswer) {
        co_await beforeAnswer(*sdp);
        if (!alive || ctx_.over() || !peerConnection_)
            co_return;
    }
    const RTCSessionDescription answer = co_await peerConnection_->createAnswer();
    if (!alive)
        co_return;
    co_await peerConnection_->setLocalDescription(answer);
    if (!alive || ctx_.over())
        co_return;
    if (ctx_.verification)
        ctx_.verification->localDescription(answer.sdp);
    ctx_.connectionPin.local(answer.sdp);
    Json reply{{"type", "answer"}, {"sdp", toStd(answer.sdp)}};
    // Echoes the offer's generation so that the host can match the answer; an offer without one
    // gets an answer without one.
    if (const auto gen = getInt(message, "gen"))
        reply["gen"] = *gen;
    ctx_.signalling->signal(reply);
    if (ctx_.verification)
        if (const auto nonce = ctx_.verification->takeNonce())
            ctx_.signalling->signal(Json{{"type", "verify"}, {"nonce", toStd(*nonce)}});
    // Once connectedAt is set, a further offer is a renegotiation and must not put the status back
    // to connecting.
    if (!ctx_.connectedAt && !ctx_.ended)
        ctx_.setStatus(kConnecting);
}

QCoro::Task<> SessionPeer::onAnswer(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !peerConnection_ || !awaitingAnswer_ || ctx_.over())
        co_return;
    // An answer without a generation is accepted; only one that names a different generation is
    // dropped.
    if (const auto gen = getInt(message, "gen"); gen && *gen != offerGeneration_)
        co_return;  // the answer to an offer that was replaced
    const auto sdp = getString(message, "sdp");
    if (!sdp)
        co_return;
    if (ctx_.verification)
        ctx_.verification->remoteDescription(*sdp);
    ctx_.connectionPin.remote(*sdp);
    // Cleared before the wait, so a repeated answer arriving while this one is applied is ignored,
    // and the overdue timer cannot release a queued offer in between.
    awaitingAnswer_ = false;
    answerOverdue_ = false;
    answerOverdueTimer_.cancel();
    const RTCSessionDescription remote{*sdp, QStringLiteral("answer")};
    const bool applied = co_await applyRemote(remote);
    if (!alive || !applied)
        co_return;
    remoteDescriptionSet_ = true;
    co_await flushCandidates();
    if (!alive || ctx_.over())
        co_return;
    // The viewer's nonce may have come first; the host's own goes out once the answer is in.
    if (ctx_.verification)
        if (const auto nonce = ctx_.verification->takeNonce())
            ctx_.signalling->signal(Json{{"type", "verify"}, {"nonce", toStd(*nonce)}});
    // Comes last, after the candidates and the nonce. The default argument loses nothing:
    // renegotiate picks up a queued ICE restart from its own flag.
    if (renegotiatePending_)
        co_await renegotiate();
}

// The exception is carried out of the handler so that the lifetime is checked before the context
// is touched. False also means that the session is gone.
QCoro::Task<bool> SessionPeer::applyRemote(RTCSessionDescription remote) {
    const LifetimeToken alive = ctx_.lifetime.token();
    std::exception_ptr refused;
    try {
        co_await peerConnection_->setRemoteDescription(remote);
    } catch (...) {
        refused = std::current_exception();
    }
    if (!alive)
        co_return false;
    if (!refused)
        co_return true;
    // A description the bridge refuses leaves the connection unable to follow the peer: the
    // session ends, with the refusal as its error. The end runs on its own (it empties the
    // signalling queue this message came from).
    if (!ctx_.ended && !ctx_.terminal()) {
        ctx_.error = exceptionText(refused);
        Future<void> ended = ctx_.ending->end();
        Q_UNUSED(ended);
    }
    co_return false;
}

// Starts the wait for an answer. With an offer at 0 s and a renegotiation queued at 4 s, the timer
// at 10 s sends the queued one. With nothing queued it only marks the answer overdue, and the next
// renegotiate goes ahead at once.
void SessionPeer::offerSent() {
    awaitingAnswer_ = true;
    answerOverdue_ = false;
    answerOverdueTimer_ = ctx_.clock.singleShot(kAnswerOverdueMs, [this]() {
        // awaitingAnswer_ stays true, so a late answer is still accepted as long as no newer offer
        // has replaced this one.
        answerOverdue_ = true;
        if (!renegotiatePending_ || negotiating_ || ctx_.terminal())
            return;
        // The pointer is a parameter, not a capture: parameters are copied into the coroutine's
        // frame, while captures would die with this temporary lambda at the first wait.
        [](SessionPeer* self) -> QCoro::Task<> {
            try {
                QCoro::Task<> next = self->renegotiate();
                co_await std::move(next);
            } catch (...) {
                // A failed offer leaves the connection to the session's recovery.
            }
        }(this);
    });
}

QCoro::Task<> SessionPeer::onIce(Json message) {
    const Json* candidate = getObject(message, "candidate");
    if (!candidate || ctx_.over())
        co_return;
    RTCIceCandidate c;
    c.candidate = getString(*candidate, "candidate").value_or(QString());
    c.sdpMid = getString(*candidate, "sdpMid");
    if (const auto index = getInt(*candidate, "sdpMLineIndex"))
        c.sdpMLineIndex = int(*index);
    // WebRTC cannot take a candidate before the remote description is set, so early ones wait for
    // flushCandidates.
    if (!peerConnection_ || !remoteDescriptionSet_) {
        // Bounds what a peer can make the session store: with 100 queued, the 101st is dropped.
        if (pendingCandidates_.size() < kMaxPendingCandidates)
            pendingCandidates_.append(std::move(c));
        co_return;
    }
    co_await addCandidate(std::move(c));
}

QCoro::Task<> SessionPeer::addCandidate(RTCIceCandidate candidate) {
    // The connection can go between two candidates of a flush, since close() takes it out while
    // the flush waits.
    if (!peerConnection_)
        co_return;
    try {
        co_await peerConnection_->addCandidate(std::move(candidate));
    } catch (...) {
        // A candidate the engine cannot use is one path fewer, not a failure.
    }
}

QCoro::Task<> SessionPeer::flushCandidates() {
    const LifetimeToken alive = ctx_.lifetime.token();
    // The queue is moved into a local list first, so onIce and close() can change the member
    // during the waits without disturbing this loop.
    const QList<RTCIceCandidate> queued = std::exchange(pendingCandidates_, {});
    for (const auto& c : queued) {
        co_await addCandidate(c);
        if (!alive)
            co_return;
    }
}

QCoro::Task<> SessionPeer::useIceServers(Json message) {
    const Json* servers = getArray(message, "iceServers");
    if (!servers)
        co_return;
    // Stored even without a connection; makePeer reads the servers from here later.
    ctx_.iceServers = *servers;
    if (!peerConnection_)
        co_return;
    try {
        co_await peerConnection_->setConfiguration(configuration());
    } catch (...) {
        // The connection keeps the servers it had.
    }
}

// The stream must already be the current capture stream, as publishNow skips any other. The check
// after the wait keeps onPublished quiet for a stream that was replaced meanwhile.
QCoro::Task<> SessionPeer::publishCapture(MediaStreamPtr stream) {
    const LifetimeToken alive = ctx_.lifetime.token();
    Future<void> done = publishQueue_.enqueue([this, stream]() { return publishNow(stream); });
    co_await done;
    if (alive && onPublished && !ctx_.over() && captureStream_ == stream)
        onPublished();
}

QCoro::Task<> SessionPeer::publishNow(MediaStreamPtr stream) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!peerConnection_ || ctx_.ended || captureStream_ != stream)
        co_return;
    // Holds back the capture tracks until the security code is confirmed; offer() applies the same
    // rule.
    if (ctx_.verification && !ctx_.verification->confirmed())
        co_return;
    // Kept to compare after each wait: close() empties peerConnection_, and the loop must then
    // stop.
    RTCPeerConnectionNative* pc = peerConnection_.get();
    QList<RTCRtpSenderPtr> senders = co_await pc->getSenders();
    if (!alive || pc != peerConnection_.get() || captureStream_ != stream || ctx_.ended)
        co_return;
    bool added = false;
    // Named containers: a temporary that a loop with a wait in its body ranges over does not
    // survive the wait with GCC 12.
    const QStringList kinds{QStringLiteral("video"), QStringLiteral("audio")};
    const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
    for (const QString& kind : kinds) {
        MediaStreamTrackPtr track;
        for (const auto& t : tracks)
            if (t->kind() == kind) {
                track = t;
                break;
            }
        RTCRtpSenderPtr sender;
        // A sender without a track has no kind to match, and a reserved one is passed over, so the
        // call's microphone is not overwritten by captured audio.
        for (const auto& s : senders)
            if (s->track() && s->track()->kind() == kind &&
                !(reservedSender && reservedSender(s))) {
                sender = s;
                break;
            }
        if (sender) {
            // Swapping a track needs no new offer, adding one does. Going from video and audio to
            // video alone replaces the video track, gives the audio sender a null track, and skips
            // the renegotiation.
            co_await sender->replaceTrack(track);
        } else if (track) {
            co_await pc->addTrack(track, stream);
            added = true;
        }
        if (!alive || pc != peerConnection_.get())
            co_return;
    }
    if (!added)
        co_return;
    co_await renegotiate();
}

QCoro::Task<> SessionPeer::close(QStringList* steps) {
    // The session may go while a step waits for the bridge; the objects taken out here are
    // still released, but nothing of the session is touched any more. A step the bridge refuses
    // (a track, the stream or the channel it will not dispose) does not stop the release: the
    // connection and its channels are closed and disposed all the same, so the bridge is left
    // holding nothing of the session.
    const LifetimeToken alive = ctx_.lifetime.token();
    statsTimer_ = Timer();
    publishQueue_.clear();
    pendingCandidates_.clear();
    // Members are emptied before the first wait, so other methods running during the release find
    // no connection or stream and return early.
    auto channel = std::exchange(dataChannel_, nullptr);
    auto pc = std::move(peerConnection_);
    auto stream = std::exchange(captureStream_, nullptr);
    std::exception_ptr failure;
    if (stream) {
        const QList<MediaStreamTrackPtr> tracks = stream->getTracks();
        for (const auto& track : tracks) {
            QCoro::Task<> stop = releaseStep(track->stop(), failure);
            co_await std::move(stop);
        }
        QCoro::Task<> dispose = releaseStep(stream->dispose(), failure);
        co_await std::move(dispose);
        // `steps` belongs to the caller, so it is written only while the session lives. A refused
        // step is listed as well; its failure is reported separately at the end.
        if (steps && alive)
            steps->append(QStringLiteral("capture"));
    }
    if (channel) {
        QCoro::Task<> closeChannel = releaseStep(channel->close(), failure);
        co_await std::move(closeChannel);
        if (steps && alive)
            steps->append(QStringLiteral("channel"));
    }
    if (pc) {
        // Read while the connection is still open, because the dispose call after close()
        // identifies it by this id alone.
        const QString id = pc->peerConnectionId();
        QCoro::Task<> closeConnection = releaseStep(pc->close(), failure);
        co_await std::move(closeConnection);
        // A closed connection would stay registered on the native side with its engine's
        // objects; the session never uses it again, so the native side forgets it too.
        QCoro::Task<> dispose = releaseStep(disposeConnection(id), failure);
        co_await std::move(dispose);
        if (steps && alive)
            steps->append(QStringLiteral("peer connection"));
    }
    // The caller learns the first refusal once everything was released.
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace kelvo::app
