/*
 * Holds the state behind a dialog that lists the server's agents and changes them. load() asks for
 * the configuration and, where the feature is offered, for the agents; views reread their
 * properties on the changed signal. Each change packs its request into a callable and hands it to
 * runChange(), which lets one run at a time, records a failure and starts a new load. Coroutines
 * that use the model after a wait first check the lifetime token and closed_, since the model may
 * be gone or closed by then.
 */
#include "app/network/ai_connect/ai_connect_model.h"

#include "app/account/account_labels.h"
#include "app/account/path_segment.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {

AiConnectModel::AiConnectModel(Workspace& workspace, SignInDialogs* dialogs, QObject* parent)
    : QObject(parent),
      ws_(workspace),
      dialogs_(dialogs),
      arabic_(workspace.arabic()),
      setup_(new McpSetupModel(workspace, this)) {}

// Ends the lifetime before the members are destroyed, so a coroutine resumed later finds its token
// dead and leaves them alone.
AiConnectModel::~AiConnectModel() {
    lifetime_.end();
}

// The order of the tests matters. A failure hides a list kept from an earlier load, and a reload
// over an existing list still shows Listed, so the rows don't vanish while it runs.
int AiConnectModel::section() const {
    if (!answered_)
        return Loading;
    if (loadError_)
        return Failed;
    if (!agents_)
        return loading_ ? Loading : Unavailable;
    return Listed;
}

// A missing delegator, a missing "active" or an unknown user id all give false; the empty-owner
// test keeps an agent without an owner from matching.
bool AiConnectModel::ownActive(const Json& agent) const {
    const Json* delegator = getObject(agent, "delegator");
    const QString owner = delegator ? idText(delegator->value("id", Json())) : QString();
    return getBool(agent, "active").value_or(false) && ws_.userId() && !owner.isEmpty() &&
           owner == *ws_.userId();
}

// Built anew on each read. The expanded state is looked up by agent id, so an open row stays open
// when a reload replaces the list.
QVariantList AiConnectModel::agentRows() const {
    QVariantList rows;
    if (!agents_)
        return rows;
    for (const Json& agent : *agents_) {
        const QString id = idText(agent.value("id", Json()));
        const Json* delegator = getObject(agent, "delegator");
        QVariantList tokens;
        for (const Json& t : Api::rows(agent, "tokens"))
            tokens.append(QVariantMap{
                {QStringLiteral("id"), idText(t.value("id", Json()))},
                {QStringLiteral("prefix"),
                 getString(t, "prefix").value_or(QString()) + QStringLiteral("…")},
                {QStringLiteral("ends"), endsLine(t, arabic_)},
            });
        rows.append(QVariantMap{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), getString(agent, "name").value_or(QString())},
            {QStringLiteral("own"), ownActive(agent)},
            {QStringLiteral("active"), getBool(agent, "active").value_or(false)},
            {QStringLiteral("delegator"),
             delegator ? getString(*delegator, "name").value_or(QString()) : QString()},
            {QStringLiteral("expanded"), expanded_.contains(id)},
            {QStringLiteral("tokens"), tokens},
        });
    }
    return rows;
}

void AiConnectModel::setTab(int tab) {
    if ((tab != 0 && tab != 1) || tab == tab_)
        return;
    tab_ = tab;
    emit changed();
}

// Clears the last change's error, which load() leaves alone so that the message survives the
// reload after a failed change.
void AiConnectModel::refresh() {
    if (closed_)
        return;
    error_.clear();
    load();
}

// If a second load starts while the first waits, the counter goes from 1 to 2. The first then sees
// 1 != 2 and leaves without touching anything, even loading_, which the second will clear.
QCoro::Task<> AiConnectModel::load() {
    const LifetimeToken alive = lifetime_.token();
    // Only the newest load decides what the list shows.
    const quint64 generation = ++loadGeneration_;
    loading_ = true;
    emit changed();
    std::optional<std::vector<Json>> agents;
    std::optional<QString> failure;
    try {
        QCoro::Task<Json> config =
            ws_.api().request(QStringLiteral("GET"), QStringLiteral("/api/config"));
        const Json answer = co_await std::move(config);
        if (!alive || closed_ || generation != loadGeneration_)
            co_return;
        const Json* features = getObject(answer, "features");
        // answer.end() is only a filler when there is no "features" object; the condition tests
        // `features` first, so iterators of different objects are never compared. Anything but a
        // boolean true leaves `agents` empty, which section() reports as Unavailable.
        const auto offered = features ? features->find("aiConnect") : answer.end();
        if (features && offered != features->end() && offered->is_boolean() &&
            offered->get<bool>()) {
            QCoro::Task<Json> list =
                ws_.api().request(QStringLiteral("GET"), QStringLiteral("/api/agents"));
            const Json listed = co_await std::move(list);
            if (!alive || closed_ || generation != loadGeneration_)
                co_return;
            agents = Api::rows(listed, "agents");
        }
    } catch (...) {
        if (!alive || closed_ || generation != loadGeneration_)
            co_return;
        failure = errorText(std::current_exception(), arabic_);
    }
    loading_ = false;
    answered_ = true;
    loadError_ = failure;
    // A failed load keeps the previous list; a successful one replaces it, also with none when the
    // feature is no longer offered.
    if (!failure)
        agents_ = std::move(agents);
    emit changed();
}

