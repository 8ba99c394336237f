#include "app/account/billing_model.h"

#include "app/account/account_labels.h"
#include "app/account/path_segment.h"
#include "app/core/api/api.h"
#include "app/core/labels/labels.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {

BillingModel::BillingModel(QObject* parent) : QObject(parent) {}

BillingModel::~BillingModel() {
    lifetime_.end();
}

void BillingModel::setWorkspace(Workspace* workspace) {
    if (ws_ == workspace)
        return;
    ws_ = workspace;
    emit changed();
    if (ws_ && !started_) {
        started_ = true;
        load();
    }
}

QCoro::Task<> BillingModel::load() {
    const LifetimeToken alive = lifetime_.token();
    if (!ws_)
        co_return;
    try {
        QCoro::Task<Json> get =
            ws_->api().request(QStringLiteral("GET"), QStringLiteral("/api/enterprise/billing"));
        Json answer = co_await std::move(get);
        // Rows that are not objects fail here, as the invoices are read.
        (void)Api::rows(answer, "invoices");
        if (!alive)
            co_return;
        billing_ = std::move(answer);
        emit changed();
    } catch (...) {
        // Not allowed, unreachable or broken: the pane stays empty and says nothing.
    }
}

QString BillingModel::seatLineText() const {
    if (!billing_ || !ws_)
        return {};
    // In Arabic the line may start with a Latin plan name: a right-to-left mark keeps its order.
    return ws_->arabic() ? QChar(0x200F) + seatLine(*billing_, true) : seatLine(*billing_, false);
}

QVariantList BillingModel::invoiceRows() const {
    QVariantList rows;
    if (!billing_ || !ws_)
        return rows;
    const bool arabic = ws_->arabic();
    for (const Json& invoice : Api::rows(*billing_, "invoices")) {
        const QString status = getString(invoice, "status").value_or(QString());
        const auto issued = invoice.find("issued");
        QString amount = amountText(wholeNumber(invoice, "amount_minor"),
                                    getString(invoice, "currency").value_or(QString()));
        QString date =
            dateLabel(issued == invoice.end() ? QVariant() : jsonToVariant(*issued), arabic);
        if (arabic) {
            // In right-to-left text the Latin amount would swallow the date's leading day.
            amount = QChar(0x2066) + amount + QChar(0x2069);
            date = QChar(0x2068) + date + QChar(0x2069);
        }
        rows.append(QVariantMap{
            {QStringLiteral("number"), idText(invoice.value("number", Json()))},
            // Arabic lines start with a right-to-left mark, so the line reads right to left even
            // though its first letters are the Latin currency code.
            {QStringLiteral("detail"),
             (arabic ? QString(QChar(0x200F)) : QString()) + amount + QStringLiteral(" · ") + date},
            {QStringLiteral("status"), invoiceStatusLabel(status, arabic)},
            {QStringLiteral("tone"), int(invoiceStatusTone(status))},
        });
    }
    return rows;
}

}  // namespace kelvo::app
