/*
 * Carries a session over two separate losses, that of the main peer connection and that of the
 * signalling socket. Each has its own one-shot retry timer and attempt counter, while one deadline
 * and one grace timer cover both, and settleReconnect() drops these once neither loss remains. A
 * host recovers media by renegotiating with an ICE restart, a viewer by asking for an offer over
 * the socket, so media recovery depends on the socket. A resumed socket counts as back when
 * signallingBack() runs, not when it opens. The schedule functions do nothing while their timer is
 * active, so the retry callbacks empty their timer before anything else.
 */
#include "app/session/session_recovery.h"

#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

#include "app/core/native/native_host.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_ending.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_peer.h"
#include "app/session/signalling_socket.h"
#include "toolkit/errors.h"

namespace kelvo::app {

using namespace session_text;

// Attempts past the table's end keep its last delay: 2 gives 4000 ms, while 9 is clamped to index
// 4 and gives 15000 ms.
qint64 SessionRecovery::iceDelayMs(int attempts) {
    constexpr int last = int(std::size(kIceDelaysMs)) - 1;
    return kIceDelaysMs[std::clamp(attempts, 0, last)];
}

// The random part keeps clients that lost the same server from all returning at the same moment.
// For attempts 2 the base is 2000 ms: r = 0 gives 1600, r = 0.5 gives 2000 and r = 1 gives 2400.
qint64 SessionRecovery::socketDelayMs(int attempts, double r) {
    constexpr int last = int(std::size(kSocketDelaysMs)) - 1;
    r = std::clamp(r, 0.0, 1.0);
    return std::llround(double(kSocketDelaysMs[std::clamp(attempts, 0, last)]) * (0.8 + 0.4 * r));
}

SessionRecovery::SessionRecovery(SessionContext& ctx)
    : random([]() { return QRandomGenerator::global()->generateDouble(); }), ctx_(ctx) {}

SessionRecovery::~SessionRecovery() = default;

// A pause that has passed is not cleared; the comparison with the uptime is what ends it.
bool SessionRecovery::inputPaused() const {
    return inputPausedUntil_ && ctx_.uptimeMs() < *inputPausedUntil_;
}

qint64 SessionRecovery::reconnectTimeLeftMs() const {
    if (!reconnectDeadline_)
        return 0;
    return std::max<qint64>(0, *reconnectDeadline_ - ctx_.uptimeMs());
}

// States other than the three handled here change nothing but still reach the announcement and the
// notification at the end.
void SessionRecovery::handleConnectionState(RTCPeerConnectionState state) {
    if (ctx_.over())
        return;
    switch (state) {
        case RTCPeerConnectionState::Connected: {
            // Read before the flag is cleared below: the input treatment belongs to a return from
            // a drop, not to the first connection.
            const bool wasReconnecting = iceReconnecting_;
            if (ctx_.mediaLeg)
                ctx_.mediaLeg->setMainLegLost(false);
            iceRetryTimer_.cancel();
            iceAttempts_ = 0;
            // Has to be cleared before settleReconnect(), which keeps the grace running while it
            // is set.
            iceReconnecting_ = false;
            ctx_.connected = true;
            // Set at the first connection only; a reconnect keeps the original time.
            if (!ctx_.connectedAt)
                ctx_.connectedAt = ctx_.clock.now();
            ctx_.setStatus(kConnected);
            ctx_.error.reset();
            settleReconnect();
            if (wasReconnecting) {
                // Keys the host still holds from before the drop must not meet input sent since.
                if (ctx_.isHost)
                    inputPausedUntil_ = ctx_.uptimeMs() + kInputPauseMs;
                else
                    ctx_.channel->send(Json{{"type", "input.release"}});
            }
            if (ctx_.isHost)
                ctx_.signalling->signal(Json{{"type", "media"}, {"state", "connected"}});
            break;
        }
        case RTCPeerConnectionState::Disconnected:
        case RTCPeerConnectionState::Failed:
            // A phone host's media leg still carries the screen: note the loss and only probe
            // the socket; the leg's closing treats the main connection as failed then.
            if (!ctx_.isHost && ctx_.mediaLeg && ctx_.mediaLeg->open() &&
                ctx_.mediaLeg->state() != std::optional<QString>(QStringLiteral("finished"))) {
                ctx_.mediaLeg->setMainLegLost(true);
                probeSocket();
                break;
            }
            ctx_.connected = false;
            iceReconnecting_ = true;
            ctx_.setStatus(kReconnecting);
            startReconnectClock();
            // A dead socket would carry neither the offer nor the request for one, so it is tested
            // now instead of at the next ping.
            probeSocket();
            scheduleIceRetry();
            if (ctx_.isHost && ctx_.control->control())
                ctx_.control->releasePressedInput();
            break;
        default:
            break;
    }
    ctx_.channel->announceTools();
    if (ctx_.notify)
        ctx_.notify();
}

// Arms a single retry. A call while one is waiting changes nothing, so repeated Disconnected and
// Failed reports neither add retries nor push the pending one back. A host without a peer
// connection has nothing to restart; a viewer's attempt is only a message.
void SessionRecovery::scheduleIceRetry() {
    if (iceRetryTimer_.isActive() || !ctx_.approved || ctx_.over())
        return;
    if (ctx_.isHost && !ctx_.peer->peerConnection())
        return;
    iceRetryTimer_ = ctx_.clock.singleShot(iceDelayMs(iceAttempts_), [this]() {
        iceRetryTimer_ = Timer();
        if (ctx_.connected || ctx_.over())
            return;
        // Counted before the next wait is armed, so the waits run 1000, 2000, 4000, 8000 and then
        // 15000 ms from there on.
        ++iceAttempts_;
        if (ctx_.isHost)
            restartIce();
        else
            askForOffer();
        // restartIce() is not awaited, so the next wait starts while the restart may still be
        // under way. If it worked, the callback finds ctx_.connected set and stops.
        if (!ctx_.connected && !ctx_.over())
            scheduleIceRetry();
    });
}

// With the socket lost or the other side away an offer could not be delivered, so the attempt is
// skipped. The retry timer, onPeerBack() and signallingBack() come here again.
QCoro::Task<> SessionRecovery::restartIce() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !ctx_.peer->peerConnection() || ctx_.over() || signallingLost_ ||
        ctx_.signalling->peerAway)
        co_return;
    try {
        co_await ctx_.peer->renegotiate(true);
    } catch (...) {
        // The next attempt tries again.
    }
    Q_UNUSED(alive);
}

