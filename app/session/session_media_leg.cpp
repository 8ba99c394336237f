/*
 * Builds and tears down the viewer's second peer connection. announced() stores the id and
 * certificate fingerprint that the later offer, candidate and state messages are matched against;
 * onOffer() installs a peer and negotiate() answers it. Candidates wait in a queue until the
 * remote description is set. Coroutines that still use members after a co_await first check a
 * lifetime token, because the session may have ended meanwhile, and usually that their peer or id
 * is still the current one.
 */
#include "app/session/session_media_leg.h"

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_context.h"
#include "app/session/session_peer.h"
#include "app/session/session_peer_view.h"
#include "app/session/signalling_socket.h"
#include "app/session_services/connection_pin.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// A missing candidate text becomes an empty string, while a missing sdpMid or sdpMLineIndex stays
// unset, so an absent index is not taken for index 0.
RTCIceCandidate candidateOf(const Json& c) {
    RTCIceCandidate candidate;
    candidate.candidate = getString(c, "candidate").value_or(QString());
    candidate.sdpMid = getString(c, "sdpMid");
    if (const auto index = getInt(c, "sdpMLineIndex"))
        candidate.sdpMLineIndex = int(*index);
    return candidate;
}

}  // namespace

SessionMediaLeg::SessionMediaLeg(SessionContext& ctx) : ctx_(ctx) {}

SessionMediaLeg::~SessionMediaLeg() = default;

bool SessionMediaLeg::validLegId(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(id).hasMatch();
}

bool SessionMediaLeg::validFingerprint(const QString& fingerprint) {
    // A match has 103 characters: 8 for the prefix, 2 for the first pair and 31 times 3 for the
    // rest.
    static const QRegularExpression pattern(
        QStringLiteral("^sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}$"));
    return pattern.match(fingerprint).hasMatch();
}

