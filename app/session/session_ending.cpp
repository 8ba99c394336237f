/*
 * Ends a session and releases what it holds, each as a one-time operation whose future later
 * callers share. `end` tells the server and the peer, marks the session ended and then waits for
 * the release; an end that comes from the service skips the telling. The preview and idle timers
 * go through `end` too, and disposal waits for it before it gives up the renderer. Each coroutine
 * holds a lifetime token and checks it after a wait before it touches the session again, because
 * the context may be gone by then.
 */
#include "app/session/session_ending.h"

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_media_leg.h"
#include "app/session/session_peer.h"
#include "app/session/session_peer_view.h"
#include "app/session/session_recovery.h"
#include "app/session/signalling_socket.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// Keeps the failure being handled unless an earlier step's is kept already: the release tells
// the first step that failed and still runs the others.
void keep(std::exception_ptr& failure) {
    // Works only inside a catch block; elsewhere std::current_exception gives null and nothing is
    // kept.
    if (!failure)
        failure = std::current_exception();
}

// Runs a task to its end and swallows its failure.
QCoro::Task<> quietly(QCoro::Task<> task) {
    try {
        // A QCoro task starts at once and runs on when its handle is dropped, so callers may start
        // this without awaiting it.
        co_await std::move(task);
    } catch (...) {
    }
}

}  // namespace

SessionEnding::SessionEnding(SessionContext& ctx) : ctx_(ctx) {}
SessionEnding::~SessionEnding() = default;

Future<void> SessionEnding::end() {
    if (endFuture_)
        return *endFuture_;
    Promise<void> done;
    // Stored before the work starts: `runEnd` runs synchronously up to its first suspension, and
    // an `end` called from within it, say by a notification, must find this future.
    endFuture_ = done.future();
    runEnd(done);
    return *endFuture_;
}

QCoro::Task<> SessionEnding::runEnd(Promise<void> done) {
    const LifetimeToken alive = ctx_.lifetime.token();
    try {
        // A session the service has already ended skips the telling and only joins the release in
        // progress.
        if (!ctx_.ended && !ctx_.terminal()) {
            ctx_.signalling->signal(Json{{"type", "end"}});
            // Not awaited, so a slow server does not hold up the ending. It reads the resume token
            // before its first wait, ahead of the socket's release.
            quietly(requestSessionEnd());
            // Decides at once whether the peer may be told, before the session is marked ended.
            QCoro::Task<> peerEnd = ctx_.channel->sendPeerEnd();
            markEnded(kEnded);
            // Awaited before the release, which closes the channel the message needs.
            co_await std::move(peerEnd);
            if (!alive)
                co_return;
        }
        co_await cleanup();
    } catch (...) {
        if (alive)
            done.reject(std::current_exception());
        co_return;
    }
    if (alive)
        done.resolve();
}

QCoro::Task<> SessionEnding::requestSessionEnd() {
    const LifetimeToken alive = ctx_.lifetime.token();
    const auto& token = ctx_.signalling->resumeToken();
    // The request needs a session id and one proof: the resume token first, then the ticket, else
    // the signed-in account with an empty body.
    if (ctx_.sessionId.isEmpty() || (!token && ctx_.ticket.isEmpty() && !ctx_.signedIn()))
        co_return;
    Json body = Json::object();
    if (token)
        body["resume"] = toStd(*token);
    else if (!ctx_.ticket.isEmpty())
        body["ticket"] = toStd(ctx_.ticket);
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb".
    const QString path = QStringLiteral("/api/sessions/") +
                         QString::fromUtf8(QUrl::toPercentEncoding(ctx_.sessionId)) +
                         QStringLiteral("/end");
    const QString method = QStringLiteral("POST");
    try {
        co_await ctx_.api.request(method, path, body);
    } catch (...) {
    }
    Q_UNUSED(alive);
}

void SessionEnding::endFromService(const std::optional<QString>& reason) {
    if (ctx_.ended || ctx_.terminal())
        return;
    const QString r = reason.value_or(QString());
    // A missing or unknown reason counts as a plain end.
    const QString status = r == QLatin1String("denied")        ? kDenied
                           : r == QLatin1String("expired")     ? kExpired
                           : r == QLatin1String("interrupted") ? kInterrupted
                                                               : kEnded;
    markEnded(status);
    Future<void> released = cleanup();
    // No caller waits for this release, so its failure is read back with `get` and reported
    // through the context.
    released.then([this, released, alive = ctx_.lifetime.token()]() {
        if (!alive)
            return;
        try {
            released.get();
        } catch (...) {
            ctx_.fail(std::current_exception());
        }
    });
}

void SessionEnding::endInterrupted() {
    endFromService(QStringLiteral("interrupted"));
}

void SessionEnding::markEnded(const QString& status) {
    // The first end time stays if the session is marked again.
    if (!ctx_.endedAt)
        ctx_.endedAt = ctx_.clock.now();
    ctx_.signalling->completeSetupWaiter(false);
    previewTimer_.cancel();
    // Set before the calls below, so whatever they trigger already sees an ended session.
    ctx_.ended = true;
    ctx_.control->sessionEnded();
    ctx_.setStatus(status);
    ctx_.connected = false;
    ctx_.recovery->sessionEnded();
    if (ctx_.notify)
        ctx_.notify();
}

Future<void> SessionEnding::cleanup() {
    if (cleanupFuture_)
        return *cleanupFuture_;
    Promise<void> done;
    cleanupFuture_ = done.future();
    runCleanup(done);
    return *cleanupFuture_;
}

