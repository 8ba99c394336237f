#include "tests/support/xorg_dummy_display.h"

#include <QDeadlineTimer>
#include <QFile>

namespace kelvo::test {

namespace {

constexpr const char* kConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 192000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
  EndSubSection
EndSection
)";

// The lock file an X server writes for its display holds its pid: only a display whose lock
// names our server is ours (the socket alone may be another server's that won the number).
bool lockNames(const QString& lockPath, qint64 pid) {
    QFile lock(lockPath);
    if (pid <= 0 || !lock.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 holder = lock.read(64).trimmed().toLongLong(&ok);
    return ok && holder == pid;
}

}  // namespace

XorgDummyDisplay::~XorgDummyDisplay() {
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished(2000);
        }
    }
}

bool XorgDummyDisplay::start() {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    QFile config(dir_.filePath(QStringLiteral("xorg.conf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(kConfig) < 0) {
        error_ = QStringLiteral("cannot write the server configuration");
        return false;
    }
    config.close();
    // The display number is chosen here, not with -displayfd: inside a network namespace the
    // abstract sockets of the machine's servers are invisible, so -displayfd would take the
    // number of a running server and unlink that server's socket file. A number is free when
    // neither its socket file nor its lock file exists; a lost race only moves to the next.
    for (int n = 40; n < 140 && name_.isEmpty(); ++n) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
        const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(n);
        if (QFile::exists(socket) || QFile::exists(lock))
            continue;
        server_.setProgram(QStringLiteral("Xorg"));
        server_.setArguments({QStringLiteral(":%1").arg(n), QStringLiteral("-noreset"),
                              QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                              QStringLiteral("-config"), config.fileName(),
                              QStringLiteral("-configdir"), dir_.filePath(QStringLiteral("conf.d")),
                              QStringLiteral("-logfile"), dir_.filePath(QStringLiteral("xorg.log")),
                              QStringLiteral("-novtswitch"), QStringLiteral("-sharevts")});
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start();
        if (!server_.waitForStarted(5000)) {
            error_ = QStringLiteral("Xorg did not start: ") + server_.errorString();
            return false;
        }
        const qint64 pid = server_.processId();
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            if (QFile::exists(socket) && lockNames(lock, pid)) {
                name_ = ':' + QByteArray::number(n);
                break;
            }
            // Waiting on the process itself notices at once a server that lost the number to
            // another and exited: the loop then moves on to the next number.
            if (server_.waitForFinished(50) || server_.state() == QProcess::NotRunning)
                break;
        }
        if (name_.isEmpty() && server_.state() == QProcess::Running) {
            server_.kill();
            server_.waitForFinished(2000);
            break;
        }
    }
    if (name_.isEmpty()) {
        QFile log(dir_.filePath(QStringLiteral("xorg.log")));
        log.open(QIODevice::ReadOnly);
        error_ = QStringLiteral("Xorg gave no display: ") +
                 QString::fromLocal8Bit(server_.readAll()) +
                 QString::fromLocal8Bit(log.readAll().right(2000));
        return false;
    }
    return true;
}

bool XorgDummyDisplay::useTwoOutputs() {
    return xrandr({QStringLiteral("--output"), QStringLiteral("DUMMY0"), QStringLiteral("--mode"),
                   QStringLiteral("1920x1080"), QStringLiteral("--primary")}) &&
           xrandr({QStringLiteral("--addmode"), QStringLiteral("DUMMY1"),
                   QStringLiteral("1024x768")}) &&
           xrandr({QStringLiteral("--output"), QStringLiteral("DUMMY1"), QStringLiteral("--mode"),
                   QStringLiteral("1024x768"), QStringLiteral("--right-of"),
                   QStringLiteral("DUMMY0")});
}

bool XorgDummyDisplay::xrandr(const QStringList& arguments) {
    QProcess p;
    p.setProgram(QStringLiteral("xrandr"));
    p.setArguments(QStringList{QStringLiteral("-display"), QString::fromLatin1(name_)} + arguments);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("xrandr ") + arguments.join(' ') + QStringLiteral(": ") +
                 QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

}  // namespace kelvo::test
