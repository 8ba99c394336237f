/*
 * Accepts connections, collects each one's bytes until one request is complete, records it and
 * then replies as scripted. onReadable() does this work: a queued answer goes first, otherwise the
 * current mode decides. In head-only mode the socket is parked in waiting_ until sendRest()
 * finishes it.
 */
#include "tests/support/raw_http_server.h"

namespace kelvo::test {

RawHttpServer::RawHttpServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, [this]() {
        // One signal may stand for several pending connections, so the loop drains them all.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            ++connections_;
            socket->setParent(this);
            socket->setProperty("buffer", QByteArray());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadable(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool RawHttpServer::listen(const QHostAddress& address) {
    // Port 0 lets the system pick a free port, which port() then reports.
    return server_.listen(address, 0);
}

QString RawHttpServer::baseUrl() const {
    const QHostAddress a = server_.serverAddress();
    const QString host = a.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(a.toString())
                             : a.toString();
    return QStringLiteral("http://%1:%2").arg(host).arg(port());
}

void RawHttpServer::onReadable(QTcpSocket* socket) {
    // A request can arrive in pieces, so the bytes so far are kept on the socket and searched
    // again each time.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    // Once a request is recorded, "seen" makes later bytes on the same connection go unanswered.
    if (headEnd < 0 || socket->property("seen").toBool())
        return;
    // Without a Content-Length header the length stays 0 and the request ends at the blank line.
    qsizetype length = 0;
    for (const QByteArray& line : buffer.left(headEnd).split('\n')) {
        const QByteArray l = line.trimmed().toLower();
        if (l.startsWith("content-length:"))
            length = l.mid(15).trimmed().toLongLong();
    }
    // With the head ending at 60 and a length of 5, 69 bytes are needed: 60, the 4 of the blank
    // line, and 5.
    if (buffer.size() < headEnd + 4 + length)
        return;
    socket->setProperty("seen", true);
    requests_.append(buffer.left(headEnd + 4 + length));
    if (!queue_.isEmpty()) {
        socket->write(queue_.takeFirst());
        socket->flush();
        // Qt closes only after pending bytes are written, so the answer is not cut short.
        socket->disconnectFromHost();
        return;
    }
    switch (mode_) {
        case Mode::Answer:
            socket->write(answer_);
            socket->flush();
            socket->disconnectFromHost();
            break;
        case Mode::Silent:
            break;
        case Mode::HeadOnly:
            socket->write(answer_);
            socket->flush();
            waiting_.append(socket);
            break;
    }
}

QByteArray RawHttpServer::json(int status, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) +
           " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void RawHttpServer::sendRest() {
    for (const QPointer<QTcpSocket>& s : waiting_) {
        // The QPointer turns null when a client left early and its socket was deleted.
        if (!s)
            continue;
        s->write(rest_);
        s->flush();
        s->disconnectFromHost();
    }
    waiting_.clear();
}

}  // namespace kelvo::test
