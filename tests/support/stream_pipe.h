#pragma once

#include <QHostAddress>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace kelvo::test {

// Joins two connected byte streams: what one reads the other writes, and when either closes
// both go. Deletes itself (and both streams) afterwards.
void joinStreams(QIODevice* a, QIODevice* b);

// Carries the test server's TCP port across network namespaces: a Unix socket in the file
// system (which every namespace sees) that forwards each connection to 127.0.0.1:port.
class UnixToTcpRelay : public QObject {
public:
    UnixToTcpRelay(const QString& path, quint16 port, QObject* parent = nullptr);
    bool listening() const { return server_.isListening(); }
    const QString& path() const { return path_; }

private:
    QLocalServer server_;
    QString path_;
    quint16 port_;
};

// Inside a namespace: a loopback TCP port that forwards each connection to the Unix socket, so a
// client there reaches the server at http://127.0.0.1:<port>, which it may talk to in clear.
class TcpToUnixRelay : public QObject {
public:
    explicit TcpToUnixRelay(const QString& path, QObject* parent = nullptr);
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    QString path_;
};

}  // namespace kelvo::test
