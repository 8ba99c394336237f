/*
 * Runs a pulseaudio child process from a generated script and points this process's PULSE_SERVER
 * at the child's socket. start() writes the script, launches the child, swaps the variable and
 * then polls with pactl() until the server replies. stop() ends the child and puts the variable
 * back; the destructor and the failures after the swap go through it.
 */
#include "tests/support/pulse_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

namespace kelvo::test {

// Stopping in the body ends the server while dir_ still exists, since members are destroyed only
// afterwards.
PulseServer::~PulseServer() {
    stop();
}

bool PulseServer::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty();
}

bool PulseServer::start() {
    if (!available()) {
        error_ = QStringLiteral("pulseaudio is not installed");
        return false;
    }
    // QTemporaryDir makes its folder on construction, so a failure to make it first shows here.
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    const QString runtime = dir_.filePath(QStringLiteral("runtime"));
    const QString home = dir_.filePath(QStringLiteral("home"));
    QDir().mkpath(runtime);
    QDir().mkpath(home);
    // Anonymous access is safe here: the socket sits in a folder only this user can enter.
    const QString script =
        QStringLiteral(
            "load-module module-native-protocol-unix socket=%1 "
            "auth-anonymous=1\n"
            "load-module module-null-sink sink_name=%2\n"
            "load-module module-null-sink sink_name=%3\n"
            "load-module module-null-sink sink_name=%4\n"
            "set-default-sink %2\n"
            "set-default-source %4.monitor\n")
            .arg(socketPath(), QLatin1String(kOut), QLatin1String(kAlt), QLatin1String(kMic));
    QFile scriptFile(dir_.filePath(QStringLiteral("server.pa")));
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(script.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write the server script");
        return false;
    }
    // Closing flushes QFile's buffer, so the child finds the whole script on disk when it opens
    // it.
    scriptFile.close();

    // The child alone gets its own runtime and home, so it finds no other server's files and
    // leaves none of its own outside the temporary folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime + QStringLiteral("/pulse"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), home + QStringLiteral("/state"));
    // The inherited environment may name another server or a session bus; both are dropped for the
    // child.
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    server_.setProcessEnvironment(env);
    server_.setProgram(QStringLiteral("pulseaudio"));
    // As root PulseAudio only warns that a per-user server is not meant for root; --system=no
    // keeps it a private per-user instance in the folders above.
    server_.setArguments(
        {QStringLiteral("-n"), QStringLiteral("--system=no"), QStringLiteral("--daemonize=no"),
         QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
         QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
         QStringLiteral("--high-priority=no"), QStringLiteral("--log-target=stderr"),
         QStringLiteral("--log-level=error"), QStringLiteral("-F"), scriptFile.fileName()});
    // The server logs to stderr; merging puts that text on the channel readAll() takes the error
    // texts from.
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.start();
    // This only proves that the program was launched, not that it listens yet. PULSE_SERVER is
    // still untouched, so returning here leaves nothing to restore.
    if (!server_.waitForStarted(5000)) {
        error_ = QStringLiteral("pulseaudio did not start: ") + server_.errorString();
        return false;
    }
    const QByteArray address = "unix:" + QFile::encodeName(socketPath());
    // qgetenv() gives an empty array both for an unset and for an empty variable, so the flag
    // keeps the two apart for stop().
    had_pulse_server_ = qEnvironmentVariableIsSet("PULSE_SERVER");
    previous_pulse_server_ = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", address);
    // From here on a failing path must call stop(), or this process would keep the address of a
    // dead server.
    env_set_ = true;
    // Up once its socket answers.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (server_.state() != QProcess::Running) {
            error_ = QStringLiteral("pulseaudio exited: ") +
                     QString::fromLocal8Bit(server_.readAll()).trimmed();
            stop();
            return false;
        }
        // The file check spares a pactl process while there is no socket. The file alone does not
        // prove that the server replies, so a full "info" exchange has to succeed too.
        if (QFile::exists(socketPath()) && pactl({QStringLiteral("info")}))
            return true;
        QThread::msleep(50);
    }
    error_ = QStringLiteral("pulseaudio did not open its socket: ") +
             QString::fromLocal8Bit(server_.readAll()).trimmed();
    stop();
    return false;
}

void PulseServer::stop() {
    // Only the process part depends on this state: when the child has already gone, the variable
    // below is still restored.
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        // A polite end gets 5 seconds, then the child is killed and waited for up to 2 more, so
        // this blocks for about 7 seconds at worst.
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished(2000);
        }
    }
    if (env_set_) {
        if (had_pulse_server_)
            qputenv("PULSE_SERVER", previous_pulse_server_);
        else
            qunsetenv("PULSE_SERVER");
        // Clearing the flag makes a repeated call harmless: the destructor after a failed start()
        // does not overwrite a value set since.
        env_set_ = false;
    }
}

bool PulseServer::pactl(const QStringList& arguments, QString* output) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The address is given to the child directly, so the call reaches this server whatever
    // PULSE_SERVER holds in this process.
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socketPath());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("pactl"), arguments);
    if (!p.waitForStarted(5000))
        return false;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    // Output is filled for a non-zero exit as well, so a caller can read pactl's complaint; after
    // a failed start or a timeout it is left as it was.
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace kelvo::test