void SessionRecovery::askForOffer() {
    if (ctx_.signalling->resumeToken())
        ctx_.signalling->signal(Json{{"type", "renegotiate"}});
}

// The pending retry is cancelled so that it cannot fire right after this restart. A viewer may ask
// although this side still counts as connected; then one restart is made and no further wait is
// armed.
void SessionRecovery::onRenegotiate() {
    if (!ctx_.isHost || ctx_.over())
        return;
    iceRetryTimer_.cancel();
    restartIce();
    if (!ctx_.connected)
        scheduleIceRetry();
}

void SessionRecovery::onPeerBack() {
    if (ctx_.over())
        return;
    ctx_.approval->repeatVerification();
    recoverMedia();
}

// Makes an attempt at once, without counting it. A host replaces its pending wait, while a
// viewer's pending wait runs on, because scheduleIceRetry() leaves an active timer alone.
void SessionRecovery::recoverMedia() {
    if (ctx_.connected || !ctx_.approved || ctx_.over())
        return;
    if (ctx_.isHost) {
        if (!ctx_.peer->peerConnection())
            return;
        iceRetryTimer_.cancel();
        restartIce();
    } else {
        askForOffer();
    }
    scheduleIceRetry();
}

// The first loss fixes the deadline and a second one does not extend it. With a grace of 60 s,
// media dropping at 0 s and the socket at 20 s leave 40 s for both to return.
void SessionRecovery::startReconnectClock() {
    if (!reconnectDeadline_)
        reconnectDeadline_ = ctx_.uptimeMs() + qint64(ctx_.signalling->graceSeconds()) * 1000;
    if (!graceTimer_.isActive())
        graceTimer_ = ctx_.clock.singleShot(qint64(ctx_.signalling->graceSeconds()) * 1000,
                                            [this]() { reconnectExpired(); });
}

void SessionRecovery::reconnectExpired() {
    graceTimer_ = Timer();
    if (ctx_.ended || ctx_.terminal())
        return;
    // Sent before the session is ended locally, because signal() drops messages once ctx_.ended is
    // set.
    ctx_.signalling->signal(Json{{"type", "end"}, {"reason", "interrupted"}});
    ctx_.ending->endInterrupted();
}

void SessionRecovery::settleReconnect() {
    if (signallingLost_ || iceReconnecting_)
        return;
    reconnectDeadline_.reset();
    graceTimer_.cancel();
}

void SessionRecovery::probeSocket() {
    ctx_.signalling->probe();
}

