#pragma once

#include <QByteArray>
#include <QProcess>
#include <QSize>
#include <QString>

namespace kelvo::test {

// A private Xvfb for one process under test: its own screen, so windows of several processes
// never meet and no test needs the suite's shared X screen. Stopped by its pid when it goes.
class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts the server with one screen of `size` at 24 bits; false (with `error()`) when it did
    // not come up, or when this process is in a network namespace other than the machine's (see
    // networkNamespaceRefusal) or was started inside one by runInNetworkNamespace.
    bool start(QSize size = QSize(1920, 1080), int timeoutMs = 15000);
    // ":N" of the running server.
    QByteArray displayName() const { return name_; }
    QSize size() const { return size_; }
    QString error() const { return error_; }

private:
    QProcess server_;
    QByteArray name_;
    QSize size_;
    QString error_;
};

// Why an X server must not be started from a process whose network namespace is `self` when the
// machine's is `machine`, or empty when they are the same. Inside another namespace the server
// cannot see the abstract sockets of the machine's X servers, takes their display numbers as free
// and unlinks their socket files in /tmp/.X11-unix. When `machine` cannot be read (no rights over
// process 1) nothing is known, and nothing is refused.
QString networkNamespaceRefusal(const QString& self = QStringLiteral("/proc/self/ns/net"),
                                const QString& machine = QStringLiteral("/proc/1/ns/net"));

}  // namespace kelvo::test
