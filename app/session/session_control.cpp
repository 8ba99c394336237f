/*
 * Keeps the answer to whether the viewer controls the host, and the machinery that changes it. On
 * the host, a change takes a generation number, waits in a serial queue, passes its checks and is
 * applied by the native host before the viewer is told. On the viewer, the value simply follows
 * signalling messages. A second strand watches whether control still works: the host rechecks its
 * input permission and reports input issues, while the viewer sends numbered probes and renews a
 * path that stops answering. Coroutines here take a lifetime token before suspending and test it
 * before touching members again.
 */
#include "app/session/session_control.h"

#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/session_approval.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_peer.h"
#include "app/session/session_peer_view.h"
#include "app/session/session_recovery.h"
#include "app/session/session_sharing.h"
#include "app/session/signalling_socket.h"
#include "app/session_services/session_modifier_holds.h"
#include "toolkit/errors.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// Indexed by the enum's integer value, so the order must match NativeInputIssue: ElevatedWindow is
// 3 and reads "elevatedWindow". issueFromWire() walks the same table backwards, so a new issue
// needs its name at the same position.
constexpr const char* kIssueNames[] = {"disarmed", "displayChanged", "blocked", "elevatedWindow",
                                       "locked"};

// An already finished coroutine, for message handlers that do their work synchronously but must
// still return a task.
QCoro::Task<> nothing() {
    co_return;
}

// A change nobody waits for: its failure becomes the session error.
void failInto(SessionContext& ctx, Future<void> change) {
    const LifetimeToken alive = ctx.lifetime.token();
    // The callback may run after the session is gone, and ctx is only a reference, so the token is
    // tested before ctx is read. The future is captured too, because get() is what rethrows its
    // failure.
    change.then([&ctx, alive, change]() {
        try {
            change.get();
        } catch (...) {
            if (alive && !ctx.ended && !ctx.disposed)
                ctx.fail(std::current_exception());
        }
    });
}

}  // namespace

// These two issues can leave the grant in place while the viewer asks again. ElevatedWindow is not
// among them: the viewer waits for an "input.available" message instead of probing for it.
bool retryable(NativeInputIssue issue) {
    return issue == NativeInputIssue::Blocked || issue == NativeInputIssue::Locked;
}

QString issueName(NativeInputIssue issue) {
    return QString::fromLatin1(kIssueNames[int(issue)]);
}

Json wireDetails(NativeInputIssue issue) {
    // A receiver that reads only "issue" still sees a plain "blocked"; the reason carries the
    // finer case.
    if (issue == NativeInputIssue::ElevatedWindow)
        return Json{{"issue", "blocked"}, {"reason", "elevatedWindow"}};
    return Json{{"issue", kIssueNames[int(issue)]}};
}

std::optional<NativeInputIssue> issueFromWire(const Json& message) {
    const auto issue = getString(message, "issue");
    if (!issue)
        return std::nullopt;
    // This test has to come before the loop, which would match "blocked" at index 2 and lose the
    // reason.
    if (*issue == QLatin1String("blocked") &&
        getString(message, "reason") == QStringLiteral("elevatedWindow"))
        return NativeInputIssue::ElevatedWindow;
    for (int i = 0; i < int(std::size(kIssueNames)); ++i)
        if (*issue == QLatin1String(kIssueNames[i]))
            return NativeInputIssue(i);
    return std::nullopt;
}

std::optional<NativeInputIssue> issueForHostCode(const QString& code) {
    if (code == QLatin1String("CONTROL_DISABLED"))
        return NativeInputIssue::Disarmed;
    if (code == QLatin1String("INPUT_DISPLAY_CHANGED"))
        return NativeInputIssue::DisplayChanged;
    if (code == QLatin1String("DEVICE_LOCKED"))
        return NativeInputIssue::Locked;
    if (code == QLatin1String("FOREGROUND_ELEVATED"))
        return NativeInputIssue::ElevatedWindow;
    return std::nullopt;
}

SessionControl::SessionControl(SessionContext& ctx) : ctx_(ctx) {}
SessionControl::~SessionControl() = default;

void SessionControl::notify() {
    if (ctx_.notify && !ctx_.disposed)
        ctx_.notify();
}

// The deadline is never cleared, it just passes: a re-arm at uptime 10000 pauses input until
// 10750, and at 10750 exactly input flows again.
bool SessionControl::inputPaused() const {
    return inputPausedUntil_ && ctx_.uptimeMs() < *inputPausedUntil_;
}

