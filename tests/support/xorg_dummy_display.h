#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kelvo::test {

// A private X server with the dummy video driver: many RandR outputs, of which the test switches
// on, places and switches off the ones it needs (switching one off is unplugging a monitor).
// The server is ours: stopped by its pid when the fixture goes.
class XorgDummyDisplay {
public:
    XorgDummyDisplay() = default;
    ~XorgDummyDisplay();
    XorgDummyDisplay(const XorgDummyDisplay&) = delete;
    XorgDummyDisplay& operator=(const XorgDummyDisplay&) = delete;

    // Starts the server; false (with `error()` telling why) when it did not come up.
    bool start();
    // ":N" of the running server.
    QByteArray displayName() const { return name_; }
    QString error() const { return error_; }
    // Runs xrandr on this server with the given arguments; true when it succeeded.
    bool xrandr(const QStringList& arguments);
    // Two monitors side by side: "DUMMY0" at 1920x1080 (primary), "DUMMY1" at 1024x768 on its
    // right; false (with `error()`) when xrandr refused a step.
    bool useTwoOutputs();

private:
    QTemporaryDir dir_;
    QProcess server_;
    QByteArray name_;
    QString error_;
};

}  // namespace kelvo::test
