#pragma once

#include <QObject>
#include <QVariantMap>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace_context.h"

namespace kelvo::app {

class PresenceSocket;

// The workspace's side of the presence connection: what the socket needs to know (token,
// device, workspace, wake abilities), and when it connects and disconnects. The socket itself
// keeps its protocol, timers, reconnection and wake relay.
class WorkspacePresence {
public:
    WorkspacePresence(WorkspaceContext& context,
                      std::function<QCoro::Task<bool>(QString mac)> sendWakePacket,
                      std::function<void(const QVariantMap&)> onEvent);
    ~WorkspacePresence();

    // (Re)opens the socket, then takes the wake settings it read for its "auth" message.
    QCoro::Task<> connect();
    void disconnect();
    void resume();
    void dispose();
    bool isOpen() const;
    PresenceSocket& socket() const { return *socket_; }

private:
    WorkspaceContext& ctx_;
    std::function<QCoro::Task<bool>(QString)> sendWakePacket_;
    std::unique_ptr<PresenceSocket> socket_;
};

}  // namespace kelvo::app
