#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace kelvo::test {

// A stand-in for the native end of the host channel: each method answers as scripted, and every
// call is recorded. A method without a script gets the not-implemented answer.
class ScriptedHostChannel {
public:
    struct Answer {
        enum class Kind { Value, Error, NotImplemented };
        Kind kind = Kind::Value;
        QVariant value;
        QString code;
        QString message;
        QVariant details;
    };
    struct Call {
        QString method;
        QVariant arguments;
    };

    explicit ScriptedHostChannel(BinaryMessenger* nativeEnd,
                                 QString name = QStringLiteral("com.halvar.kelvo/host"));
    ~ScriptedHostChannel();

    void answerValue(const QString& method, const QVariant& value = {});
    void answerError(const QString& method, const QString& code, const QString& message = {},
                     const QVariant& details = {});
    void answerNotImplemented(const QString& method);
    // Calls of the method after the first `after` ones wait, unanswered, until release(): the
    // caller's side is caught in the middle of its await.
    void hold(const QString& method, int after = 0);
    // Answers the held calls of the method as scripted; later calls are answered at once.
    void release(const QString& method);
    int heldCount(const QString& method) const;

    const QList<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

private:
    MethodChannel channel_;
    void answer(const QString& method, MethodResult result) const;

    QHash<QString, Answer> script_;
    QList<Call> calls_;
    QHash<QString, int> holdAfter_;  // method -> calls answered before holding
    QHash<QString, int> seen_;
    QHash<QString, QList<MethodResult>> held_;
};

}  // namespace kelvo::test
