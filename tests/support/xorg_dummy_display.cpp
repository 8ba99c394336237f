#include "tests/support/xorg_dummy_display.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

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
    const QString displayFile = dir_.filePath(QStringLiteral("display"));
    // The server picks a free display and writes its number to descriptor 3; QProcess passes
    // only the standard descriptors, so a shell opens that one on a file.
    server_.setProgram(QStringLiteral("/bin/sh"));
    server_.setArguments({QStringLiteral("-c"),
                          QStringLiteral("exec Xorg -displayfd 3 -noreset -nolisten tcp -config "
                                         "\"$1\" -configdir \"$2\" -logfile \"$3\" -novtswitch "
                                         "-sharevts 3>\"$4\""),
                          QStringLiteral("xorg"), config.fileName(),
                          dir_.filePath(QStringLiteral("conf.d")),
                          dir_.filePath(QStringLiteral("xorg.log")), displayFile});
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.start();
    if (!server_.waitForStarted(5000)) {
        error_ = QStringLiteral("Xorg did not start: ") + server_.errorString();
        return false;
    }
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && server_.state() == QProcess::Running) {
        QFile f(displayFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray n = f.readAll().trimmed();
            if (!n.isEmpty()) {
                name_ = ':' + n;
                break;
            }
        }
        QThread::msleep(50);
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
