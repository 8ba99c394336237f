#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

class Workspace;

// Two-step sign-in by an authenticator app: the status, the set-up with its QR address and
// key, the recovery codes shown once, and turning it off. Serves a required enrolment too,
// where every request runs under the enrolment token and "I saved them" signs the user in.
class AuthenticatorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the sign-in screens")
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString codeLabel READ codeLabel NOTIFY changed)
    Q_PROPERTY(int codeLimit READ codeLimit NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(QString setupKey READ setupKey NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed)
    Q_PROPERTY(QStringList recoveryCodes READ recoveryCodes NOTIFY changed)
    Q_PROPERTY(QString recoveryCodesText READ recoveryCodesText NOTIFY changed)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
    Q_PROPERTY(bool dismissable READ dismissable NOTIFY changed)

public:
    explicit AuthenticatorModel(Workspace& workspace, QObject* parent = nullptr);
    ~AuthenticatorModel() override;

    // "loading", "failed", "off", "setup", "codes" or "on".
    QString state() const;
    bool busy() const { return busy_; }
    bool enabled() const { return enabled_; }
    bool loaded() const { return loaded_; }
    QString error() const { return error_.value_or(QString()); }
    QString code() const { return code_; }
    void setCode(const QString& text);
    QString codeLabel() const;
    int codeLimit() const { return enabled_ ? 24 : 6; }
    QString explanation() const;
    QString setupKey() const;
    QString address() const;
    QStringList recoveryCodes() const { return recoveryCodes_.value_or(QStringList()); }
    QString recoveryCodesText() const { return recoveryCodes().join(QLatin1Char('\n')); }
    // The filled action of the state ("Set it up", "Turn on", "Turn off", "I saved them") may run.
    bool canSubmit() const;
    bool dismissable() const { return !busy_ && !recoveryCodes_; }
    bool closed() const { return closed_; }
    // Completes when the view closes: true after "I saved them" or "Turn off", false otherwise.
    Future<bool> result() const { return done_.future(); }

    Q_INVOKABLE void load();
    // The state's filled action.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void close();

    QCoro::Task<> loadTask();
    QCoro::Task<> submitTask();

signals:
    void changed();
    void finished(bool result);

private:
    QCoro::Task<> work(std::function<QCoro::Task<>()> action);
    void finish(bool result);

    Workspace& ws_;
    bool busy_ = true;
    bool enabled_ = false;
    bool loaded_ = false;
    bool closed_ = false;
    std::optional<Json> setup_;
    std::optional<Json> signInAnswer_;
    std::optional<QStringList> recoveryCodes_;
    std::optional<QString> error_;
    QString code_;
    Promise<bool> done_;
};

}  // namespace kelvo::app
