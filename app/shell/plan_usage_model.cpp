/*
 * Loads a workspace's plan and the list of plans and turns them into display-ready values for a
 * dialog. A load goes from loadTask through loadPair to planView, whose result replaces view_ in
 * one step; rows() and openPricing() take their conditions from that view, so before the first
 * success they yield nothing. Two guards cover the wait: life_ ends with the model, and load_ is
 * renewed by the next load. Closing resolves a promise that ShellTools::openPlan awaits before it
 * drops the model.
 */
#include "app/shell/plan_usage_model.h"

#include <qcoro/qcorotask.h>
#include <QDesktopServices>
#include <cmath>

#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/labels/labels.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {
namespace {

// Held in a function so that it is built on first use; the one opener serves every model in the
// process.
PlanUsageModel::UrlOpener& urlOpener() {
    static PlanUsageModel::UrlOpener opener = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    return opener;
}

// Both requests run at once; the first failure fails the pair.
QCoro::Task<std::pair<Json, Json>> loadPair(Api& api) {
    auto plan = api.request(QStringLiteral("GET"), QStringLiteral("/api/billing/plan"));
    auto plans = api.request(QStringLiteral("GET"), QStringLiteral("/api/plans"));
    std::exception_ptr failure;
    Json first, second;
    try {
        first = co_await std::move(plan);
    } catch (...) {
        // Only the exception is kept here, as co_await is not allowed inside a handler and the
        // second answer must still be awaited.
        failure = std::current_exception();
    }
    try {
        second = co_await std::move(plans);
    } catch (...) {
        // When both fail, the plan's error is the one reported, even if the other request failed
        // sooner.
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::pair<Json, Json>{std::move(first), std::move(second)};
}

}  // namespace

QString planDuration(double seconds, bool arabic) {
    // 125.9 becomes 125, shown as 2 min 5 sec; 3725 gives 62 min 5 sec. Infinity and NaN count as
    // 0, since converting them to an integer is undefined.
    const qint64 whole = std::isfinite(seconds) ? qint64(std::trunc(seconds)) : 0;
    return l10nFor(arabic).planDuration(whole / 60, whole % 60);
}

QString planLabel(const Json& plan, bool arabic) {
    const auto name = getString(plan, "plan");
    if (!name)
        return QStringLiteral("—");
    const auto& t = l10nFor(arabic);
    if (*name == QLatin1String("free"))
        return t.planFree();
    if (*name == QLatin1String("solo"))
        return t.planSolo();
    if (*name == QLatin1String("team"))
        return t.planTeam();
    return *name;
}

QUrl pricingAddress(const QString& server, bool arabic) {
    return QUrl(server + (arabic ? QStringLiteral("/pricing") : QStringLiteral("/en/pricing")));
}

PlanView planView(const Json& plan, const Json& plans, bool arabic) {
    PlanView v;
    v.label = planLabel(plan, arabic);
    if (const auto until = getNumber(plan, "validUntil"))
        v.activeUntil = l10nFor(arabic).planActiveUntil(dateLabel(QVariant(*until), arabic));
    const Json* limits = getObject(plan, "limits");
    const auto devices = limits ? getInt(*limits, "devices") : std::nullopt;
    const auto connections = limits ? getInt(*limits, "connections") : std::nullopt;
    // Presence is tested, not size, so a limit of 0 still counts. A missing limitsEnabled is the
    // same as false.
    v.limits = getBool(plans, "limitsEnabled") == true && devices && connections;
    if (v.limits) {
        v.devices = *devices;
        v.connections = *connections;
        const Json* usage = getObject(plan, "usage");
        const auto used = usage ? getNumber(*usage, "usedSeconds") : std::nullopt;
        const auto next = usage ? getNumber(*usage, "nextSessionSeconds") : std::nullopt;
        const auto hours = usage ? getInt(*usage, "windowHours") : std::nullopt;
        v.usage = used && next && hours;
        if (v.usage) {
            v.windowHours = *hours;
            v.used = planDuration(*used, arabic);
            v.nextSession = planDuration(*next, arabic);
        }
    }
    const auto checkout = plan.find("checkout");
    // The pricing link needs both an owner and a checkout entry that is not null; what the entry
    // holds does not matter.
    v.pricing = getBool(plan, "owner") == true && checkout != plan.end() && !checkout->is_null();
    return v;
}

PlanUsageModel::PlanUsageModel(Workspace& workspace, QObject* parent)
    : QObject(parent),
      ws_(&workspace),
      arabic_(workspace.arabic()),
      workspaceName_(workspace.workspaceName()) {}

PlanUsageModel::~PlanUsageModel() {
    life_.end();
    load_.end();
}

void PlanUsageModel::setUrlOpener(UrlOpener opener) {
    urlOpener() = std::move(opener);
}

QVariantList PlanUsageModel::rows() const {
    QVariantList out;
    if (!view_.limits)
        return out;
    const auto& t = l10nFor(arabic_);
    const auto row = [](const QString& icon, const QString& title, const QString& value) {
        return QVariantMap{{QStringLiteral("icon"), icon},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("value"), value}};
    };
    out.append(row(QStringLiteral("devices"), t.planDeviceLimit(), QString::number(view_.devices)));
    out.append(row(QStringLiteral("supportAgent"), t.planSessionLimit(),
                   QString::number(view_.connections)));
    if (view_.usage) {
        out.append(row(QString(), t.planConnectedTime(view_.windowHours), view_.used));
        out.append(row(QString(), t.planNextSessionLimit(), view_.nextSession));
    }
    return out;
}

void PlanUsageModel::load() {
    loadTask();
}

QCoro::Task<> PlanUsageModel::loadTask() {
    // "Try again" starts a new pair; the answers of an older one are dropped.
    load_.renew();
    auto token = life_.token();
    auto pass = load_.token();
    // view_ is left alone, so after a failed retry it still holds the earlier answers, with
    // loaded_ false.
    loading_ = true;
    loaded_ = false;
    error_.clear();
    emit changed();
    std::exception_ptr failure;
    std::pair<Json, Json> answers;
    try {
        auto pair = loadPair(ws_->api());
        answers = co_await std::move(pair);
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before any member is touched: the model may be gone, or a newer load may own
    // loading_ and error_. A stale pass that went on would end the newer load's loading state
    // early.
    if (!token || !pass)
        co_return;
    loading_ = false;
    if (failure) {
        error_ = errorText(failure, arabic_);
    } else {
        view_ = planView(answers.first, answers.second, arabic_);
        loaded_ = true;
    }
    emit changed();
}

void PlanUsageModel::openPricing() {
    if (!view_.pricing)
        return;
    if (!urlOpener()(pricingAddress(ws_->api().base(), arabic_)))
        emit noticeRequested(l10nFor(arabic_).shellPageCouldNotOpen());
}

void PlanUsageModel::close() {
    // A second close does nothing, so finished is emitted at most once.
    if (closed_.settled())
        return;
    closed_.resolve();
    emit finished();
}

}  // namespace kelvo::app
