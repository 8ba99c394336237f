#include "app/shell/server_check_model.h"

#include <qcoro/qcorotask.h>

#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"
#include "toolkit/clock.h"
#include "toolkit/errors.h"
#include "toolkit/json.h"

namespace kelvo::app {

ServerCheckModel::ServerCheckModel(Workspace& workspace, QObject* parent)
    : QObject(parent),
      ws_(&workspace),
      arabic_(workspace.arabic()),
      address_(workspace.api().base()) {}

ServerCheckModel::~ServerCheckModel() {
    life_.end();
}

QString ServerCheckModel::reached() const {
    if (checking_ || !elapsed_)
        return {};
    return l10nFor(arabic_).checkReached(*elapsed_);
}

void ServerCheckModel::runCheck() {
    check();
}

QCoro::Task<> ServerCheckModel::check() {
    auto token = life_.token();
    if (checking_ || closed())
        co_return;
    checking_ = true;
    elapsed_.reset();
    error_.clear();
    emit changed();
    Workspace* ws = ws_;
    Clock& clock = ws->clock();
    const qint64 started = clock.uptimeMs();
    // Closing lets both requests finish (only locals are touched until the token is checked
    // below); their outcome is then dropped.
    std::exception_ptr failure;
    try {
        auto health = ws->api().request(QStringLiteral("GET"), QStringLiteral("/health"));
        const Json answer = co_await std::move(health);
        if (getString(answer, "status") != QStringLiteral("ok") ||
            getString(answer, "service") != QStringLiteral("kelvo"))
            // In the language of the moment the answer came, as the failure is shown then.
            throw ApiException(l10nFor(ws->arabic()).checkUnexpectedService(), 502);
        auto config = ws->api().request(QStringLiteral("GET"), QStringLiteral("/api/config"));
        const Json settings = co_await std::move(config);
        Q_UNUSED(settings);  // any object will do: it proves the settings load
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed meanwhile: the answers are dropped.
    if (!token || closed())
        co_return;
    if (failure)
        error_ = errorText(failure, ws->arabic());
    else
        elapsed_ = clock.uptimeMs() - started;
    checking_ = false;
    emit changed();
}

void ServerCheckModel::close() {
    if (closed())
        return;
    closed_.resolve();
    emit finished();
}

}  // namespace kelvo::app
