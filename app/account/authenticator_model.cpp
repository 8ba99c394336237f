/*
 * Drives the authenticator view as a small state machine over the workspace's API. Construction
 * starts a load, and after that submit picks its request from the flags that state() reads, so the
 * button and the screen follow the same data. Requests run through work(), which raises busy_,
 * clears the last error, turns an exception into error text and announces the change. Because the
 * view can close or be destroyed while a request is out, the code after an await checks a QPointer
 * and closed_ before touching members. finish() or the destructor then settles the result.
 */
#include "app/account/authenticator_model.h"

#include <QPointer>

#include "app/account/code_rules.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {
namespace {
const QString kPost = QStringLiteral("POST");
}

AuthenticatorModel::AuthenticatorModel(Workspace& workspace, QObject* parent)
    : QObject(parent), ws_(workspace) {
    // The labels, explanation and address read the language, user and pending sign-in from the
    // workspace, so its changes must re-evaluate this model's properties too.
    connect(&ws_, &Workspace::changed, this, &AuthenticatorModel::changed);
    busy_ = false;
    load();
}

// Resolves with false when the view goes without having finished, so that a coroutine awaiting
// result() is not left hanging.
AuthenticatorModel::~AuthenticatorModel() {
    if (!closed_) {
        closed_ = true;
        done_.resolve(false);
    }
}

// The order of the tests matters. A failure counts as "failed" only before the first successful
// load; later errors leave the state alone and show through error(). Recovery codes win over the
// rest, and even an empty list counts, since the optional is set.
QString AuthenticatorModel::state() const {
    if (busy_ && !loaded_)
        return QStringLiteral("loading");
    if (error_ && !loaded_)
        return QStringLiteral("failed");
    if (recoveryCodes_)
        return QStringLiteral("codes");
    if (!loaded_)
        return QStringLiteral("loading");
    if (setup_)
        return QStringLiteral("setup");
    return enabled_ ? QStringLiteral("on") : QStringLiteral("off");
}

// Cuts to the current limit first: while two-step sign-in is off, "1234567" becomes "123456", and
// if that is already held no signal goes out.
void AuthenticatorModel::setCode(const QString& text) {
    const QString cut = text.left(codeLimit());
    if (cut == code_)
        return;
    code_ = cut;
    emit changed();
}

QString AuthenticatorModel::codeLabel() const {
    const AppLocalizations& l = l10nFor(ws_.arabic());
    return enabled_ ? l.mfaCodeOrRecovery() : l.mfaSixDigitCode();
}

QString AuthenticatorModel::explanation() const {
    const AppLocalizations& l = l10nFor(ws_.arabic());
    if (enabled_)
        return l.mfaOnLine();
    const auto& pending = ws_.pendingAuthentication();
    // No pending sign-in, or one without the flag, reads as not required.
    const bool required = pending && getBool(*pending, "enrollmentRequired").value_or(false);
    return required ? l.mfaRequiredLine() : l.mfaOffLine();
}

QString AuthenticatorModel::setupKey() const {
    return setup_ ? getString(*setup_, "setupKey").value_or(QString()) : QString();
}

QString AuthenticatorModel::address() const {
    if (!setup_)
        return {};
    QString account;
    if (const auto& user = ws_.user())
        account = getString(*user, "email").value_or(QString());
    return otpauthAddress(setupKey(), account);
}

// Doubles as the guard of submitTask(), so a second press during a request does nothing. The codes
// screen and the start of a set-up need no typed code.
bool AuthenticatorModel::canSubmit() const {
    if (busy_)
        return false;
    if (recoveryCodes_)
        return true;
    if (!loaded_)
        return false;
    if (enabled_)
        return isAuthenticatorCode(code_);
    if (setup_)
        return isSixDigitCode(code_);
    return true;
}

// The action is a parameter, so it lives in this coroutine's frame for as long as the awaited
// lambda needs its captures.
QCoro::Task<> AuthenticatorModel::work(std::function<QCoro::Task<>()> action) {
    QPointer<AuthenticatorModel> self(this);
    busy_ = true;
    error_.reset();
    emit changed();
    try {
        co_await action();
    } catch (...) {
        // The text is built once, in the language of that moment, and stays until the next action
        // begins.
        if (self && !closed_)
            error_ = errorText(std::current_exception(), ws_.arabic());
    }
    if (self && !closed_) {
        busy_ = false;
        emit changed();
    }
}