bool SessionControl::displayControllable() const {
    if (!ctx_.sharing)
        return true;
    // The mark lapses by itself once the counter moves on. A loss noted at counter 4 refuses
    // control while the counter is 4 and no longer applies at 5.
    if (displayLostAt_ && *displayLostAt_ == ctx_.sharing->layoutCounter())
        return false;
    // Until the first share nothing has said otherwise: control starts on the main display.
    return ctx_.sharing->layoutCounter() == 0 || ctx_.sharing->displayControllable();
}

// The count rises even when change() then has nothing to do. SessionDisplays compares it before
// and after a display switch to notice a switch-off that was not part of the share.
Future<void> SessionControl::setControl(bool enabled) {
    if (!enabled)
        ++controlOffCount_;
    return change(enabled);
}

Future<void> SessionControl::change(bool enabled) {
    // A viewer or a finished session gets a future that is already resolved, so a caller waiting
    // on it sees success although nothing changed.
    if (!ctx_.isHost || ctx_.terminal()) {
        Promise<void> done;
        done.resolve();
        return done.future();
    }
    // The generation is taken when the change is asked for, not when its turn comes. If an enable
    // gets 5 and a switch-off then gets 6, the enable finds 6 on its first check and returns
    // without asking the host.
    const int generation = ++controlGeneration_;
    controlWanted_ = enabled;
    return queue_.enqueue(
        [this, generation, enabled]() { return applyChange(generation, enabled); });
}

QCoro::Task<> SessionControl::applyChange(int generation, bool enabled) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (generation != controlGeneration_)
        co_return;
    // Only switching on is checked. Switching off skips these refusals, so it also works on a lost
    // connection or with the permission gone.
    if (enabled) {
        if (ctx_.unattended && !ctx_.unattendedControl)
            throw Refusal(kViewOnlyGrant);
        // An attended session without a verification object counts as unconfirmed and is refused,
        // just like one whose code was not yet compared.
        if (!ctx_.unattended && (!ctx_.verification || !ctx_.verification->confirmed()))
            throw Refusal(kCompareCodeFirst);
        if ((!ctx_.connected && ctx_.status != kReconnecting) || !displayControllable())
            throw Refusal(kConnectFirst);
        const QVariantMap permissions = co_await NativeHost::permissions();
        if (!alive)
            co_return;
        // Only a true value passes; a missing "input" entry is a refusal as well. The host's own
        // reason replaces the standard text when it is a string.
        if (permissions.value(QStringLiteral("input")) != QVariant(true)) {
            const QVariant reason = permissions.value(QStringLiteral("reason"));
            throw Refusal(reason.typeId() == QMetaType::QString ? reason.toString()
                                                                : kEnableAccessibility);
        }
    }
    // The permission question suspended this coroutine, so a newer change may have arrived or the
    // session may have ended meanwhile.
    if (generation != controlGeneration_ || ctx_.ended)
        co_return;
    try {
        co_await NativeHost::authorize(enabled);
    } catch (const PlatformError& e) {
        if (!alive)
            co_return;
        // A changed display while switching on is reported as an input issue instead of failing
        // the caller's future. Other errors, and errors while switching off, go to the caller.
        if (!enabled || e.code() != QLatin1String("INPUT_DISPLAY_CHANGED"))
            throw;
        if (generation == controlGeneration_ && !ctx_.ended) {
            announceIssue(NativeInputIssue::DisplayChanged);
            // This runs inside the queue, so the switch-off is queued behind it and not awaited;
            // waiting here would block the very job that has to finish first.
            failInto(ctx_, setControl(false));
        }
        co_return;
    }
    if (!alive)
        co_return;
    // control_ changes only after the host accepted, so a failed authorize() leaves the former
    // value standing.
    if (generation == controlGeneration_ && !ctx_.ended) {
        setControlValue(enabled);
        if (enabled)
            inputIssue_.reset();
        ctx_.signalling->signal(Json{{"type", "control"}, {"enabled", enabled}});
        // The release comes after the new value is set and signalled, so the other side learns of
        // the switch-off even if the release fails.
        if (!enabled)
            co_await NativeHost::release();
        if (!alive)
            co_return;
        notify();
        co_return;
    }
    // Superseded while the host was asked: a later switch-off wins.
    if (!controlWanted_)
        co_await NativeHost::release();
}

