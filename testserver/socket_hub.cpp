#include "testserver/socket_hub.h"

#include <QTimer>

namespace kelvo::testserver {

SocketHub::SocketHub(QObject* parent) : QObject(parent) {}
SocketHub::~SocketHub() = default;

void SocketHub::adopt(std::unique_ptr<QWebSocket> socket) {
    QWebSocket* s = socket.get();
    connect(s, &QWebSocket::disconnected, this, [this, s]() {
        // Not inside the socket's own signal: let it finish first.
        QTimer::singleShot(0, this, [this, s]() { forget(s); });
    });
    sockets_.push_back(std::move(socket));
}

void SocketHub::forget(QWebSocket* socket) {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (it->get() == socket) {
            sockets_.erase(it);
            return;
        }
    }
}

}  // namespace kelvo::testserver
