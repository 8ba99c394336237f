#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

class Api;
class Workspace;

// The identity confirmation a refused request asks for: one challenge per opening, the code
// it asks for, and its check. Its two requests go out on a client of their own with the same
// server, token and workspace but no identity prompt, so a server that refused them with
// "step_up_required" fails them plainly instead of waiting for this very dialog.
class StepUpModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the sign-in screens")
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(int codeLimit READ codeLimit NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic NOTIFY changed)

public:
    explicit StepUpModel(Workspace& workspace, QObject* parent = nullptr);
    ~StepUpModel() override;

    bool busy() const { return busy_; }
    bool ready() const { return challenge_.has_value(); }
    QString error() const { return error_; }
    QString line() const;
    QString code() const { return code_; }
    void setCode(const QString& text);
    int codeLimit() const;
    bool canConfirm() const { return !busy_ && challenge_ && !code_.isEmpty(); }
    bool arabic() const;
    const std::optional<Json>& challenge() const { return challenge_; }
    // True once confirmed, false on Cancel (or when the dialog goes).
    Future<bool> result() const { return done_.future(); }

    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancel();
    QCoro::Task<> confirmTask();
    // The start request, sent once when the dialog is made.
    QCoro::Task<> startTask();

signals:
    void changed();
    void finished(bool confirmed);

private:
    QCoro::Task<> work(std::function<QCoro::Task<>()> action);
    void finish(bool confirmed);

    Workspace& ws_;
    std::unique_ptr<Api> api_;
    bool busy_ = true;
    bool closed_ = false;
    std::optional<Json> challenge_;
    QString error_;
    QString code_;
    Promise<bool> done_;
};

}  // namespace kelvo::app
