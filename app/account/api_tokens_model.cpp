/*
 * Lists the member's personal access tokens, deletes them and creates new ones with GET, DELETE
 * and POST on /api/tokens. The list model loads the tokens together with the scopes that may be
 * granted, and passes those scopes to the creation form it owns. When the form ends as done, the
 * list loads again to pick up the new token. Each coroutine takes a lifetime token before its
 * first wait and tests it afterwards, since the dialog may be gone when the answer arrives;
 * failures end up as text in error_.
 */
#include "app/account/api_tokens_model.h"

#include "app/account/account_labels.h"
#include "app/account/path_segment.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {

// --- the creation form ---

NewTokenModel::NewTokenModel(Workspace& workspace, ViewContext context, QStringList available,
                             QObject* parent)
    : QObject(parent),
      ws_(workspace),
      context_(std::move(context)),
      arabic_(workspace.arabic()),
      available_(std::move(available)) {}

NewTokenModel::~NewTokenModel() {
    // Ending the lifetime tells coroutines still waiting for an answer that this object's members
    // can no longer be touched.
    lifetime_.end();
}

void NewTokenModel::setName(const QString& name) {
    // The text is cut before it is compared, so typing past the 60th character changes nothing and
    // emits nothing.
    const QString limited = name.left(kNameLimit);
    if (limited == name_)
        return;
    name_ = limited;
    emit changed();
}

QVariantList NewTokenModel::scopeRows() const {
    QVariantList rows;
    for (const QString& scope : available_)
        rows.append(QVariantMap{{QStringLiteral("scope"), scope},
                                {QStringLiteral("label"), scopeLabel(scope, arabic_)},
                                {QStringLiteral("selected"), selected_.contains(scope)}});
    return rows;
}

void NewTokenModel::setScope(const QString& scope, bool selected) {
    // The choice is frozen while the request runs and after the token exists. The last test also
    // keeps a repeated tick from appending the same scope twice.
    if (busy_ || createdToken_ || selected == selected_.contains(scope))
        return;
    if (selected)
        selected_.append(scope);
    else
        selected_.removeAll(scope);
    emit changed();
}

void NewTokenModel::setDays(int days) {
    // Only an offered lifetime is accepted, which keeps the index from lifetimeIndex within the
    // list; the initial 90 has index 1.
    if (busy_ || days == days_ ||
        std::find(std::begin(kLifetimes), std::end(kLifetimes), days) == std::end(kLifetimes))
        return;
    days_ = days;
    emit changed();
}

QVariantList NewTokenModel::lifetimeRows() const {
    QVariantList rows;
    for (const int days : kLifetimes)
        rows.append(QVariantMap{{QStringLiteral("days"), days},
                                {QStringLiteral("label"), lifetimeLabel(days, arabic_)}});
    return rows;
}

int NewTokenModel::lifetimeIndex() const {
    const auto it = std::find(std::begin(kLifetimes), std::end(kLifetimes), days_);
    return int(it - std::begin(kLifetimes));
}

void NewTokenModel::create() {
    createTask();
}

QCoro::Task<> NewTokenModel::createTask() {
    const LifetimeToken alive = lifetime_.token();
    if (busy_ || createdToken_ || ended_)
        co_return;
    const QString name = name_.trimmed();
    // The name is trimmed first, so one made of blanks is refused here and no request is sent.
    if (name.isEmpty() || selected_.isEmpty()) {
        error_ = l10nFor(arabic_).tokensNeedNameScope();
        emit changed();
        co_return;
    }
    busy_ = true;
    error_.clear();
    emit changed();
    Json scopes = Json::array();
    for (const QString& s : selected_)
        scopes.push_back(toStd(s));
    const Json body{{"name", toStd(name)}, {"scopes", scopes}, {"days", days_}};
    Workspace& ws = ws_;
    // The closure holds the workspace by reference and the body by value, but not this form, so it
    // can run without reading the form's members.
    std::function<QCoro::Task<Json>()> post = [&ws, body]() -> QCoro::Task<Json> {
        return ws.api().request(QStringLiteral("POST"), QStringLiteral("/api/tokens"), body);
    };
    try {
        QCoro::Task<Json> write = withRecentSignIn<Json>(context_, ws_, std::move(post));
        const Json answer = co_await std::move(write);
        // This test comes before any member is read. If the form was destroyed during the wait,
        // the local flag is all that may be used.
        if (!alive)
            co_return;
        const auto token = getString(answer, "token");
        // An answer without a token value is thrown into the handler below. Otherwise created()
        // would be true with nothing to show, and the form could no longer be dismissed.
        if (!token || token->isEmpty())
            throw Refusal(l10nFor(arabic_).tokensNoTokenText());
        createdToken_ = *token;
    } catch (...) {
        if (!alive)
            co_return;
        error_ = errorText(std::current_exception(), arabic_);
    }
    busy_ = false;
    emit changed();
}

void NewTokenModel::finish(bool done) {
    // A running request holds the form open, and a form that has ended does not emit finished
    // twice.
    if (ended_ || busy_)
        return;
    // Once the value is shown, only "Done" ends the form, and it reloads the list.
    if (createdToken_ && !done)
        return;
    ended_ = true;
    // The shown value is dropped from the model before anyone hears of the end, as the form itself
    // lives on until its deferred deletion.
    createdToken_.reset();
    emit finished(done);
}

