#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "toolkit/lifetime.h"

namespace kelvo::app {

class Api;

// Checks an agent token against the server: its form first, here, so a malformed paste is never
// sent; then the server's answer with that token as the only credential. The field is emptied
// after a success, so the token does not linger on screen.
class McpTokenCheckModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the AI Connect dialog")
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString accepted READ accepted NOTIFY changed)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    McpTokenCheckModel(Api& api, bool arabic, QString token = {}, QObject* parent = nullptr);
    ~McpTokenCheckModel() override;

    QString token() const { return token_; }
    void setToken(const QString& token);
    bool busy() const { return busy_; }
    QString error() const { return error_; }
    // "Token accepted for <name>." after a success, else empty.
    QString accepted() const { return accepted_; }
    QString server() const;
    bool arabic() const { return arabic_; }

    Q_INVOKABLE void check();
    QCoro::Task<> checkTask();
    Q_INVOKABLE void close();

signals:
    void changed();
    void closed();

private:
    LifetimeGuard lifetime_;
    Api& api_;
    bool arabic_;
    QString token_;
    bool busy_ = false;
    bool closed_ = false;
    QString error_;
    QString accepted_;
};

}  // namespace kelvo::app
