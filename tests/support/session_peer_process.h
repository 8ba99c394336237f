#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

#include "toolkit/json.h"

namespace kelvo::test {

// One RemoteSession in a child process (kelvo-session-peer), started inside a network namespace
// and reaching the test server through a Unix-socket relay.
class SessionPeerProcess {
public:
    SessionPeerProcess(const QString& networkNamespace, const QString& relayPath,
                       const QStringList& extraArguments = {});
    ~SessionPeerProcess();
    bool started() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }

    // Sends a command and waits for its answer: empty on success, else the failure's text; a
    // command's result lands in `result` when given.
    QString call(Json command, int timeoutMs = 15000, Json* result = nullptr);
    // The session's latest state, and every status it reported, in order.
    const Json& state() const { return state_; }
    QString status() const { return getString(state_, "status").value_or(QString()); }
    const QStringList& statuses() const { return statuses_; }
    bool waitFor(const std::function<bool(const Json& state)>& done, int timeoutMs = 15000);

private:
    void readLines();
    QProcess process_;
    QByteArray buffer_;
    qint64 nextSeq_ = 1;
    QMap<qint64, QString> answers_;
    QMap<qint64, Json> results_;
    Json state_ = Json::object();
    QStringList statuses_;
};

}  // namespace kelvo::test