QVariantMap SessionMediaLeg::configuration() const {
    return {{QStringLiteral("iceServers"), jsonToVariant(ctx_.iceServers)},
            {QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan")}};
}

// A malformed announcement changes nothing. Announcing the current id again keeps its peer and
// only renews the fingerprint and clears the state; another id closes the old leg first.
QCoro::Task<> SessionMediaLeg::announced(Json message) {
    const auto legId = getString(message, "legId");
    const auto fingerprint = getString(message, "fingerprint");
    // QRegularExpression's "$" also takes a final line feed; the ids never end with one.
    if (!legId || !fingerprint || legId->endsWith(u'\n') || fingerprint->endsWith(u'\n') ||
        !validLegId(*legId) || !validFingerprint(*fingerprint))
        co_return;
    const LifetimeToken alive = ctx_.lifetime.token();
    if (mediaLegId_ && *mediaLegId_ != *legId) {
        // Passing true keeps a lost main connection from being reported as failed while the next
        // leg is about to take over.
        co_await close(true);
        if (!alive)
            co_return;
    }
    mediaLegId_ = *legId;
    mediaLegFingerprint_ = *fingerprint;
    mediaLegState_.reset();
}

// Offers for an id that was not announced are ignored, but an announced id with the wrong
// certificate throws.
QCoro::Task<> SessionMediaLeg::onOffer(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (ctx_.isHost || !ctx_.approved || ctx_.over())
        co_return;
    const auto legId = getString(message, "legId");
    const auto sdp = getString(message, "sdp");
    if (!legId || !sdp || !mediaLegId_ || *legId != *mediaLegId_)
        co_return;
    // The leg must bring the certificate the host announced on the verified main channel.
    std::optional<QString> offered;
    // An SDP whose fingerprint cannot be verified leaves `offered` empty, so it ends in the same
    // failure as a mismatch.
    try {
        offered = sdpFingerprint(*sdp);
    } catch (const VerificationFailure&) {
    }
    // The empty case is tested on its own because two empty optionals compare equal.
    if (!offered || offered != mediaLegFingerprint_)
        throw VerificationFailure(kMediaLegKeysUnannounced);

    // Candidates can arrive ahead of their offer. close() empties the queue, so they are copied
    // here and put back afterwards.
    const QList<RTCIceCandidate> early = mediaLegCandidates_;
    co_await close(true);
    if (!alive)
        co_return;
    mediaLegCandidates_ = early;
    std::unique_ptr<RTCPeerConnectionNative> pc;
    try {
        pc = co_await createPeerConnection(configuration());
    } catch (...) {
        co_return;  // no leg this time; the host may offer again
    }
    if (!alive)
        co_return;
    // Another leg may have been announced, or the session ended, while the peer was being created.
    // It is not yet a member, so close() could not reach it and it is closed here.
    if (mediaLegId_ != *legId || ctx_.over()) {
        try {
            co_await pc->close();
        } catch (...) {
        }
        co_return;
    }
    RTCPeerConnectionNative* raw = pc.get();
    // The peer is installed before its callbacks are set, since they act only for the peer that
    // current() recognises.
    mediaLegPeer_ = std::move(pc);
    mediaLegPeerId_ = *legId;
    mediaLegRemoteSet_ = false;
    watchPeer(raw, *legId);
    co_await negotiate(raw, *legId, *sdp);
}

void SessionMediaLeg::watchPeer(RTCPeerConnectionNative* pc, const QString& legId) {
    // The captured pointer is compared with the installed peer before anything else, so events
    // from a replaced leg are dropped.
    pc->onIceCandidate = [this, pc, legId](const RTCIceCandidate& c) {
        if (!current(pc) || c.candidate.isEmpty() || ctx_.over())
            return;
        Json candidate{{"candidate", toStd(c.candidate)}};
        candidate["sdpMid"] = c.sdpMid ? Json(toStd(*c.sdpMid)) : Json();
        candidate["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json();
        ctx_.signalling->signal(Json{
            {"type", "ice"}, {"candidate", candidate}, {"leg", "media"}, {"legId", toStd(legId)}});
    };
    pc->onTrack = [this, pc](const RTCTrackEvent& event) {
        if (current(pc) && !ctx_.over())
            showTrack(pc, event);
    };
    pc->onConnectionState = [this, pc](RTCPeerConnectionState state) {
        if (current(pc) && !ctx_.over())
            connectionChanged(pc, state);
    };
}

// Order matters: remote description, queued candidates, answer, local description, then the
// signal. The strings are taken by value so they last across suspensions. A handler cannot
// co_await, so on failure close() is started without waiting for it.
QCoro::Task<> SessionMediaLeg::negotiate(RTCPeerConnectionNative* pc, QString legId, QString sdp) {
    const LifetimeToken alive = ctx_.lifetime.token();
    try {
        const RTCSessionDescription offer{sdp, QStringLiteral("offer")};
        co_await pc->setRemoteDescription(offer);
        if (!alive || !current(pc))
            co_return;
        // Set before the queue is drained, so candidates arriving during the loop go straight to
        // the peer.
        mediaLegRemoteSet_ = true;
        // The loop runs over a local list because close() may clear the member while
        // addCandidate() is suspended.
        const QList<RTCIceCandidate> queued = std::exchange(mediaLegCandidates_, {});
        for (const RTCIceCandidate& c : queued) {
            try {
                co_await pc->addCandidate(c);
            } catch (...) {
                // One path fewer.
            }
            if (!alive || !current(pc))
                co_return;
        }
        const RTCSessionDescription answer = co_await pc->createAnswer();
        if (!alive || !current(pc))
            co_return;
        co_await pc->setLocalDescription(answer);
        if (!alive || !current(pc) || ctx_.over())
            co_return;
        ctx_.signalling->signal(Json{{"type", "answer"},
                                     {"sdp", toStd(answer.sdp)},
                                     {"leg", "media"},
                                     {"legId", toStd(legId)}});
        if (ctx_.peerView)
            ctx_.peerView->watchFrames();
    } catch (...) {
        // The leg that could not be set up goes quietly; the host may offer again.
        if (alive && current(pc))
            close();
    }
}

// The event is a copy because the callback that starts this coroutine does not wait for it.
QCoro::Task<> SessionMediaLeg::showTrack(RTCPeerConnectionNative* pc, RTCTrackEvent event) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!event.track || event.track->kind() != QLatin1String("video"))
        co_return;
    MediaStreamPtr stream;
    if (!event.streams.isEmpty()) {
        stream = event.streams.first();
    } else {
        try {
            stream = co_await createLocalMediaStream(kStreamLabel);
            if (!alive || !current(pc))
                co_return;
            co_await stream->addTrack(event.track);
        } catch (...) {
            co_return;
        }
        if (!alive || !current(pc))
            co_return;
    }
    // Kept even when no renderer is ready; close() later compares it with what the renderer shows.
    mediaLegStream_ = stream;
    if (ctx_.renderer && ctx_.rendererReady) {
        try {
            ctx_.renderer->setSrcObject(stream);
        } catch (...) {
        }
    }
    ctx_.mediaStarted = true;
    if (ctx_.notify && !ctx_.over())
        ctx_.notify();
}

QCoro::Task<> SessionMediaLeg::connectionChanged(RTCPeerConnectionNative* pc,
                                                 RTCPeerConnectionState state) {
    if (state != RTCPeerConnectionState::Failed && state != RTCPeerConnectionState::Closed)
        co_return;
    // While the main connection is lost too the leg's failure is news, not a reason to give
    // up the one connection that may come back.
    if (state == RTCPeerConnectionState::Failed && mainLegLost_) {
        if (ctx_.notify && !ctx_.over())
            ctx_.notify();
        co_return;
    }
    if (current(pc))
        co_await close();
}

QCoro::Task<> SessionMediaLeg::onIce(Json message) {
    const Json* candidate = getObject(message, "candidate");
    const auto legId = getString(message, "legId");
    if (!candidate || !legId || !mediaLegId_ || *legId != *mediaLegId_ || ctx_.over())
        co_return;
    RTCIceCandidate c = candidateOf(*candidate);
    // Until this leg's peer has its remote description, the candidate is queued instead.
    if (mediaLegPeer_ && mediaLegRemoteSet_ && mediaLegPeerId_ == mediaLegId_) {
        try {
            co_await mediaLegPeer_->addCandidate(std::move(c));
        } catch (...) {
        }
        co_return;
    }
    // With 99 waiting the next is stored; with 100 waiting it is dropped and the older ones stay.
    if (mediaLegCandidates_.size() < kMaxPendingCandidates)
        mediaLegCandidates_.append(std::move(c));
}

QCoro::Task<> SessionMediaLeg::onState(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const auto legId = getString(message, "legId");
    const auto state = getString(message, "state");
    if (!mediaLegId_ || legId != mediaLegId_ || !state)
        co_return;
    if (*state != QLatin1String("started") && *state != QLatin1String("paused") &&
        *state != QLatin1String("finished"))
        co_return;
    // close() leaves this value alone, so state() still reads "finished" after the leg is gone.
    mediaLegState_ = *state;
    if (*state == QLatin1String("finished")) {
        co_await close();
        if (!alive)
            co_return;
    } else if (ctx_.peerView) {
        ctx_.peerView->watchFrames();
    }
    if (ctx_.notify && !ctx_.over())
        ctx_.notify();
}

// Members are emptied before the first co_await, so a second call made meanwhile finds no peer and
// reports nothing. The local pointer owns the peer until it has closed.
QCoro::Task<> SessionMediaLeg::close(bool replacing) {
    const bool hadPeer = mediaLegPeer_ != nullptr;
    std::unique_ptr<RTCPeerConnectionNative> pc = std::move(mediaLegPeer_);
    mediaLegPeerId_.reset();
    mediaLegRemoteSet_ = false;
    mediaLegCandidates_.clear();
    if (ctx_.peerView)
        ctx_.peerView->forgetFrames();
    const MediaStreamPtr stream = std::exchange(mediaLegStream_, nullptr);
    // The renderer is cleared only if it still shows this leg's stream; another source stays.
    if (stream && ctx_.renderer && ctx_.rendererReady && ctx_.renderer->srcObject() == stream) {
        try {
            ctx_.renderer->setSrcObject(nullptr);
        } catch (...) {
        }
    }
    // From here the connection's callbacks find it is no longer the current leg and do nothing.
    const bool mainFailed = !replacing && mainLegLost_ && hadPeer && !ctx_.over();
    // Cleared before suspending, so one loss is reported once. With `replacing` the flag stays set
    // for the next leg.
    if (mainFailed)
        mainLegLost_ = false;
    if (pc) {
        const LifetimeToken alive = ctx_.lifetime.token();
        try {
            co_await pc->close();
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    // The failure goes through the main peer's own state handler, after the leg has closed.
    if (mainFailed && ctx_.peer && ctx_.peer->onConnectionState && !ctx_.over())
        ctx_.peer->onConnectionState(RTCPeerConnectionState::Failed);
}

QCoro::Task<> SessionMediaLeg::reset() {
    // The id goes first, so offers, candidates and states arriving during the close match no leg
    // and are ignored.
    mediaLegId_.reset();
    mediaLegFingerprint_.reset();
    mediaLegState_.reset();
    co_await close();
}

}  // namespace kelvo::app
