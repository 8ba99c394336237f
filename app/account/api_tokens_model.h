#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/account/recent_sign_in.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class SignInDialogs;
class Workspace;

// The form that creates one personal access token and then shows its value, once.
class NewTokenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the access tokens dialog")
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QVariantList scopes READ scopeRows NOTIFY changed)
    Q_PROPERTY(QStringList selected READ selectedList NOTIFY changed)
    Q_PROPERTY(int days READ days WRITE setDays NOTIFY changed)
    Q_PROPERTY(QVariantList lifetimes READ lifetimeRows NOTIFY changed)
    Q_PROPERTY(int lifetimeIndex READ lifetimeIndex NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString createdToken READ createdToken NOTIFY changed)
    Q_PROPERTY(bool created READ created NOTIFY changed)
    Q_PROPERTY(bool dismissable READ dismissable NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    static constexpr int kNameLimit = 60;
    static constexpr int kLifetimes[] = {30, 90, 180, 365};

    NewTokenModel(Workspace& workspace, ViewContext context, QStringList available,
                  QObject* parent = nullptr);
    ~NewTokenModel() override;

    QString name() const { return name_; }
    void setName(const QString& name);
    QVariantList scopeRows() const;
    const QStringList& selected() const { return selected_; }
    QStringList selectedList() const { return selected_; }
    int days() const { return days_; }
    void setDays(int days);
    QVariantList lifetimeRows() const;
    int lifetimeIndex() const;
    bool busy() const { return busy_; }
    QString error() const { return error_; }
    QString createdToken() const { return createdToken_.value_or(QString()); }
    bool created() const { return createdToken_.has_value(); }
    // Escape and back are refused while the request runs and once the value is shown.
    bool dismissable() const { return !busy_ && !createdToken_; }
    bool arabic() const { return arabic_; }

    // Ticks or unticks a scope; ticked scopes keep the order they were ticked in.
    Q_INVOKABLE void setScope(const QString& scope, bool selected);
    Q_INVOKABLE void create();
    QCoro::Task<> createTask();
    // "Cancel" (false), "Done" (true) or a dismissal (none, only when dismissable).
    Q_INVOKABLE void finish(bool done);
    Q_INVOKABLE bool dismiss();

signals:
    void changed();
    // done: the token was created and shown; the list loads again.
    void finished(bool done);

private:
    LifetimeGuard lifetime_;
    Workspace& ws_;
    ViewContext context_;
    bool arabic_;
    QStringList available_;
    QString name_;
    QStringList selected_;
    int days_ = 90;
    bool busy_ = false;
    bool ended_ = false;
    QString error_;
    std::optional<QString> createdToken_;
};

// The member's personal access tokens: the list, deleting one, and the form that creates one.
class ApiTokensModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the account screens")
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantList tokens READ tokenRows NOTIFY changed)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)
    Q_PROPERTY(kelvo::app::NewTokenModel* newToken READ newToken NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    ApiTokensModel(Workspace& workspace, SignInDialogs* dialogs, QObject* parent = nullptr);
    ~ApiTokensModel() override;

    bool loaded() const { return tokens_.has_value(); }
    bool busy() const { return busy_ || loading_; }
    QString error() const { return error_; }
    QVariantList tokenRows() const;
    const std::optional<std::vector<Json>>& tokens() const { return tokens_; }
    const QStringList& availableScopes() const { return scopes_; }
    bool canCreate() const { return loaded() && !busy(); }
    NewTokenModel* newToken() const { return newToken_; }
    bool arabic() const { return arabic_; }

    QCoro::Task<> load();
    // Called after the destructive confirmation.
    Q_INVOKABLE void deleteToken(const QString& id);
    QCoro::Task<> deleteTokenTask(QString id);
    // Opens the creation form (only once the list has loaded and nothing runs).
    Q_INVOKABLE void openNewToken();
    // The dialog refuses to close while a request runs or the form is open.
    Q_INVOKABLE bool requestClose();

signals:
    void changed();
    void closed();

private:
    LifetimeGuard lifetime_;
    Workspace& ws_;
    SignInDialogs* dialogs_;
    bool arabic_;
    bool busy_ = false;
    bool loading_ = false;  // a reload is under way: the list may not show the last change yet
    bool closed_ = false;
    QString error_;
    std::optional<std::vector<Json>> tokens_;
    QStringList scopes_;
    QPointer<NewTokenModel> newToken_;
};

}  // namespace kelvo::app
