#pragma once

#include <QObject>
#include <QWebSocket>
#include <memory>
#include <vector>

namespace kelvo::testserver {

// The WebSocket connections on "/ws". Connections are kept until the client closes them; the
// presence and signalling protocols are layered on top of this.
class SocketHub : public QObject {
    Q_OBJECT
public:
    explicit SocketHub(QObject* parent = nullptr);
    ~SocketHub() override;
    void adopt(std::unique_ptr<QWebSocket> socket);
    int connectionCount() const { return int(sockets_.size()); }

private:
    void forget(QWebSocket* socket);
    std::vector<std::unique_ptr<QWebSocket>> sockets_;
};

}  // namespace kelvo::testserver