void SessionRecovery::loseSignalling() {
    if (ctx_.over())
        return;
    // Set before scheduleSocketRetry(), which refuses to arm anything while the socket does not
    // count as lost.
    signallingLost_ = true;
    // A wait for "ready" left over from the lost socket would otherwise abandon its successor.
    resumeTimer_.cancel();
    startReconnectClock();
    scheduleSocketRetry();
    if (ctx_.notify)
        ctx_.notify();
}

void SessionRecovery::scheduleSocketRetry() {
    if (socketRetryTimer_.isActive() || !signallingLost_ || ctx_.over())
        return;
    // Without a random source 0.5 is used, which makes the factor 1.0 and leaves the table's delay
    // as it is.
    lastSocketDelayMs_ = socketDelayMs(socketAttempts_, random ? random() : 0.5);
    ++socketAttempts_;
    socketRetryTimer_ = ctx_.clock.singleShot(lastSocketDelayMs_, [this]() {
        socketRetryTimer_ = Timer();
        resumeSocket();
    });
}

// resuming_ spans the whole wait for the socket to open, so a retryNow() during an attempt starts
// no second one.
QCoro::Task<> SessionRecovery::resumeSocket() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (resuming_ || !signallingLost_ || ctx_.over())
        co_return;
    resuming_ = true;
    bool opened = false;
    try {
        co_await ctx_.signalling->openSocket(ctx_.signalling->resumeFrame());
        opened = true;
    } catch (...) {
    }
    // The session may have gone during the wait, and resuming_ is a member, so nothing is touched
    // before this check.
    if (!alive)
        co_return;
    resuming_ = false;
    if (ctx_.over())
        co_return;
    if (!opened) {
        scheduleSocketRetry();
        co_return;
    }
    if (!signallingLost_)
        co_return;
    // A socket that opens but never says "ready" is given up like a silent one.
    resumeTimer_ = ctx_.clock.singleShot(kResumeReadyMs, [this]() {
        resumeTimer_ = Timer();
        if (signallingLost_ && !ctx_.over())
            ctx_.signalling->abandon();
    });
}

// The loss flag falls first, because restartIce(), reached through recoverMedia(), does nothing
// while the socket counts as lost.
void SessionRecovery::signallingBack(const Json& ready) {
    resumeTimer_.cancel();
    socketRetryTimer_.cancel();
    signallingLost_ = false;
    socketAttempts_ = 0;
    if (ctx_.ended || ctx_.over())
        return;
    // A "ready" without a boolean "control" counts as control off.
    const bool serverControl = getBool(ready, "control") == true;
    if (ctx_.isHost) {
        // The host's own state wins.
        if (ctx_.control->control() != serverControl)
            ctx_.signalling->signal(
                Json{{"type", "control"}, {"enabled", ctx_.control->control()}});
    } else if (!ctx_.preview) {
        ctx_.control->takeServerControl(serverControl);
    }
    // Consent given here while the socket was down was dropped by signal(), so it is sent again
    // unless the server already shows the approval.
    if (ctx_.isHost && ctx_.consentPending && ctx_.localApproval &&
        getBool(ready, "approved") != true)
        ctx_.signalling->signal(Json{{"type", "consent"}, {"allow", true}});
    ctx_.approval->repeatVerification();
    recoverMedia();
    settleReconnect();
}

void SessionRecovery::retryNow() {
    if (ctx_.over())
        return;
    if (signallingLost_) {
        socketRetryTimer_.cancel();
        // If this resume fails, the next wait starts from the 500 ms step again, between 400 and
        // 600 ms.
        socketAttempts_ = 0;
        resumeSocket();
    } else if (!ctx_.connected || ctx_.control->recoveringControl()) {
        // Connected, the socket is asked only when control is what seems lost.
        probeSocket();
    }
    ctx_.control->retryControlPath(ctx_.uptimeMs());
    // Reset before recoverMedia(), so that a wait armed there is 1000 ms; one already pending on a
    // viewer keeps its length.
    iceAttempts_ = 0;
    recoverMedia();
    if (ctx_.notify)
        ctx_.notify();
}

// With signallingLost_ false, a socket retry or "ready" wait that still fires does nothing; the
// timers themselves are cancelled in close().
void SessionRecovery::sessionEnded() {
    signallingLost_ = false;
    reconnectDeadline_.reset();
}

void SessionRecovery::close() {
    socketRetryTimer_.cancel();
    graceTimer_.cancel();
    resumeTimer_.cancel();
    iceRetryTimer_.cancel();
    reconnectDeadline_.reset();
    signallingLost_ = false;
}

}  // namespace kelvo::app