void SessionControl::onSignal(const Json& message) {
    if (ctx_.preview)
        return;
    // A message without a boolean "enabled" reads as a withdrawal.
    const bool enabled = getBool(message, "enabled").value_or(false);
    if (ctx_.isHost) {
        // A host grants control itself; it only obeys a withdrawal, and that goes through the
        // queue like any switch-off, so an enable in flight cannot undo it.
        if (enabled)
            return;
        controlRequestPending_ = false;
        change(false);
        return;
    }
    // Only a change from off to on clears the issue. A repeated enable while control is already on
    // leaves a reported issue standing.
    if (!control_ && enabled)
        inputIssue_.reset();
    setControlValue(enabled);
    controlRequestPending_ = false;
    if (enabled)
        controlDenied_ = false;
    else
        NativeHost::release();
}

void SessionControl::takeServerControl(bool enabled) {
    if (ctx_.isHost)
        return;
    if (control_ != enabled) {
        setControlValue(enabled);
        if (enabled)
            inputIssue_.reset();
    }
    // Cleared even when the value did not change, since the server's view settles an outstanding
    // request either way.
    controlRequestPending_ = false;
}

// Raising the generation makes queued changes drop themselves. An enable already waiting in
// authorize() finds its generation outdated and controlWanted_ false, and so releases the host
// again.
void SessionControl::sessionEnded() {
    ++controlGeneration_;
    controlWanted_ = false;
    setControlValue(false);
}

void SessionControl::attachChannel() {
    SessionChannel& channel = *ctx_.channel;
    channel.registerHandler(QStringLiteral("control.request"),
                            [this](Json m) { return onControlRequest(std::move(m)); });
    channel.registerHandler(QStringLiteral("control.denied"), [this](Json) {
        onControlDenied();
        return nothing();
    });
    channel.registerHandler(QStringLiteral("input.probe"),
                            [this](Json m) { return onProbe(std::move(m)); });
    channel.registerHandler(QStringLiteral("input.probe.result"), [this](Json m) {
        onProbeResult(m);
        return nothing();
    });
    channel.registerHandler(QStringLiteral("input.unavailable"), [this](Json m) {
        onUnavailable(m);
        return nothing();
    });
    channel.registerHandler(QStringLiteral("input.available"), [this](Json m) {
        onAvailable(m);
        return nothing();
    });
    channel.registerHandler(QStringLiteral("desktop.availability"), [this](Json m) {
        onDesktopAvailability(m);
        return nothing();
    });
}

// Offer, request and answer.

void SessionControl::offerControl() {
    if (!ctx_.isHost || control_)
        return;
    // Without a verification object the decision is left to change(): an unattended session may
    // pass, an attended one is refused there, and failInto() turns the refusal into the session
    // error.
    if (!ctx_.verification || ctx_.verification->confirmed()) {
        failInto(ctx_, change(true));
        return;
    }
    // The host's person compares the code first; the screen shows the card meanwhile.
    controlRequested_ = true;
    notify();
}

// A refusal from change(true) is thrown on to the caller. The request card is taken down before
// that change is awaited, so a refused change does not leave it up.
QCoro::Task<> SessionControl::answerControlRequest(bool allow) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost)
        co_return;
    if (!allow) {
        controlRequested_ = false;
        ctx_.channel->send(Json{{"type", "control.denied"}});
        notify();
        co_return;
    }
    // Allowing control also confirms the peer. That has to finish first, because applyChange()
    // refuses an attended session whose code is unconfirmed.
    if (ctx_.verification && !ctx_.verification->confirmed()) {
        co_await ctx_.approval->confirmSharePeer();
        if (!alive)
            co_return;
    }
    controlRequested_ = false;
    notify();
    Future<void> enabled = change(true);
    co_await enabled;
    if (alive)
        notify();
}

void SessionControl::requestControl() {
    // The pending flag keeps repeated presses from sending a second request. A control signal, a
    // denial, the server's view after a resume or a reported input issue lowers it again.
    if (ctx_.isHost || !ctx_.channel->ready() || control_ || controlRequestPending_ ||
        (ctx_.peerView && ctx_.peerView->peerViewOnly()))
        return;
    controlRequestPending_ = true;
    controlDenied_ = false;
    ctx_.channel->send(Json{{"type", "control.request"}});
    notify();
}

