#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kelvo::test {

// A private PulseAudio server for one test: its runtime, state and socket live in a temporary
// folder (mode 0700, so only this user reaches the socket), it loads nothing but the native
// protocol on that socket and three null sinks, and it never touches the machine's own sound
// server or devices. While the fixture lives this process's PULSE_SERVER names its socket; the
// previous value comes back when it goes, and the server is stopped by its pid.
//
// Sinks: "kelvo_test_out" (the default sink), "kelvo_test_alt", and "kelvo_test_mic", whose
// monitor is the default source: a tone played into kelvo_test_mic is what a microphone opened
// on the default source hears.
class PulseServer {
public:
    static constexpr const char* kOut = "kelvo_test_out";
    static constexpr const char* kAlt = "kelvo_test_alt";
    static constexpr const char* kMic = "kelvo_test_mic";

    PulseServer() = default;
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // True when the pulseaudio program is installed.
    static bool available();
    // Starts the server and waits (bounded) until it answers on its socket; false, with error()
    // telling why, when it did not come up.
    bool start();
    void stop();
    bool isRunning() const { return server_.state() == QProcess::Running; }
    QString socketPath() const { return dir_.filePath(QStringLiteral("native")); }
    QString error() const { return error_; }
    // Runs pactl against this server; true when it exited 0.
    bool pactl(const QStringList& arguments, QString* output = nullptr) const;

private:
    QTemporaryDir dir_;
    QProcess server_;
    QString error_;
    bool had_pulse_server_ = false;
    QByteArray previous_pulse_server_;
    bool env_set_ = false;
};

}  // namespace kelvo::test
