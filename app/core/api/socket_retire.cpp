/*
 * Takes over a WebSocket, cuts its signal connections, then closes it and defers its deletion.
 */
#include "app/core/api/socket_retire.h"

namespace kelvo::app {

void retireSocket(std::unique_ptr<QWebSocket> socket, QObject* keeper) {
    QWebSocket* s = socket.release();
    QObject::disconnect(s, nullptr, keeper, nullptr);
    s->disconnect(s);
    s->setParent(keeper);
    if (s->state() != QAbstractSocket::ConnectedState) {
        s->abort();
        s->deleteLater();
        return;
    }
    // Made after the cuts above, which would remove it, and before close().
    QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
    s->close();
}

}  // namespace kelvo::app
