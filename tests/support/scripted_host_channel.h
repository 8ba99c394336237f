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

    const QList<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

private:
    MethodChannel channel_;
    QHash<QString, Answer> script_;
    QList<Call> calls_;
};

}  // namespace kelvo::test