void AuthenticatorModel::load() {
    loadTask();
}

QCoro::Task<> AuthenticatorModel::loadTask() {
    QPointer<AuthenticatorModel> self(this);
    // Named before it is awaited: a temporary in the awaited expression
    // would be destroyed twice by this compiler.
    std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
        const Json answer =
            co_await ws_.api().request(QStringLiteral("GET"), QStringLiteral("/api/auth/mfa"));
        // self is tested first, because closed_ can't be read once the model is destroyed.
        if (!self || closed_)
            co_return;
        enabled_ = getBool(answer, "enabled").value_or(false);
        loaded_ = true;
    };
    co_await work(std::move(action));
}

void AuthenticatorModel::submit() {
    submitTask();
}

QCoro::Task<> AuthenticatorModel::submitTask() {
    if (!canSubmit())
        co_return;
    QPointer<AuthenticatorModel> self(this);
    if (recoveryCodes_) {
        // "I saved them": the codes stay on screen until the sign-in they carry went through.
        // Named before it is awaited: a temporary in the awaited expression
        // would be destroyed twice by this compiler.
        std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
            // Set only when the enrolment answer carried a token. If accepting it throws, finish()
            // is skipped, the codes remain and the user can press again.
            if (signInAnswer_)
                co_await ws_.acceptAuthentication(*signInAnswer_);
            if (self && !closed_)
                finish(true);
        };
        co_await work(std::move(action));
    } else if (enabled_) {
        // Named before it is awaited: a temporary in the awaited expression
        // would be destroyed twice by this compiler.
        std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
            Json body = Json::object();
            body["code"] = toStd(normalizeCode(code_));
            co_await ws_.api().request(kPost, QStringLiteral("/api/auth/mfa/disable"),
                                       std::move(body));
            if (self && !closed_)
                finish(true);
        };
        co_await work(std::move(action));
    } else if (setup_) {
        // Named before it is awaited: a temporary in the awaited expression
        // would be destroyed twice by this compiler.
        std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
            Json body = Json::object();
            body["code"] = toStd(normalizeCode(code_));
            const auto id = setup_->find("setupId");
            // A missing id is sent as JSON null.
            body["setupId"] = id == setup_->end() ? Json() : *id;
            const Json answer = co_await ws_.api().request(
                kPost, QStringLiteral("/api/auth/mfa/enroll"), std::move(body));
            if (!self || closed_)
                co_return;
            // Dropping the set-up and filling recoveryCodes_ moves the view from "setup" to
            // "codes", and the next submit takes the first branch.
            setup_.reset();
            code_.clear();
            QStringList codes;
            if (const Json* list = getArray(answer, "recoveryCodes"))
                for (const Json& c : *list)
                    if (c.is_string())
                        codes.append(toQString(c.get<std::string>()));
            recoveryCodes_ = codes;
            if (getString(answer, "token"))
                signInAnswer_ = answer;
            else
                signInAnswer_.reset();
        };
        co_await work(std::move(action));
    } else {
        // Named before it is awaited: a temporary in the awaited expression
        // would be destroyed twice by this compiler.
        std::function<QCoro::Task<>()> action = [this, self]() -> QCoro::Task<> {
            Json answer = co_await ws_.api().request(kPost, QStringLiteral("/api/auth/mfa/start"));
            if (!self || closed_)
                co_return;
            // Reached only on success, so a failed start leaves the view "off" with its error.
            code_.clear();
            setup_ = std::move(answer);
        };
        co_await work(std::move(action));
    }
}

void AuthenticatorModel::close() {
    // "Close" answers nothing; it is not offered while the recovery codes are shown.
    if (busy_ || recoveryCodes_)
        return;
    finish(false);
}

void AuthenticatorModel::finish(bool result) {
    if (closed_)
        return;
    // Set before resolving, so that anything reacting to the result finds the model closed and a
    // second finish() returns early. busy_ is lowered here because work() skips its own clean-up
    // once closed_ is set.
    closed_ = true;
    busy_ = false;
    done_.resolve(result);
    emit finished(result);
}

}  // namespace kelvo::app
