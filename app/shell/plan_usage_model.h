#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Workspace;

// "2 min 5 sec" / "2 د 5 ث": whole seconds (the fraction dropped), whole minutes and the rest;
// hours are not split out.
QString planDuration(double seconds, bool arabic);
// The plan's heading: "Free", "Solo", "Team", any other text as it is, "—" for no text.
QString planLabel(const Json& plan, bool arabic);
// The pricing page of the server, in the user's language.
QUrl pricingAddress(const QString& server, bool arabic);

// What the plan view shows once both answers came: each part only when its keys are there
// with the right kinds.
struct PlanView {
    QString label;
    QString activeUntil;  // empty: no line
    bool limits = false;  // else the administrator text
    qint64 devices = 0;
    qint64 connections = 0;
    bool usage = false;
    qint64 windowHours = 0;
    QString used;
    QString nextSession;
    bool pricing = false;
};
PlanView planView(const Json& plan, const Json& plans, bool arabic);

// "Plan and usage": GET "/api/billing/plan" and "/api/plans" together; either failing fails
// the pair and shows the error with "Try again".
class PlanUsageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the shell")
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString workspaceName READ workspaceName CONSTANT)
    Q_PROPERTY(QString activeUntil READ activeUntil NOTIFY changed)
    Q_PROPERTY(bool limits READ limits NOTIFY changed)
    // One map per row: icon (may be empty), title, value.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool pricing READ pricing NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    PlanUsageModel(Workspace& workspace, QObject* parent = nullptr);
    ~PlanUsageModel() override;

    bool loading() const { return loading_; }
    const QString& error() const { return error_; }
    bool loaded() const { return loaded_; }
    const PlanView& view() const { return view_; }
    QString label() const { return view_.label; }
    const QString& workspaceName() const { return workspaceName_; }
    QString activeUntil() const { return view_.activeUntil; }
    bool limits() const { return view_.limits; }
    QVariantList rows() const;
    bool pricing() const { return view_.pricing; }
    bool arabic() const { return arabic_; }

    Q_INVOKABLE void load();
    QCoro::Task<> loadTask();
    Q_INVOKABLE void openPricing();
    Q_INVOKABLE void close();

    // How addresses reach the browser (tests record them instead).
    static void setUrlOpener(UrlOpener opener);

    Future<void> result() const { return closed_.future(); }

signals:
    void changed();
    void finished();
    void noticeRequested(const QString& text);

private:
    LifetimeGuard life_;
    LifetimeGuard load_;
    Workspace* ws_;
    bool arabic_;
    QString workspaceName_;
    bool loading_ = false;
    bool loaded_ = false;
    QString error_;
    PlanView view_;
    Promise<void> closed_;
};

}  // namespace kelvo::app
