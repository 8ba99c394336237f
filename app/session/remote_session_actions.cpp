// The session's thin forwards to its session actions and modifier holds, and their wiring into
// the main channel.
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_sharing.h"
#include "app/session_services/session_actions.h"
#include "app/session_services/session_modifier_holds.h"

namespace kelvo::app {

// Builds the session actions and the modifier holds and plugs them into the main channel and the
// sharing, which must exist by then. Incoming frames reach them by message type, and outgoing
// input passes through both to be tagged. The shared context gets plain pointers; this object
// keeps ownership. The forwards below use both parts without a null check, so they may run only
// after this wiring.
void RemoteSession::wireActions() {
    actions_ = std::make_unique<SessionInteractions>(ctx_);
    holds_ = std::make_unique<SessionModifierHolds>(ctx_);
    ctx_.actions = actions_.get();
    ctx_.holds = holds_.get();
    channel_->registerHandler(QStringLiteral("session.action"), [this](Json m) {
        return actions_->receive(std::move(m));
    });
    channel_->registerHandler(QStringLiteral("input.hold"),
                              [this](Json m) { return holds_->receive(std::move(m)); });
    // The result is handled synchronously, but a handler has to return a task, hence the empty
    // coroutine. It captures nothing, so it cannot refer to the temporary lambda that made it.
    channel_->registerHandler(QStringLiteral("input.hold.result"), [this](Json m) {
        holds_->receiveResult(m);
        return []() -> QCoro::Task<> { co_return; }();
    });
    channel_->readyChanged = [this](bool ready) { actions_->connection(ready); };
    // An unsupported hold leaves its key unset here instead of writing false. The actions' keys
    // are merged last and win if a name repeats.
    channel_->addInputCapabilities = [this](Json& message) {
        if (holds_->hostSupported())
            message["hostModifierHold"] = true;
        const Json keys = actions_->capabilities();
        for (auto it = keys.begin(); it != keys.end(); ++it)
            message[it.key()] = it.value();
    };
    // A new share or display layout ends the epoch; the host's capabilities are loaded anew.
    auto layoutBefore = sharing_->onLayoutChanged;
    // Replaces the callback but runs the earlier one first, so whoever set it still hears of
    // layout changes.
    sharing_->onLayoutChanged = [this, layoutBefore] {
        if (layoutBefore)
            layoutBefore();
        actions_->invalidate();
        actions_->refreshNativeCapabilities();
    };
    channel_->inputCapabilitiesPending = [this]() { return actions_->announcementPending(); };
    // Hold tags first, then the focus tags.
    channel_->tagInput = [this](Json message) {
        return actions_->outgoingInput(holds_->bindInput(std::move(message)));
    };
}

bool RemoteSession::peerEditableFocus() const {
    // A capability the host has not announced reads as false, because a missing key yields an
    // empty value.
    return actions_->hostCapabilities().value(QStringLiteral("editableFocus")).toBool();
}

bool RemoteSession::peerScrollTarget() const {
    return actions_->hostCapabilities().value(QStringLiteral("scrollTarget")).toBool();
}

bool RemoteSession::peerHorizontalScroll() const {
    return actions_->hostCapabilities().value(QStringLiteral("horizontalScroll")).toBool();
}

QCoro::Task<std::optional<QVariantMap>> RemoteSession::requestEditableFocus() {
    // QCoro tasks start eagerly, so the request is made during the call, before the caller awaits
    // the answer.
    Future<std::optional<QVariantMap>> answer = actions_->requestFocus();
    std::optional<QVariantMap> result = co_await answer;
    co_return result;
}

QCoro::Task<> RemoteSession::refreshSessionCapabilities() {
    co_await actions_->refresh();
}

bool RemoteSession::canHoldHostModifiers() const {
    return holds_->viewerSupported();
}

bool RemoteSession::hasHostModifierHolds() const {
    return holds_->anyRequested();
}

bool RemoteSession::isHostModifierHeld(const QString& code) const {
    return holds_->isRequested(code);
}

void RemoteSession::toggleHostModifier(const QString& code) {
    holds_->toggle(code);
}

void RemoteSession::releaseHostModifiers() {
    holds_->clearViewer(true);
}

int RemoteSession::inputResetCount() const {
    return holds_->inputResetCount();
}

}  // namespace kelvo::app
