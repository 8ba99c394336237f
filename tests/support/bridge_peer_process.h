#pragma once

#include <QProcess>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "toolkit/method_channel.h"

namespace kelvo::test {

// A media bridge in a child process (kelvo-bridge-peer), started inside a network namespace.
// Values cross as JSON, so byte arrays do not: tests send text.
class BridgePeerProcess {
public:
    explicit BridgePeerProcess(const QString& networkNamespace);
    ~BridgePeerProcess();
    bool started() const { return process_.state() == QProcess::Running; }

    MethodResponse call(const QString& method, const QVariantMap& args = {}, int timeoutMs = 10000);
    void callLater(const QString& method, const QVariantMap& args);  // answer ignored
    void listen(const QString& channel);

    // Every event received so far, as {"channel", "event"} maps, in order.
    const QVariantList& events() const { return events_; }
    QVariantList eventsOn(const QString& channel, const QString& name = {}) const;
    std::function<void(const QString& channel, const QVariantMap& event)> onEvent;

private:
    void readLines();
    QProcess process_;
    QByteArray buffer_;
    qint64 next_seq_ = 1;
    QMap<qint64, MethodResponse> answers_;
    QVariantList events_;
};

}  // namespace kelvo::test
