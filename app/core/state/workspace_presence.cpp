// The workspace's side of the presence connection: what the socket needs to know, and when it
// connects and disconnects.
#include "app/core/state/workspace_presence.h"

#include "app/core/api/api.h"
#include "app/core/state/device_registration.h"
#include "app/core/state/presence_socket.h"
#include "toolkit/errors.h"
#include "toolkit/observable.h"

namespace kelvo::app {

// Feeds one PresenceSocket with live data from the workspace context and passes its events on to
// the given callback. The socket gets callbacks rather than values, so a new token, device id or
// server address is seen the next time it asks, and an absent value reaches it as an empty string.
// Opening, closing and resuming are forwarded to the socket, which is created here and owned until
// destruction.
WorkspacePresence::WorkspacePresence(WorkspaceContext& context,
                                     std::function<QCoro::Task<bool>(QString mac)> sendWakePacket,
                                     std::function<void(const QVariantMap&)> onEvent)
    : ctx_(context), sendWakePacket_(std::move(sendWakePacket)) {
    PresenceSocket::Environment env;
    env.token = [this]() { return ctx_.api().token().value_or(QString()); };
    env.deviceId = [this]() { return ctx_.registration->deviceId().value_or(QString()); };
    env.workspaceId = [this]() { return ctx_.api().workspaceId().value_or(QString()); };
    env.serverBase = [this]() { return ctx_.api().base(); };
    env.socketUri = [this]() { return ctx_.api().socketUri(); };
    // The transport check refuses by throwing, while the socket wants a yes or no: an ApiException
    // becomes false, and other exceptions pass through.
    env.transportAllowed = [this]() {
        try {
            ctx_.api().checkTransport();
            return true;
        } catch (const ApiException&) {
            return false;
        }
    };
    env.preferences = &ctx_.preferences();
    env.localMacAddress = [this]() { return ctx_.registration->localMacAddress(); };
    env.sendWakePacket = [this](QString mac) { return sendWakePacket_(std::move(mac)); };
    socket_ = std::make_unique<PresenceSocket>(ctx_.clock(), std::move(env));
    QObject::connect(socket_.get(), &PresenceSocket::presenceEvent, &ctx_.owner(),
                     [this, onEvent = std::move(onEvent)](const QVariantMap& message) {
                         if (!ctx_.disposing())
                             onEvent(message);
                     });
}

// Defined here because destroying the unique_ptr member needs PresenceSocket as a complete type.
WorkspacePresence::~WorkspacePresence() {
    socket_->dispose();
}

QCoro::Task<> WorkspacePresence::connect() {
    // Taken before the wait, so that a workspace torn down while the socket opens is noticed
    // before its registration is touched.
    const auto stamp = ctx_.stamp();
    co_await socket_->connectPresence();
    if (!stamp.current(Scope::Alive))
        co_return;
    // The socket read the wake settings afresh for its "auth" message.
    if (ctx_.registration->deviceId() && ctx_.api().token())
        ctx_.registration->takeWakeSettings(socket_->wakeEnabled(), socket_->wakeRelay());
}

void WorkspacePresence::disconnect() {
    socket_->disconnectPresence();
}

void WorkspacePresence::resume() {
    // Resuming during shutdown would bring back a connection that is being taken down.
    if (ctx_.disposing())
        return;
    socket_->resumePresence();
}

void WorkspacePresence::dispose() {
    socket_->dispose();
}

bool WorkspacePresence::isOpen() const {
    return socket_->isOpen();
}

}  // namespace kelvo::app
