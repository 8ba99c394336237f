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
    // not come up.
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

}  // namespace kelvo::test
