#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Workspace;

// The workspace's plan, seats and invoices exactly as the server reports them: one request when
// the pane is first shown; nothing to show before the answer, and nothing at all after a
// failure, so the pane around it is unaffected. Display only.
class BillingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::Workspace* workspace READ workspace WRITE setWorkspace NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString seatLine READ seatLineText NOTIFY changed)
    Q_PROPERTY(QVariantList invoices READ invoiceRows NOTIFY changed)

public:
    explicit BillingModel(QObject* parent = nullptr);
    ~BillingModel() override;

    Workspace* workspace() const { return ws_; }
    // The first workspace given starts the one request.
    void setWorkspace(Workspace* workspace);
    bool loaded() const { return billing_.has_value(); }
    QString seatLineText() const;
    QVariantList invoiceRows() const;
    QCoro::Task<> load();

signals:
    void changed();

private:
    LifetimeGuard lifetime_;
    QPointer<Workspace> ws_;
    bool started_ = false;
    std::optional<Json> billing_;
};

}  // namespace kelvo::app
