/*
 * Joins pairs of sockets into one stream and builds two relays on that, one from a Unix socket to
 * a loopback TCP port and one the other way. A relay accepts a connection, opens its counterpart
 * and joins the two once the counterpart is connected. Everything runs on signals, so the thread's
 * event loop must be turning for bytes to move.
 */
#include "tests/support/stream_pipe.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTcpSocket>

namespace kelvo::test {
namespace {

void closeDevice(QIODevice* d) {
    if (auto* tcp = qobject_cast<QAbstractSocket*>(d))
        tcp->disconnectFromHost();
    else if (auto* local = qobject_cast<QLocalSocket*>(d))
        local->disconnectFromServer();
}

void forward(QIODevice* from, QIODevice* to) {
    QObject::connect(from, &QIODevice::readyRead, to, [from, to]() { to->write(from->readAll()); });
}

}  // namespace

void joinStreams(QIODevice* a, QIODevice* b) {
    forward(a, b);
    forward(b, a);
    // Bytes that arrived before the join.
    if (a->bytesAvailable())
        b->write(a->readAll());
    if (b->bytesAvailable())
        a->write(b->readAll());
    // Closing one side can make the other report its own disconnect, so this may run twice; the
    // guarded pointers turn null once a stream is deleted.
    auto finish = [pa = QPointer<QIODevice>(a), pb = QPointer<QIODevice>(b)]() {
        for (QIODevice* d : {pa.data(), pb.data()}) {
            if (!d)
                continue;
            closeDevice(d);
            d->deleteLater();
        }
    };
    for (QIODevice* d : {a, b}) {
        if (auto* tcp = qobject_cast<QAbstractSocket*>(d))
            QObject::connect(tcp, &QAbstractSocket::disconnected, tcp, finish);
        else if (auto* local = qobject_cast<QLocalSocket*>(d))
            QObject::connect(local, &QLocalSocket::disconnected, local, finish);
    }
}

UnixToTcpRelay::UnixToTcpRelay(const QString& path, quint16 port, QObject* parent)
    : QObject(parent), path_(path), port_(port) {
    // A socket file left by an earlier run would make listen() fail.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::WorldAccessOption);
    server_.listen(path);
    connect(&server_, &QLocalServer::newConnection, this, [this]() {
        while (QLocalSocket* in = server_.nextPendingConnection()) {
            auto* out = new QTcpSocket(this);
            in->setParent(this);
            connect(out, &QTcpSocket::connected, out, [in, out]() { joinStreams(in, out); });
            // When the TCP side fails, the accepted socket goes too, so the client sees a closed
            // connection and does not wait for nothing.
            connect(out, &QTcpSocket::errorOccurred, out, [in, out]() {
                in->deleteLater();
                out->deleteLater();
            });
            out->connectToHost(QHostAddress::LocalHost, port_);
        }
    });
}

TcpToUnixRelay::TcpToUnixRelay(const QString& path, QObject* parent)
    : QObject(parent), path_(path) {
    // Port 0 lets the system choose a free one, which port() reports.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket* in = server_.nextPendingConnection()) {
            auto* out = new QLocalSocket(this);
            in->setParent(this);
            connect(out, &QLocalSocket::connected, out, [in, out]() { joinStreams(in, out); });
            connect(out, &QLocalSocket::errorOccurred, out, [in, out]() {
                in->deleteLater();
                out->deleteLater();
            });
            out->connectToServer(path_);
        }
    });
}

}  // namespace kelvo::test