// Judges by the list last loaded; an id that is not in it gives false.
bool AiConnectModel::ownActiveAgent(const QString& agentId) const {
    if (!agents_)
        return false;
    for (const Json& agent : *agents_)
        if (idText(agent.value("id", Json())) == agentId)
            return ownActive(agent);
    return false;
}

void AiConnectModel::toggleExpanded(const QString& agentId) {
    if (expanded_.contains(agentId))
        expanded_.remove(agentId);
    else
        expanded_.insert(agentId);
    emit changed();
}

// `work` is taken by value so it lives in this coroutine's frame: the callables are lambda
// coroutines, and their captures must outlast every wait inside them. Failures end up in error_
// and are not passed on to the caller.
QCoro::Task<> AiConnectModel::runChange(std::function<QCoro::Task<>()> work) {
    const LifetimeToken alive = lifetime_.token();
    if (busy_ || closed_)
        co_return;
    busy_ = true;
    error_.clear();
    emit changed();
    try {
        QCoro::Task<> running = work();
        co_await std::move(running);
    } catch (...) {
        if (alive && !closed_)
            error_ = errorText(std::current_exception(), arabic_);
    }
    if (!alive || closed_)
        co_return;
    // The reload starts (and tells) before the change lets go, so nothing can start in between.
    busy_ = false;
    // Not awaited. A QCoro task runs at once up to its first wait, so loading_ is already true
    // when this returns and canAct() never turns true in between. The reload also follows a failed
    // change.
    load();
}

// The returned task is dropped, here and in the other wrappers; a QCoro coroutine runs on without
// its handle.
void AiConnectModel::createAgent(const QString& name) {
    createAgentTask(name);
}

// Takes the name by value, because the caller's string may be gone after the first wait. The limit
// of 60 applies to the trimmed name.
QCoro::Task<> AiConnectModel::createAgentTask(QString name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > kNameLimit || !canAct())
        co_return;
    Workspace& ws = ws_;
    const ViewContext ctx = context();
    // Captures the workspace and copies, not `this`, so the request can finish after the model is
    // gone; the workspace has to outlive it.
    std::function<QCoro::Task<>()> work = [&ws, ctx, trimmed]() -> QCoro::Task<> {
        const Json body{{"name", toStd(trimmed)}};
        // Passed as a callable, so the request is not sent before withRecentSignIn() calls it.
        std::function<QCoro::Task<Json>()> post = [&ws, body]() -> QCoro::Task<Json> {
            return ws.api().request(QStringLiteral("POST"), QStringLiteral("/api/agents"), body);
        };
        QCoro::Task<Json> write = withRecentSignIn<Json>(ctx, ws, std::move(post));
        co_await std::move(write);
    };
    QCoro::Task<> change = runChange(std::move(work));
    co_await std::move(change);
}

void AiConnectModel::createToken(const QString& agentId) {
    createTokenTask(agentId);
}

QCoro::Task<> AiConnectModel::createTokenTask(QString agentId) {
    if (!canAct() || !ownActiveAgent(agentId))
        co_return;
    Workspace& ws = ws_;
    const ViewContext ctx = context();
    const LifetimeToken alive = lifetime_.token();
    // Unlike the other changes this one uses members after its wait, hence the captured `this`
    // together with the token that guards it.
    std::function<QCoro::Task<>()> work = [this, &ws, ctx, alive, agentId]() -> QCoro::Task<> {
        const Json body{{"name", "MCP"},
                        {"scopes", Json::array({"agent:devices", "agent:sessions"})},
                        {"days", 1}};
        const QString path =
            QStringLiteral("/api/agents/") + pathSegment(agentId) + QStringLiteral("/tokens");
        std::function<QCoro::Task<Json>()> post = [&ws, path, body]() -> QCoro::Task<Json> {
            return ws.api().request(QStringLiteral("POST"), path, body);
        };
        QCoro::Task<Json> write = withRecentSignIn<Json>(ctx, ws, std::move(post));
        const Json answer = co_await std::move(write);
        const auto token = getString(answer, "token");
        if (!alive || closed_ || !token || token->isEmpty())
            co_return;
        // Shown once; the change (and so the dialog) stays busy until it is closed.
        createdToken_ = *token;
        tokenDialog_.emplace();
        // Taken before the signal: a listener could call closeTokenDialog() straight away, which
        // empties tokenDialog_.
        Future<void> shown = tokenDialog_->future();
        emit changed();
        co_await shown;
    };
    QCoro::Task<> change = runChange(std::move(work));
    co_await std::move(change);
}

