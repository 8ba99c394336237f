/*
 * Runs a session in a child process and talks to it in lines of JSON over its standard input and
 * output. Each command carries a number; the line that answers it has the same "seq", while lines
 * with a "state" object update the latest state. call() and waitFor() spin the event loop, during
 * which readLines() sorts what arrives.
 */
#include "tests/support/session_peer_process.h"

#include "tests/support/bridge_client.h"

namespace kelvo::test {

SessionPeerProcess::SessionPeerProcess(const QString& networkNamespace, const QString& relayPath,
                                       const QStringList& extraArguments) {
    // Errors go to the test's own output, so standard output holds only the protocol.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    process_.start(
        QStringLiteral("ip"),
        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), networkNamespace,
                    QStringLiteral(KELVO_SESSION_PEER_PATH), QStringLiteral("--relay"), relayPath} +
            extraArguments);
    process_.waitForStarted(10000);
}

SessionPeerProcess::~SessionPeerProcess() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

void SessionPeerProcess::readLines() {
    buffer_.append(process_.readAllStandardOutput());
    qsizetype nl;
    // A read may end in the middle of a line; the rest stays in buffer_ for the next one.
    while ((nl = buffer_.indexOf('\n')) >= 0) {
        const auto line = parseJson(buffer_.left(nl));
        buffer_.remove(0, nl + 1);
        if (!line || !line->is_object())
            continue;
        if (const auto seq = getInt(*line, "seq")) {
            // No "error" in the answer gives an empty string, which call() returns as success.
            answers_.insert(*seq, getString(*line, "error").value_or(QString()));
            results_.insert(*seq, line->value("result", Json()));
        } else if (const Json* state = getObject(*line, "state")) {
            state_ = *state;
            const QString status = getString(state_, "status").value_or(QString());
            // Only changes are kept: a, a, b, a is recorded as a, b, a.
            if (statuses_.isEmpty() || statuses_.last() != status)
                statuses_.append(status);
        }
    }
}

QString SessionPeerProcess::call(Json command, int timeoutMs, Json* result) {
    const qint64 seq = nextSeq_++;
    command["seq"] = seq;
    process_.write(QByteArray::fromStdString(dumpJson(command)) + '\n');
    if (!spinUntil([&] { return answers_.contains(seq); }, timeoutMs))
        return QStringLiteral("(no answer)");
    const Json answered = results_.take(seq);
    if (result)
        *result = answered;
    return answers_.take(seq);
}

bool SessionPeerProcess::waitFor(const std::function<bool(const Json&)>& done, int timeoutMs) {
    return spinUntil([&] { return done(state_); }, timeoutMs);
}

}  // namespace kelvo::test