QCoro::Task<> SessionEnding::runCleanup(Promise<void> done) {
    const LifetimeToken alive = ctx_.lifetime.token();
    std::exception_ptr failure;
    try {
        // Failures of the guarded steps come back through the reference. The catch takes a throw
        // that stops the release midway, from a step without its own try.
        co_await releaseAll(failure);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // The caller learns the step that failed, not only that the release stopped.
    if (failure)
        done.reject(failure);
    else
        done.resolve();
}

QCoro::Task<> SessionEnding::releaseAll(std::exception_ptr& failure) {
    const LifetimeToken alive = ctx_.lifetime.token();
    auto step = [this](const char* name) { cleanupSteps_.append(QString::fromLatin1(name)); };
    // Repeats part of `markEnded`, because `cleanup` can also run for a session that was never
    // marked ended.
    previewTimer_.cancel();
    ctx_.control->sessionEnded();
    if (ctx_.endServices) {
        // A service that cannot stop still leaves the socket and the peer connection to close.
        try {
            co_await ctx_.endServices();
        } catch (...) {
            keep(failure);
        }
        if (!alive)
            co_return;
    }
    step("timers");
    if (ctx_.isHost && ctx_.mediaStarted) {
        co_await quietly(NativeHost::release());
        if (!alive)
            co_return;
        step("release");
    }
    idleTimer_.cancel();
    const bool locksOnEnd = ctx_.isHost && !ctx_.preview && ctx_.unattended &&
                            (ctx_.options.privilegedHost || ctx_.options.lockOnEnd);
    // A session that never connected leaves the screen alone. The flag is set before the waits, so
    // the lock is tried once.
    if (locksOnEnd && ctx_.connectedAt && !screenLocked_) {
        screenLocked_ = true;
        co_await quietly(NativeHost::release());
        if (!alive)
            co_return;
        // A screen that would not lock still leaves the rest to release.
        try {
            co_await NativeHost::lockScreen();
        } catch (...) {
            keep(failure);
        }
        if (!alive)
            co_return;
        step("screen lock");
    }
    // Nothing of the socket is handled from here on, and no recovery runs.
    ctx_.signalling->quiesce();
    ctx_.recovery->close();
    ctx_.channel->close();
    step("socket timers");
    if (ctx_.peerView)
        ctx_.peerView->stop();
    if (ctx_.mediaLeg) {
        try {
            co_await ctx_.mediaLeg->reset();
        } catch (...) {
            keep(failure);
        }
        if (!alive)
            co_return;
    }
    if (ctx_.peer) {
        // Runs every one of its steps whatever the bridge refuses, and tells the first refusal.
        try {
            // The peer connection gets the same list, so its steps can be noted in sequence with
            // these.
            co_await ctx_.peer->close(&cleanupSteps_);
        } catch (...) {
            keep(failure);
        }
        if (!alive)
            co_return;
    }
    if (ctx_.mediaStarted && ctx_.rendererReady && ctx_.renderer) {
        try {
            ctx_.renderer->setSrcObject(nullptr);
        } catch (...) {
        }
        step("renderer");
    }
    // Closed last; the quiesce above keeps its messages out during the waits in between.
    ctx_.signalling->close();
    step("socket");
}

// Sends the signal only: there is no waiting, no marking and no release here.
void SessionEnding::pageClosing() {
    if (!ctx_.ended && !ctx_.terminal())
        ctx_.signalling->signal(Json{{"type", "end"}});
}

void SessionEnding::dispose() {
    if (disposeStarted_)
        return;
    disposeStarted_ = true;
    runDispose();
}

QCoro::Task<> SessionEnding::runDispose() {
    const LifetimeToken alive = ctx_.lifetime.token();
    try {
        // The release still detaches the source from the renderer, so the renderer may go only
        // after it.
        co_await end();
    } catch (...) {
    }
    if (!alive)
        co_return;
    if (ctx_.rendererReady && ctx_.renderer) {
        // Cleared before the wait, so nothing that checks the flag uses a renderer being disposed.
        ctx_.rendererReady = false;
        co_await quietly(ctx_.renderer->dispose());
    }
}

void SessionEnding::loseSignalling() {
    ctx_.recovery->loseSignalling();
}

bool SessionEnding::signallingLost() const {
    return ctx_.recovery->signallingLost();
}

void SessionEnding::startPreviewTimer(qint64 seconds) {
    previewTimer_ = ctx_.clock.singleShot(seconds * 1000, [this]() { endByTimer(); });
}

QCoro::Task<> SessionEnding::endByTimer() {
    const LifetimeToken alive = ctx_.lifetime.token();
    try {
        co_await end();
    } catch (...) {
        if (alive)
            ctx_.fail(std::current_exception());
    }
}

void SessionEnding::startIdleCheck() {
    // With a check each minute and a limit of 15, the session ends 15 to about 16 minutes after
    // the last input. Input 30 seconds after a check is 14:30 old at the fifteenth check and 15:30
    // at the sixteenth, which ends it.
    idleTimer_ = ctx_.clock.repeating(kIdleCheckMs, [this]() { idleCheck(); });
}

void SessionEnding::idleCheck() {
    if (!ctx_.isHost || !ctx_.unattended || ctx_.terminal() || ctx_.ended)
        return;
    if (ctx_.lastInputAt.msecsTo(ctx_.clock.now()) >= kIdleLimitMs)
        endByTimer();
}

}  // namespace kelvo::app