QCoro::Task<> SessionControl::onControlRequest(Json) {
    // A request only raises the card and grants nothing. An unknown desktop state counts as
    // available; only a reported false suppresses the card.
    if (!control_ && !ctx_.unattended && desktopAvailable_ != false) {
        controlRequested_ = true;
        notify();
    }
    co_return;
}

void SessionControl::onControlDenied() {
    controlRequestPending_ = false;
    controlDenied_ = true;
}

// Permission watch and re-arm.

QCoro::Task<> SessionControl::releasePressedInput() {
    const LifetimeToken alive = ctx_.lifetime.token();
    // The holds learn first that nothing stays pressed, so none of them is let go twice.
    if (ctx_.holds)
        ctx_.holds->nativeReleased();
    // The failure is carried out of the catch block because a handler cannot contain co_await, and
    // the switch-off below must be awaited.
    std::exception_ptr failure;
    try {
        co_await NativeHost::releasePressed();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || !failure)
        co_return;
    // An error from the switch-off is dropped so that the release failure, which came first, is
    // the one reported.
    try {
        co_await setControl(false);
    } catch (...) {
    }
    if (alive && !ctx_.ended)
        ctx_.fail(failure);
}

// Counts consecutive answers that deny the input permission. With two allowed, the first and
// second only notify, and the third switches control off and fails the session. A granted answer
// sets the count back to zero.
QCoro::Task<> SessionControl::checkControlService() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!ctx_.isHost || !control_) {
        permissionFailures_ = 0;
        co_return;
    }
    // An answer may take longer than the interval between checks. Overlapping questions would
    // count one outage more than once.
    if (checkingPermission_)
        co_return;
    checkingPermission_ = true;
    QVariantMap answer;
    bool failed = false;
    try {
        answer = co_await NativeHost::permissions();
    } catch (...) {
        failed = true;
    }
    if (!alive)
        co_return;
    checkingPermission_ = false;
    // A question that threw is not a denial, so the count stays as it was.
    if (failed)
        co_return;
    if (!control_ || ctx_.over()) {
        permissionFailures_ = 0;
        co_return;
    }
    if (answer.value(QStringLiteral("input")) == QVariant(true)) {
        // Re-arming follows a recovered permission or a host that says it is not armed. A missing
        // "armed" entry does not count as false.
        const bool rearmNeeded =
            permissionFailures_ > 0 || answer.value(QStringLiteral("armed")) == QVariant(false);
        permissionFailures_ = 0;
        if (rearmNeeded)
            rearm();
        co_return;
    }
    ++permissionFailures_;
    if (permissionFailures_ <= kPermissionFailuresAllowed) {
        notify();
        co_return;
    }
    permissionFailures_ = 0;
    Future<void> off = setControl(false);
    try {
        co_await off;
    } catch (...) {
    }
    if (!alive || ctx_.ended)
        co_return;
    ctx_.fail(kPermissionRemoved);
}

// Takes no new generation, because re-arming is not a change of control: a change asked for
// afterwards makes the queued step drop itself instead of the other way round.
void SessionControl::rearm() {
    const int generation = controlGeneration_;
    queue_.enqueue([this, generation]() { return rearmStep(generation); });
}

QCoro::Task<> SessionControl::rearmStep(int generation) {
    if (generation != controlGeneration_ || ctx_.ended || !control_)
        co_return;
    // Set before the host is asked, so input is already held while it re-arms. The 750 ms run from
    // here, not from the host's answer.
    inputPausedUntil_ = ctx_.uptimeMs() + kRearmPauseMs;
    co_await NativeHost::authorize(true);
}

// Input issues.

void SessionControl::announceIssue(NativeInputIssue issue) {
    inputIssue_ = issue;
    if (issue == NativeInputIssue::DisplayChanged) {
        // Remembers the layout the loss belongs to, which is what displayControllable() compares.
        displayLostAt_ = ctx_.sharing ? ctx_.sharing->layoutCounter() : 0;
        ctx_.fail(kSharedDisplayChanged);
    }
    Json message = wireDetails(issue);
    message["type"] = "input.unavailable";
    ctx_.channel->send(message);
    notify();
}

