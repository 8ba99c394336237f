#include "tests/support/xvfb_display.h"

#include <QDeadlineTimer>
#include <QFile>

#include <sys/stat.h>

#include "tests/support/network_namespace.h"

namespace kelvo::test {

XvfbDisplay::~XvfbDisplay() {
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished(2000);
        }
    }
}

namespace {

QString foreignNamespaceText() {
    return QStringLiteral(
        "Xvfb not started: this process is in a network namespace other than the machine's, where "
        "the server would not see the other X servers, would take their display numbers and "
        "remove their socket files; start the display outside the namespace and let the clients "
        "inside connect through its socket file");
}

}  // namespace

QString networkNamespaceRefusal(const QString& self, const QString& machine) {
    struct stat machineNs {};
    if (::stat(QFile::encodeName(machine).constData(), &machineNs) != 0)
        return QString();
    struct stat selfNs {};
    if (::stat(QFile::encodeName(self).constData(), &selfNs) != 0)
        return QStringLiteral("Xvfb not started: the network namespace %1 cannot be read")
            .arg(self);
    if (selfNs.st_dev == machineNs.st_dev && selfNs.st_ino == machineNs.st_ino)
        return QString();
    return foreignNamespaceText();
}

bool XvfbDisplay::start(QSize size, int timeoutMs) {
    size_ = size;
    error_ = networkNamespaceRefusal();
    // A process that runInNetworkNamespace started inside is known to be in another namespace
    // even where process 1's cannot be read.
    if (error_.isEmpty() && !currentNetworkNamespace().isEmpty())
        error_ = foreignNamespaceText();
    if (!error_.isEmpty())
        return false;
    // The server picks a free number itself and writes it to its standard output (descriptor 1
    // as -displayfd). It runs in this process's network namespace, where it sees every other
    // server's sockets; clients in other namespaces reach it through its socket file.
    server_.setProgram(QStringLiteral("Xvfb"));
    server_.setArguments(
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
         QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
         QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start();
    if (!server_.waitForStarted(5000)) {
        error_ = QStringLiteral("Xvfb did not start: ") + server_.errorString();
        return false;
    }
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && server_.state() == QProcess::Running) {
        server_.waitForReadyRead(100);
        out += server_.readAllStandardOutput();
        if (out.contains('\n'))
            break;
    }
    const QByteArray number = out.trimmed();
    bool ok = false;
    number.toInt(&ok);
    if (!ok) {
        error_ = QStringLiteral("Xvfb gave no display: ") +
                 QString::fromLocal8Bit(server_.readAllStandardError().right(2000));
        return false;
    }
    name_ = ':' + number;
    // The socket file is what clients in other namespaces connect to.
    const QString socket = QStringLiteral("/tmp/.X11-unix/X") + QString::fromLatin1(number);
    while (!QFile::exists(socket) && !deadline.hasExpired())
        server_.waitForFinished(50);
    if (!QFile::exists(socket)) {
        error_ = QStringLiteral("Xvfb made no socket file ") + socket;
        return false;
    }
    return true;
}

}  // namespace kelvo::test
