/*
 * Runs the bridge peer as a child process and turns its JSON lines back into method responses and
 * events. Requests go out as one line each; readLines() files the answers under their sequence
 * number and appends events to a list. call() blocks until its own number turns up, while
 * eventsOn() filters the list afterwards.
 */
#include "tests/support/bridge_peer_process.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/bridge_client.h"

namespace kelvo::test {

// Blocks for up to 10 s while the ip command starts. A failure is not reported here; started()
// tells.
BridgePeerProcess::BridgePeerProcess(const QString& networkNamespace) {
    // The child's stderr goes straight to this process's stderr, which keeps log text out of the
    // JSON lines on stdout.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    process_.start(QStringLiteral("ip"),
                   {QStringLiteral("netns"), QStringLiteral("exec"), networkNamespace,
                    QStringLiteral(KELVO_BRIDGE_PEER_PATH)});
    process_.waitForStarted(10000);
}

BridgePeerProcess::~BridgePeerProcess() {
    // End of input makes the peer leave its event loop; it gets 5 s for that before it is killed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

void BridgePeerProcess::readLines() {
    buffer_.append(process_.readAllStandardOutput());
    qsizetype nl;
    while ((nl = buffer_.indexOf('\n')) >= 0) {
        const QVariantMap m = QJsonDocument::fromJson(buffer_.left(nl)).object().toVariantMap();
        // Removed before onEvent can run, so a nested readLines() does not meet the same line
        // again.
        buffer_.remove(0, nl + 1);
        if (m.contains(QStringLiteral("seq"))) {
            MethodResponse r;
            const QString kind = m.value(QStringLiteral("kind")).toString();
            // A missing or unknown kind counts as NotImplemented.
            r.kind = kind == QLatin1String("value")   ? MethodResponse::Kind::Value
                     : kind == QLatin1String("error") ? MethodResponse::Kind::Error
                                                      : MethodResponse::Kind::NotImplemented;
            r.value = m.value(QStringLiteral("value"));
            r.code = m.value(QStringLiteral("code")).toString();
            r.message = m.value(QStringLiteral("message")).toString();
            answers_.insert(m.value(QStringLiteral("seq")).toLongLong(), r);
        } else if (m.contains(QStringLiteral("channel"))) {
            events_.append(m);
            if (onEvent)
                onEvent(m.value(QStringLiteral("channel")).toString(),
                        m.value(QStringLiteral("event")).toMap());
        }
    }
}

MethodResponse BridgePeerProcess::call(const QString& method, const QVariantMap& args,
                                       int timeoutMs) {
    const qint64 seq = next_seq_++;
    const QVariantMap msg{{QStringLiteral("seq"), seq},
                          {QStringLiteral("call"), method},
                          {QStringLiteral("args"), args}};
    process_.write(QJsonDocument(QJsonObject::fromVariantMap(msg)).toJson(QJsonDocument::Compact) +
                   '\n');
    // A timeout comes back as an Error with code UNANSWERED. Numbers are not reused, so an answer
    // that arrives later stays in answers_ and is not taken for another call's.
    if (!spinUntil([&] { return answers_.contains(seq); }, timeoutMs)) {
        MethodResponse r;
        r.kind = MethodResponse::Kind::Error;
        r.code = QStringLiteral("UNANSWERED");
        return r;
    }
    return answers_.take(seq);
}

void BridgePeerProcess::callLater(const QString& method, const QVariantMap& args) {
    // call() counts up from 1, so an answer to -1 matches no waiting call; each one replaces the
    // last in answers_.
    const QVariantMap msg{{QStringLiteral("seq"), -1},
                          {QStringLiteral("call"), method},
                          {QStringLiteral("args"), args}};
    process_.write(QJsonDocument(QJsonObject::fromVariantMap(msg)).toJson(QJsonDocument::Compact) +
                   '\n');
}

void BridgePeerProcess::listen(const QString& channel) {
    process_.write(QJsonDocument(QJsonObject::fromVariantMap({{QStringLiteral("listen"), channel}}))
                       .toJson(QJsonDocument::Compact) +
                   '\n');
}

QVariantList BridgePeerProcess::eventsOn(const QString& channel, const QString& name) const {
    QVariantList out;
    for (const QVariant& v : events_) {
        const QVariantMap m = v.toMap();
        if (m.value(QStringLiteral("channel")).toString() != channel)
            continue;
        const QVariantMap e = m.value(QStringLiteral("event")).toMap();
        // An empty name matches each event of the channel.
        if (name.isEmpty() || e.value(QStringLiteral("event")).toString() == name)
            out.append(e);
    }
    return out;
}

}  // namespace kelvo::test
