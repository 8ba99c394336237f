/*
 * Runs one identity confirmation: the constructor requests a challenge, the user types a code, and
 * confirming sends it for checking. Both requests go through work(), which keeps the busy flag and
 * the error text. The outcome is settled once, by a successful check, a cancel or the destructor,
 * and closed_ marks that; code resuming after a wait tests that the model still exists and then
 * closed_ before it changes anything.
 */
#include "app/account/step_up_model.h"

#include <QPointer>

#include "app/account/code_rules.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/state/workspace.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

// The failure's own text: a server failure's message as the server worded it.
QString ownText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    // Reached only for something thrown that is neither of the two types above.
    return QStringLiteral("Unable to complete the request.");
}

}  // namespace

StepUpModel::StepUpModel(Workspace& workspace, QObject* parent) : QObject(parent), ws_(workspace) {
    Api& shared = ws_.api();
    api_ = std::make_unique<Api>(ws_.clock(), shared.base());
    // Token and workspace id are copied once; later changes on the shared client do not reach this
    // one.
    api_->setToken(shared.token());
    api_->setWorkspaceId(shared.workspaceId());
    connect(&ws_, &Workspace::changed, this, &StepUpModel::changed);
    // Comes last because the task starts running at once and uses api_.
    startTask();
}

StepUpModel::~StepUpModel() {
    // Whoever waits for the result gets false instead of waiting forever; the finished signal is
    // not sent here.
    if (!closed_) {
        closed_ = true;
        done_.resolve(false);
    }
    api_->close();
}

bool StepUpModel::arabic() const {
    return ws_.arabic();
}

QString StepUpModel::line() const {
    if (!challenge_)
        return {};
    const AppLocalizations& l = l10nFor(ws_.arabic());
    return getString(*challenge_, "method") == QStringLiteral("email")
               ? l.stepUpEmailLine()
               : l.stepUpAuthenticatorLine();
}

int StepUpModel::codeLimit() const {
    // Until the challenge has arrived the longer limit applies.
    return challenge_ && getString(*challenge_, "method") == QStringLiteral("email") ? 6 : 24;
}

void StepUpModel::setCode(const QString& text) {
    code_ = text.left(codeLimit());
    emit changed();
}

// The action is taken by value so that the lambda and its captures live in this coroutine until
// the request ends.
QCoro::Task<> StepUpModel::work(std::function<QCoro::Task<>()> action) {
    QPointer<StepUpModel> self(this);
    busy_ = true;
    error_.clear();
    emit changed();
    try {
        co_await action();
    } catch (...) {
        if (self && !closed_)
            error_ = ownText(std::current_exception());
    }
    // After finish() this is skipped, as finish() has already cleared busy_ and announced the end.
    if (self && !closed_) {
        busy_ = false;
        emit changed();
    }
}

QCoro::Task<> StepUpModel::startTask() {
    QPointer<StepUpModel> self(this);
    // Named before it is awaited: a temporary in the awaited expression
    // would be destroyed twice by this compiler.
    std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
        Json answer = co_await api_->request(QStringLiteral("POST"),
                                             QStringLiteral("/api/auth/step-up/start"));
        // After a failed start the challenge stays unset, so ready() and canConfirm() stay false.
        if (self && !closed_)
            challenge_ = std::move(answer);
    };
    co_await work(std::move(action));
}

void StepUpModel::confirm() {
    confirmTask();
}

QCoro::Task<> StepUpModel::confirmTask() {
    if (!canConfirm())
        co_return;
    QPointer<StepUpModel> self(this);
    // Named before it is awaited: a temporary in the awaited expression
    // would be destroyed twice by this compiler.
    std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
        Json body = Json::object();
        body["code"] = toStd(normalizeCode(code_));
        if (challenge_->contains("challengeId")) {
            body["challengeId"] = (*challenge_)["challengeId"];
            const auto secret = challenge_->find("challengeSecret");
            // A challenge with an id but no secret sends an explicit null.
            body["challengeSecret"] = secret == challenge_->end() ? Json() : *secret;
        }
        co_await api_->request(QStringLiteral("POST"), QStringLiteral("/api/auth/step-up/verify"),
                               std::move(body));
        if (self && !closed_)
            finish(true);
    };
    co_await work(std::move(action));
}

void StepUpModel::cancel() {
    // busy_ starts out true, so a cancel is also ignored until the start request has ended.
    if (!busy_)
        finish(false);
}

void StepUpModel::finish(bool confirmed) {
    if (closed_)
        return;
    // State is set before the result and the signal go out, so code they run sees a closed model
    // and a second finish() does nothing.
    closed_ = true;
    busy_ = false;
    done_.resolve(confirmed);
    emit finished(confirmed);
}

}  // namespace kelvo::app