// Has three outcomes. An elevated window leaves control as it is; a blocked or locked desktop
// keeps control but lets go of pressed input if the viewer can recover; the rest switches control
// off.
QCoro::Task<> SessionControl::reportNativeInputIssue(NativeInputIssue issue) {
    const LifetimeToken alive = ctx_.lifetime.token();
    announceIssue(issue);
    if (issue == NativeInputIssue::ElevatedWindow)
        co_return;  // only a Windows host meets it; its input context starts again
    if (retryable(issue) && ctx_.channel->peerControlRecovery()) {
        // A failed release may be ignored here, because onProbe() releases again on a retry and
        // clears the issue only if that succeeds.
        try {
            co_await NativeHost::releasePressed();
        } catch (...) {
        }
        co_return;
    }
    Future<void> off = setControl(false);
    try {
        co_await off;
    } catch (...) {
        if (alive && !ctx_.ended)
            ctx_.fail(std::current_exception());
    }
}

bool SessionControl::canRetryNativeInput() const {
    return !ctx_.isHost && ctx_.channel->ready() && control_ && desktopAvailable_ != false &&
           inputIssue_ && retryable(*inputIssue_);
}

void SessionControl::retryNativeInput() {
    if (!canRetryNativeInput())
        return;
    // Shares the ordinary probe's fields, so onProbeResult() reads the answer and
    // checkControlPath() times it. The new id makes a late answer to an earlier probe useless.
    probeSentAt_ = ctx_.uptimeMs();
    ++probeId_;
    ctx_.channel->send(Json{{"type", "input.probe"}, {"id", probeId_}, {"retryInput", true}});
}

void SessionControl::onUnavailable(const Json& message) {
    const auto issue = issueFromWire(message);
    if (!issue)
        return;
    inputIssue_ = issue;
    controlRequestPending_ = false;
    notify();
}

void SessionControl::onAvailable(const Json& message) {
    // Both the stored issue and the message must name the elevated window, so the message cannot
    // wipe out a different issue.
    if (inputIssue_ != NativeInputIssue::ElevatedWindow ||
        getString(message, "reason") != QStringLiteral("elevatedWindow"))
        return;
    inputIssue_.reset();
    controlPathStale_ = false;
}

void SessionControl::onDesktopAvailability(const Json& message) {
    const auto available = getBool(message, "available");
    if (!available || available == desktopAvailable_)
        return;
    desktopAvailable_ = available;
    // A desktop that is back ends only a blocked or locked state; a disarmed host or a changed
    // display stays reported.
    if (*available && inputIssue_ && retryable(*inputIssue_)) {
        inputIssue_.reset();
        controlPathStale_ = false;
    }
    notify();
}

// Probes and the control path.

QCoro::Task<> SessionControl::onProbe(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer())
        co_return;
    // Taken before the release suspends, so that the checks below can tell whether the channel or
    // the grant changed meanwhile.
    const auto channel = ctx_.peer->dataChannel();
    const int generation = controlGeneration_;
    if (getBool(message, "retryInput") == true && control_ && ctx_.channel->ready() &&
        inputIssue_ && retryable(*inputIssue_)) {
        bool released = true;
        try {
            co_await NativeHost::releasePressed();
        } catch (const PlatformError&) {
            released = false;
        } catch (const MissingPluginException&) {
            released = false;
        }
        if (!alive)
            co_return;
        if (released && !ctx_.ended && ctx_.channel->ready() && control_ &&
            generation == controlGeneration_ && ctx_.peer->dataChannel() == channel) {
            inputIssue_.reset();
            notify();
        }
    }
    if (ctx_.peer->dataChannel() != channel || ctx_.ended)
        co_return;
    // One denied permission check is enough to answer false, even while control_ is still on. With
    // an issue set, its wire fields are merged in so the viewer learns the cause.
    Json answer{{"type", "input.probe.result"},
                {"id", *id},
                {"available", control_ && permissionFailures_ == 0 && !inputIssue_}};
    if (inputIssue_)
        answer.update(wireDetails(*inputIssue_));
    ctx_.channel->send(answer);
}

void SessionControl::onProbeResult(const Json& message) {
    // If probe 7 was followed by probe 8, the answer to 7 is ignored. An answer is also ignored
    // when no probe is out.
    if (getInt(message, "id") != probeId_ || !probeSentAt_)
        return;
    probeSentAt_.reset();
    const bool stale = getBool(message, "available") != true;
    const std::optional<NativeInputIssue> issue = issueFromWire(message);
    if (stale == controlPathStale_ && issue == inputIssue_)
        return;
    controlPathStale_ = stale;
    // An answer without an issue clears the viewer's stored one, so a healthy probe also tells it
    // that the host has recovered.
    inputIssue_ = issue;
    notify();
}

