/*
 * Runs the test server as a child process and learns its port from the first line it prints.
 * start() blocks on the process's own output and needs no event loop; the destructor stops what it
 * started.
 */
#include "tests/support/test_server_process.h"

#include <QDeadlineTimer>

namespace kelvo::test {

TestServerProcess::TestServerProcess(QStringList extraArguments)
    : arguments_(std::move(extraArguments)) {}

TestServerProcess::~TestServerProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        // A polite request first, and the kill only after three seconds without an end.
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
}

bool TestServerProcess::start(int timeoutMs) {
    process_ = std::make_unique<QProcess>();
    process_->setProgram(QStringLiteral(KELVO_TESTSERVER_PATH));
    process_->setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments_);
    process_->start();
    if (!process_->waitForStarted(timeoutMs)) return false;
    QDeadlineTimer deadline(timeoutMs);
    QByteArray buffer;
    while (!deadline.hasExpired()) {
        // Fails when the process ends or the remaining time runs out before more output comes.
        if (!process_->canReadLine() && !process_->waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (process_->canReadLine()) {
            const QString line = QString::fromUtf8(process_->readLine()).trimmed();
            if (port_ == 0) {
                bool ok = false;
                const uint p = line.toUInt(&ok);
                // The first line must be a bare port number from 1 to 65535; other text means the
                // start failed.
                if (!ok || p == 0 || p > 65535) return false;
                port_ = quint16(p);
                // Anything printed right after the port (the demo account) comes with it.
                if (!process_->waitForReadyRead(150) && !process_->canReadLine()) return true;
            } else {
                extraLines_.append(line);
            }
        }
        if (port_ != 0) return true;
    }
    return port_ != 0;
}

QUrl TestServerProcess::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

QString TestServerProcess::errorOutput() const {
    // Reading empties the channel, so a second call returns only what was written since.
    return process_ ? QString::fromUtf8(process_->readAllStandardError()) : QString();
}

}  // namespace kelvo::test
