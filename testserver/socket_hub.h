#pragma once

#include <QHash>
#include <QObject>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/json.h"

namespace kelvo::testserver {

struct ServerState;

// The WebSocket connections on "/ws". A connection whose first frame is a presence "auth"
// (a bearer token and a device id) becomes that device's presence: the device is online while
// it stays open. A bad token or a device that is not the user's is closed with 1008. Other
// first frames (signalling) are left to the protocols layered on top.
class SocketHub : public QObject {
    Q_OBJECT
public:
    // The longest message a client may send (a presence frame is far shorter); a longer one
    // closes the socket with 1009 before more than this is held.
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;

    explicit SocketHub(ServerState& state, QObject* parent = nullptr);
    ~SocketHub() override;
    void adopt(std::unique_ptr<QWebSocket> socket);
    int connectionCount() const { return int(sockets_.size()); }

    struct Presence {
        QString deviceId;
        QString accountId;
        QString workspaceId;  // the home workspace when the auth named none
        bool relay = false;
        QWebSocket* socket = nullptr;
    };
    bool online(const QString& deviceId) const;
    // An online device of the workspace, other than except, that relays wake requests.
    std::optional<Presence> relayFor(const QString& workspaceId, const QString& except) const;
    // Sends a "wake" order to the relay; done is called once with "sent", or never when the
    // relay goes away first.
    void sendWake(const QString& relayDeviceId, const QString& mac, const QString& requestId,
                  std::function<void(bool sent)> done);
    // What tests read back: presence authentications and the last auth frame of a device.
    int authentications(const QString& deviceId) const { return authCounts_.value(deviceId); }
    Json lastAuth(const QString& deviceId) const { return lastAuth_.value(deviceId); }
    // Sends a frame to the device's presence socket; false when it is not online.
    bool sendTo(const QString& deviceId, const Json& frame);
    // Drops the device's socket without a close frame, as a broken network would.
    bool drop(const QString& deviceId);

private:
    void onText(QWebSocket* socket, const QString& text);
    void authenticate(QWebSocket* socket, const Json& frame);
    void forget(QWebSocket* socket);

    ServerState& state_;
    std::vector<std::unique_ptr<QWebSocket>> sockets_;
    QHash<QWebSocket*, Presence> presences_;
    QHash<QString, std::function<void(bool)>> pendingWakes_;  // by request id
    QHash<QString, int> authCounts_;
    QHash<QString, Json> lastAuth_;
};

}  // namespace kelvo::testserver
