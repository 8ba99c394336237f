// The workspace's side of the presence connection: what the socket needs to know, and when it
// connects and disconnects.
#include "app/core/api/api.h"
#include "app/core/state/presence_socket.h"
#include "app/core/state/workspace.h"
#include "toolkit/errors.h"

namespace kelvo::app {

void Workspace::buildPresence() {
    PresenceSocket::Environment env;
    env.token = [this]() { return api_->token().value_or(QString()); };
    env.deviceId = [this]() { return deviceId_.value_or(QString()); };
    env.workspaceId = [this]() { return api_->workspaceId().value_or(QString()); };
    env.serverBase = [this]() { return api_->base(); };
    env.socketUri = [this]() { return api_->socketUri(); };
    env.transportAllowed = [this]() {
        try {
            api_->checkTransport();
            return true;
        } catch (const ApiException&) {
            return false;
        }
    };
    env.preferences = preferences_.get();
    env.localMacAddress = [this]() { return localMacAddress_(); };
    env.sendWakePacket = [this](QString mac) { return sendWakePacket_(std::move(mac)); };
    presence_ = std::make_unique<PresenceSocket>(*clock_, std::move(env));
    QObject::connect(presence_.get(), &PresenceSocket::presenceEvent, this,
                     [this](const QVariantMap& message) {
                         if (!disposing_)
                             emit presenceEvents(message);
                     });
}

QCoro::Task<> Workspace::connectPresence() {
    const LifetimeToken alive = lifetime_.token();
    co_await presence_->connectPresence();
    if (!alive || disposing_)
        co_return;
    // The socket read the wake settings afresh for its "auth" message.
    if (deviceId_ && api_->token()) {
        wakeEnabled_ = presence_->wakeEnabled();
        wakeRelay_ = presence_->wakeRelay();
    }
}

void Workspace::disconnectPresence() {
    presence_->disconnectPresence();
}

void Workspace::resumePresence() {
    if (disposing_)
        return;
    presence_->resumePresence();
}

bool Workspace::presenceOpen() const {
    return presence_->isOpen();
}

}  // namespace kelvo::app
