#include "app/session/session_control.h"

#include "app/core/native/native_host.h"
#include "app/session/session_context.h"
#include "app/session/signalling_socket.h"

namespace kelvo::app {

using namespace session_text;

SessionControl::SessionControl(SessionContext& ctx) : ctx_(ctx) {}
SessionControl::~SessionControl() = default;

Future<void> SessionControl::setControl(bool enabled) {
    if (!enabled)
        ++controlOffCount_;
    return change(enabled);
}

Future<void> SessionControl::change(bool enabled) {
    if (!ctx_.isHost || ctx_.terminal()) {
        Promise<void> done;
        done.resolve();
        return done.future();
    }
    const int generation = ++controlGeneration_;
    controlWanted_ = enabled;
    return queue_.enqueue(
        [this, generation, enabled]() { return applyChange(generation, enabled); });
}

QCoro::Task<> SessionControl::applyChange(int generation, bool enabled) {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (generation != controlGeneration_)
        co_return;
    if (enabled) {
        if (ctx_.unattended && !ctx_.unattendedControl)
            throw Refusal(kViewOnlyGrant);
        if (!ctx_.unattended && (!ctx_.verification || !ctx_.verification->confirmed()))
            throw Refusal(kCompareCodeFirst);
        if (!ctx_.connected && ctx_.status != kReconnecting)
            throw Refusal(kConnectFirst);
        const QVariantMap permissions = co_await NativeHost::permissions();
        if (!alive)
            co_return;
        if (permissions.value(QStringLiteral("input")) != QVariant(true)) {
            const QVariant reason = permissions.value(QStringLiteral("reason"));
            throw Refusal(reason.typeId() == QMetaType::QString ? reason.toString()
                                                                : kEnableAccessibility);
        }
    }
    if (generation != controlGeneration_ || ctx_.ended)
        co_return;
    co_await NativeHost::authorize(enabled);
    if (!alive)
        co_return;
    if (generation == controlGeneration_ && !ctx_.ended) {
        setControlValue(enabled);
        if (enabled)
            inputIssue_.reset();
        ctx_.signalling->signal(Json{{"type", "control"}, {"enabled", enabled}});
        if (!enabled)
            co_await NativeHost::release();
        if (!alive)
            co_return;
        if (ctx_.notify)
            ctx_.notify();
        co_return;
    }
    // Superseded while the host was asked: a later switch-off wins.
    if (!controlWanted_)
        co_await NativeHost::release();
}

void SessionControl::onSignal(const Json& message) {
    if (ctx_.preview)
        return;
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
    controlRequestPending_ = false;
}

void SessionControl::sessionEnded() {
    ++controlGeneration_;
    controlWanted_ = false;
    setControlValue(false);
}

}  // namespace kelvo::app