// An input issue or an unavailable desktop is a known state of the host, not a broken path, and so
// does not count as recovering.
bool SessionControl::recoveringControl() const {
    if (ctx_.isHost || !ctx_.approved || !ctx_.connected || !control_ ||
        desktopAvailable_ == false || inputIssue_)
        return false;
    if (!ctx_.channel->ready())
        return true;
    return controlPathStale_;
}

// Returning true uses up the slot, so callers test their other conditions first. A slot taken at
// 10000 refuses 15999 and admits 16000.
bool SessionControl::takeControlRetry(qint64 nowMs) {
    if (controlRetryAt_ && nowMs - *controlRetryAt_ < kRetrySpacingMs)
        return false;
    controlRetryAt_ = nowMs;
    return true;
}

void SessionControl::retryControlRoute(qint64 nowMs) {
    if ((ctx_.recovery && ctx_.recovery->signallingLost()) || ctx_.signalling->peerAway)
        return;
    if (!takeControlRetry(nowMs))
        return;
    // A new offer from the host rebuilds the route; the server passes it only once it offered
    // to resume the session.
    if (ctx_.signalling->resumeToken())
        ctx_.signalling->signal(Json{{"type", "renegotiate"}});
}

// On a viewer this is one step of a cycle: with a check each 3000 ms, a probe sent at 0 is left
// alone at 3000 and given up at 6000. Then the path is marked stale, a new offer is requested and
// the channel is closed.
void SessionControl::checkControlPath(qint64 nowMs) {
    if (ctx_.over() || ctx_.preview || !ctx_.approved || !ctx_.connected)
        return;
    if (ctx_.isHost) {
        // A viewer that recovers its control path takes a new main channel; while the connection
        // stays up nothing else would bring one (an ICE restart moves the host's channel itself).
        const auto channel = ctx_.peer->dataChannel();
        if (ctx_.channel->peerControlRecovery() && channel &&
            channel->state() == RTCDataChannelState::Closed && takeControlRetry(nowMs))
            ctx_.channel->replaceData(channel);
        return;
    }
    if (!control_) {
        probeSentAt_.reset();
        controlPathStale_ = false;
        return;
    }
    if (!ctx_.channel->ready()) {
        retryControlRoute(nowMs);
        return;
    }
    if (!ctx_.channel->peerControlRecovery())
        return;
    if (!probeSentAt_) {
        probeSentAt_ = nowMs;
        ++probeId_;
        ctx_.channel->send(Json{{"type", "input.probe"}, {"id", probeId_}});
        return;
    }
    if (nowMs - *probeSentAt_ < kProbeWaitMs)
        return;
    // The wait restarts under the same id, so a late answer is still accepted and can clear the
    // stale mark.
    probeSentAt_ = nowMs;
    controlPathStale_ = true;
    notify();
    retryControlRoute(nowMs);
    // The host notices the closed channel and replaces it.
    if (const auto channel = ctx_.peer->dataChannel()) {
        // The channel is passed as a parameter, not captured: a coroutine keeps its parameters in
        // its frame, while captures would die with this temporary lambda at the first suspension.
        [](std::shared_ptr<RTCDataChannelNative> c) -> QCoro::Task<> {
            try {
                co_await c->close();
            } catch (...) {
            }
        }(channel);
    }
}

void SessionControl::retryControlPath(qint64 nowMs) {
    // The person asked for a retry: whatever probe is out, a fresh one says more.
    if (!ctx_.isHost && ctx_.channel->ready())
        probeSentAt_.reset();
    checkControlPath(nowMs);
}

// probeId_ is left to count on, so an answer to a probe from an earlier channel cannot match a
// later one.
void SessionControl::resetProbe() {
    probeSentAt_.reset();
    controlPathStale_ = false;
}

void SessionControl::sendFailed(const std::shared_ptr<RTCDataChannelNative>& channel) {
    if (ctx_.isHost || !control_ || ctx_.ended || !channel || ctx_.peer->dataChannel() != channel)
        return;
    const qint64 now = ctx_.uptimeMs();
    // With the host's recovery the failure is an unanswered probe: the path check closes the
    // channel once it stays so for the probe's wait. Without it only a new offer helps.
    if (ctx_.channel->peerControlRecovery()) {
        // A probe already out keeps its earlier time; otherwise repeated failed sends would keep
        // pushing the deadline away.
        if (!probeSentAt_)
            probeSentAt_ = now;
        return;
    }
    retryControlRoute(now);
}

}  // namespace kelvo::app