void AiConnectModel::closeTokenDialog() {
    if (!createdToken_)
        return;
    createdToken_.reset();
    if (tokenCheck_)
        tokenCheck_->close();
    // Resolving can resume the waiting change, so the promise is moved out and the state cleared
    // and announced first. A moved-from optional still counts as filled, which is why reset()
    // follows.
    std::optional<Promise<void>> shown = std::move(tokenDialog_);
    tokenDialog_.reset();
    emit changed();
    if (shown)
        shown->resolve();
}

void AiConnectModel::revokeToken(const QString& agentId, const QString& tokenId) {
    revokeTokenTask(agentId, tokenId);
}

QCoro::Task<> AiConnectModel::revokeTokenTask(QString agentId, QString tokenId) {
    if (!canAct() || !ownActiveAgent(agentId))
        co_return;
    Workspace& ws = ws_;
    const QString path = QStringLiteral("/api/agents/") + pathSegment(agentId) +
                         QStringLiteral("/tokens/") + pathSegment(tokenId);
    // The path is built beforehand and copied in, so nothing here reads the model after the wait.
    std::function<QCoro::Task<>()> work = [&ws, path]() -> QCoro::Task<> {
        QCoro::Task<Json> remove = ws.api().request(QStringLiteral("DELETE"), path);
        co_await std::move(remove);
    };
    QCoro::Task<> change = runChange(std::move(work));
    co_await std::move(change);
}

void AiConnectModel::revokeAgent(const QString& agentId) {
    revokeAgentTask(agentId);
}

QCoro::Task<> AiConnectModel::revokeAgentTask(QString agentId) {
    if (!canAct() || !ownActiveAgent(agentId))
        co_return;
    Workspace& ws = ws_;
    const QString path = QStringLiteral("/api/agents/") + pathSegment(agentId);
    std::function<QCoro::Task<>()> work = [&ws, path]() -> QCoro::Task<> {
        QCoro::Task<Json> remove = ws.api().request(QStringLiteral("DELETE"), path);
        co_await std::move(remove);
    };
    QCoro::Task<> change = runChange(std::move(work));
    co_await std::move(change);
}

void AiConnectModel::openTokenCheck(const QString& token) {
    if (closed_)
        return;
    // At most one check is open; an earlier one is closed before its successor is made.
    if (tokenCheck_)
        tokenCheck_->close();
    auto* check = new McpTokenCheckModel(ws_.api(), arabic_, token, this);
    tokenCheck_ = check;
    connect(check, &McpTokenCheckModel::closed, this, [this, check]() {
        // Only the current check clears the pointer, so a late signal from an older one cannot
        // drop its successor. Deletion is deferred because the check is still emitting.
        if (tokenCheck_ == check) {
            tokenCheck_ = nullptr;
            emit changed();
        }
        check->deleteLater();
    });
    emit changed();
}

void AiConnectModel::setTaskText(const QString& text) {
    // Cut first, then trimmed: 1205 characters that start with 10 spaces become 1200, then at most
    // 1190. An edit that changes only outer spaces gives the same text and no signal.
    const QString trimmed = text.left(kTaskLimit).trimmed();
    if (trimmed == taskText_)
        return;
    taskText_ = trimmed;
    emit changed();
}

// Index 0 is the screen template; any other value gives the input one.
QString AiConnectModel::templateText(int index) const {
    const AppLocalizations& l = l10nFor(arabic_);
    return index == 0 ? l.aiTemplateScreen() : l.aiTemplateInput();
}

QString AiConnectModel::instructions() const {
    if (taskText_.isEmpty())
        return {};
    return l10nFor(arabic_).aiPreamble() + QStringLiteral("\n\n") + taskText_;
}

bool AiConnectModel::requestClose() {
    if (closed_)
        return true;
    if (busy_)
        return false;
    // Set before anything is closed or emitted, so a slot that calls back in returns early and
    // closed() is emitted only once.
    closed_ = true;
    if (tokenCheck_)
        tokenCheck_->close();
    emit closed();
    return true;
}

}  // namespace kelvo::app
