/*
 * Starts the field application as a child process and talks to it over its standard input and
 * output. start has to succeed first, then each command writes one line and blocks until one reply
 * line is read, so replies cannot get mixed up. The child's errors go to the test's own error
 * output and never into the replies.
 */
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QtTest>

namespace kelvo::test {

// The three-field application of tests/support in a process of its own, driven line by line.
class FocusFields {
public:
    ~FocusFields() {
        // Closing its input lets the application end by itself; it is killed if it has not done so
        // after two seconds.
        if (process_.state() != QProcess::NotRunning) {
            process_.closeWriteChannel();
            if (!process_.waitForFinished(2000)) {
                process_.kill();
                process_.waitForFinished(2000);
            }
        }
    }

    // On $DISPLAY, or on the named X display.
    bool start(const QByteArray& display = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(KELVO_FOCUS_FIELDS_PATH), {});
        if (!process_.waitForStarted(5000))
            return false;
        const QString ready = line();
        return ready.startsWith(QLatin1String("ready"));
    }
    qint64 pid() const { return process_.processId(); }

    // Sends a command and answers its reply line (without "ok ").
    QString command(const QString& text) {
        process_.write(text.toUtf8() + '\n');
        process_.waitForBytesWritten(2000);
        const QString reply = line();
        // "ok copy" gives "copy" and a bare "ok" an empty string. A timeout gives "<failed>", so
        // it differs from an empty reply.
        return reply.startsWith(QLatin1String("ok")) ? reply.mid(3) : QStringLiteral("<failed>");
    }

private:
    QString line() {
        QDeadlineTimer deadline(10000);
        while (!process_.canReadLine() && !deadline.hasExpired())
            process_.waitForReadyRead(100);
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    QProcess process_;
};

}  // namespace kelvo::test