bool NewTokenModel::dismiss() {
    if (!dismissable() || ended_)
        return false;
    finish(false);
    return true;
}

// --- the list ---

ApiTokensModel::ApiTokensModel(Workspace& workspace, SignInDialogs* dialogs, QObject* parent)
    : QObject(parent), ws_(workspace), dialogs_(dialogs), arabic_(workspace.arabic()) {}

ApiTokensModel::~ApiTokensModel() {
    lifetime_.end();
}

QVariantList ApiTokensModel::tokenRows() const {
    QVariantList rows;
    // No rows are given before the first load; loaded() tells that state apart from a member who
    // has no tokens.
    if (!tokens_)
        return rows;
    for (const Json& t : *tokens_)
        rows.append(QVariantMap{
            {QStringLiteral("id"), idText(t.value("id", Json()))},
            {QStringLiteral("name"), getString(t, "name").value_or(QString())},
            {QStringLiteral("prefix"),
             getString(t, "prefix").value_or(QString()) + QStringLiteral("…")},
            {QStringLiteral("scopes"), scopeLine(t, arabic_)},
            {QStringLiteral("ends"), endsLine(t, arabic_)},
        });
    return rows;
}

QCoro::Task<> ApiTokensModel::load() {
    const LifetimeToken alive = lifetime_.token();
    if (!loading_) {
        loading_ = true;
        emit changed();
    }
    try {
        QCoro::Task<Json> get =
            ws_.api().request(QStringLiteral("GET"), QStringLiteral("/api/tokens"));
        const Json answer = co_await std::move(get);
        // An answer that arrives after the dialog has closed is thrown away, as is one for a
        // destroyed model.
        if (!alive || closed_)
            co_return;
        // Tokens and scopes are gathered in locals and stored together, so an exception while
        // reading the answer leaves the earlier list and scopes as they were.
        std::vector<Json> tokens = Api::rows(answer, "tokens");
        QStringList scopes;
        if (const Json* list = getArray(answer, "scopes"))
            for (const Json& s : *list)
                if (s.is_string())
                    scopes << toQString(s.get<std::string>());
        tokens_ = std::move(tokens);
        scopes_ = scopes;
    } catch (...) {
        if (!alive || closed_)
            co_return;
        error_ = errorText(std::current_exception(), arabic_);
    }
    loading_ = false;
    emit changed();
}

void ApiTokensModel::deleteToken(const QString& id) {
    deleteTokenTask(id);
}

// The id is taken by value because the coroutine may outlive the string its caller passed by
// reference.
QCoro::Task<> ApiTokensModel::deleteTokenTask(QString id) {
    const LifetimeToken alive = lifetime_.token();
    if (busy_ || closed_)
        co_return;
    busy_ = true;
    error_.clear();
    emit changed();
    try {
        QCoro::Task<Json> remove = ws_.api().request(
            QStringLiteral("DELETE"), QStringLiteral("/api/tokens/") + pathSegment(id));
        co_await std::move(remove);
        if (!alive)
            co_return;
        // The rows are fetched again instead of being removed locally, and busy_ stays set across
        // both requests so that no other action starts in between.
        QCoro::Task<Json> get =
            ws_.api().request(QStringLiteral("GET"), QStringLiteral("/api/tokens"));
        const Json answer = co_await std::move(get);
        if (!alive || closed_)
            co_return;
        tokens_ = Api::rows(answer, "tokens");
        QStringList scopes;
        if (const Json* list = getArray(answer, "scopes"))
            for (const Json& s : *list)
                if (s.is_string())
                    scopes << toQString(s.get<std::string>());
        scopes_ = scopes;
    } catch (...) {
        if (!alive || closed_)
            co_return;
        error_ = errorText(std::current_exception(), arabic_);
    }
    busy_ = false;
    emit changed();
}

void ApiTokensModel::openNewToken() {
    if (!canCreate() || newToken_ || closed_)
        return;
    // The context carries the list's lifetime token and the sign-in dialogs. The form gets the
    // scopes as they stand now, so a later reload does not alter its choices.
    auto* form = new NewTokenModel(ws_, ViewContext{lifetime_.token(), dialogs_}, scopes_, this);
    newToken_ = form;
    connect(form, &NewTokenModel::finished, this, [this, form](bool done) {
        if (newToken_ == form)
            newToken_ = nullptr;
        // The form is still emitting finished at this point, so it can't be deleted directly.
        form->deleteLater();
        // The reload marks the list busy before the form's end is told, so no moment shows the
        // list without the new token and its actions enabled.
        if (done && !closed_)
            load();
        else
            emit changed();
    });
    emit changed();
}

bool ApiTokensModel::requestClose() {
    if (closed_)
        return true;
    // Only busy_ and an open form hold the dialog open. A plain load sets loading_ instead, and
    // its late answer is dropped because closed_ is set.
    if (busy_ || newToken_)
        return false;
    closed_ = true;
    emit closed();
    return true;
}

}  // namespace kelvo::app
