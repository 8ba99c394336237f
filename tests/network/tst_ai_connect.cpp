// AI Connect against a real test server: the agent list and its rows, the changes one at a time
// with the recent sign-in, the one-day token shown once, the token check, the setup and the
// instructions.
#include <QTcpServer>
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/state/workspace.h"
#include "app/network/agent_token.h"
#include "app/network/ai_connect/ai_connect_model.h"
#include "app/network/ai_connect/mcp_setup_model.h"
#include "app/network/ai_connect/mcp_token_check_model.h"
#include "tests/account/tools_fixture.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Removes the Unicode isolate marks U+2066 to U+2069, which are invisible but would make a
// comparison with plain text fail. Use it where a name is set into a sentence.
QString plain(QString text) {
    for (const char16_t mark : {u'\u2066', u'\u2067', u'\u2068', u'\u2069'})
        text.remove(QChar(mark));
    return text;
}

// Expected for a revoked token; the expired case checks the Arabic wording of the same message.
const QString kRejected =
    QStringLiteral("This server rejected the token. Check whether it expired or was revoked.");

}  // namespace

// Runs the AI Connect models against one server process that lives for the whole run, while the
// workspace, screens and model are rebuilt for each test and each data row. Tests prepare data
// through direct API calls, act through the model, then compare the model's state with the
// server's log of requests. That log outlives a test, so checks that nothing was sent compare
// counts from before and after, or look at a path holding an id made in the same test.
class TstAiConnect : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void notOfferedShowsTheNoticeAndNoAgentsCall_data();
    void notOfferedShowsTheNoticeAndNoAgentsCall();
    void ownOtherAndRevokedRows();
    void loadFailureShowsItsTextUntilRefresh();
    void agentAndTokenThroughRecentSignIn();
    void actionsWaitForTheChangeAndItsReload();
    void changeFailureKeepsTheList();
    void blankAgentNameSendsNothing();
    void tokenCheck();
    void tokenFormIsCheckedBeforeSending_data();
    void tokenFormIsCheckedBeforeSending();
    void unreachableServerShowsItsText();
    void setupFollowsTheTyping();
    void instructions();

private:
    // Creates an account from the tag and signs the workspace in with it. Answers its email, or an
    // empty string when either step fails, so callers wrap it in QVERIFY.
    QString signedIn(const char* tag, Json extra = Json::object());
    // Replaces the current model and waits for its first load. The pointer belongs to model_ and
    // is good until the next open() or cleanup().
    AiConnectModel* open();
    // Needs a signed-in workspace, because the optional token is dereferenced without a check.
    QString bearer() const { return *fx_->ws->api().token(); }
    QString agentId(AiConnectModel* m, const QString& name) const;
    // Creates an agent and a token for it through the API; answers the token.
    QString agentToken(const QString& agent);

    TestServerProcess server_;
    AccountServer accounts_;
    std::unique_ptr<WorkspaceFixture> fx_;
    std::unique_ptr<AccountScreens> screens_;
    // Attached to the screens in init(); it answers the sign-in dialog with the email a test sets
    // and counts the dialogs it met.
    SignInAnswerer answerer_;
    std::unique_ptr<AiConnectModel> model_;
};

void TstAiConnect::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
}

void TstAiConnect::init() {
    fx_ = std::make_unique<WorkspaceFixture>();
    fx_->make(accounts_.base);
    screens_ = std::make_unique<AccountScreens>(*fx_->ws);
    // Starts from a fresh value so that the dialog count and email of the previous test don't
    // carry over.
    answerer_ = SignInAnswerer{};
    answerer_.attach(screens_.get());
}

void TstAiConnect::cleanup() {
    // The server outlives the test, so the demand for a recent sign-in and the feature switch are
    // put back here. QtTest also runs this after a failed test, which keeps one failure from
    // spreading to the next.
    dropRecentSignIn(accounts_.base);
    callServer(accounts_.base, "POST", "/__test/features",
               Json{{"features", {{"aiConnect", true}}}});
    // Order matters: the model was built on the workspace and the screens, and the screens on the
    // workspace, so they go in reverse order of creation. The condition below covers an init()
    // that stopped before a workspace existed.
    model_.reset();
    screens_.reset();
    if (fx_ && fx_->ws)
        fx_->ws->dispose();
    fx_.reset();
}

QString TstAiConnect::signedIn(const char* tag, Json extra) {
    const QString email = accounts_.account(tag, std::move(extra));
    if (email.isEmpty() || !fx_->signIn(email))
        return {};
    return email;
}

AiConnectModel* TstAiConnect::open() {
    model_ = std::make_unique<AiConnectModel>(*fx_->ws, screens_.get());
    fx_->await(model_->load());
    return model_.get();
}

QString TstAiConnect::agentId(AiConnectModel* m, const QString& name) const {
    // Answers the first row with this name, so tests give their agents distinct names. An unknown
    // name gives an empty string, which one test uses to prove that an agent was not created.
    for (const QVariant& row : m->agentRows())
        if (row.toMap()["name"].toString() == name)
            return row.toMap()["id"].toString();
    return {};
}

QString TstAiConnect::agentToken(const QString& agent) {
    const HookAnswer a =
        callAs(accounts_.base, bearer(), "POST", "/api/agents", Json{{"name", toStd(agent)}});
    // A failed creation has no agent object, which leaves the id empty; the token request then
    // fails too and the caller gets an empty string. Tests that depend on the token check for
    // that.
    const Json* record = getObject(a.body, "agent");
    const QString id = record ? getString(*record, "id").value_or(QString()) : QString();
    const HookAnswer t =
        callAs(accounts_.base, bearer(), "POST", "/api/agents/" + id + "/tokens",
               Json{{"name", "MCP"}, {"scopes", {"agent:devices", "agent:sessions"}}, {"days", 1}});
    return getString(t.body, "token").value_or(QString());
}

// Each row is a features value that must count as not offered. The text "true", the number 1 and a
// list holding the right object show that nothing but a JSON true inside an object switches the
// section on.
void TstAiConnect::notOfferedShowsTheNoticeAndNoAgentsCall_data() {
    QTest::addColumn<QString>("features");
    QTest::newRow("no features") << "null";
    QTest::newRow("empty features") << "{}";
    QTest::newRow("aiConnect false") << R"({"aiConnect": false})";
    QTest::newRow("aiConnect a text") << R"({"aiConnect": "true"})";
    QTest::newRow("aiConnect 1") << R"({"aiConnect": 1})";
    QTest::newRow("features a list") << R"([{"aiConnect": true}])";
}

void TstAiConnect::notOfferedShowsTheNoticeAndNoAgentsCall() {
    QFETCH(QString, features);
    QVERIFY(!signedIn("ai-off").isEmpty());
    QCOMPARE(callServer(accounts_.base, "POST", "/__test/features",
                        Json{{"features", *parseJson(features.toUtf8())}})
                 .status,
             200);
    // Counted before the model opens, so agent requests logged by earlier tests don't matter.
    const size_t before = toolRequests(accounts_.base, "/api/agents").size();
    AiConnectModel* m = open();
    QCOMPARE(m->section(), int(AiConnectModel::Unavailable));
    QVERIFY(m->agentRows().isEmpty());
    QCOMPARE(toolRequests(accounts_.base, "/api/agents").size(), before);
    // A refresh shows the loading state while it runs, then the notice again.
    m->refresh();
    // Read straight after refresh(), with no turn of the event loop between, so the loading state
    // must be set before the call returns.
    QCOMPARE(m->section(), int(AiConnectModel::Loading));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !m->loading(); }));
    QCOMPARE(m->section(), int(AiConnectModel::Unavailable));
}

void TstAiConnect::ownOtherAndRevokedRows() {
    QVERIFY(!signedIn("ai-rows").isEmpty());
    const QString ws = *fx_->ws->workspaceId();
    // A second member of the same workspace, whose agent the signed-in user can see but does not
    // own.
    const QString other = accounts_.account(
        "ai-rows-other",
        Json{{"name", "Rania"}, {"workspaces", {{{"id", toStd(ws)}, {"role", "technician"}}}}});
    const QString otherToken = ServerAccounts{accounts_.base}.token(other);
    QCOMPARE(callAs(accounts_.base, otherToken, "POST", "/api/agents", Json{{"name", "Rania bot"}})
                 .status,
             200);
    QVERIFY(!agentToken(QStringLiteral("Mine")).isEmpty());
    callAs(accounts_.base, bearer(), "POST", "/api/agents", Json{{"name", "Old"}});
    AiConnectModel* m = open();
    QCOMPARE(m->section(), int(AiConnectModel::Listed));
    // The agent is revoked by a direct call that the model knows nothing of, so the load below is
    // needed before the rows show it.
    QCOMPARE(callAs(accounts_.base, bearer(), "DELETE", "/api/agents/" + agentId(m, "Old")).status,
             200);
    fx_->await(m->load());

    // This check guards the sorting below, where a row with neither of the two expected names
    // falls through to old. With three rows, each variable gets its own.
    QCOMPARE(m->agentRows().size(), 3);
    QVariantMap rania, mine, old;
    for (const QVariant& row : m->agentRows()) {
        const QVariantMap r = row.toMap();
        (r["name"] == "Rania bot" ? rania : r["name"] == "Mine" ? mine : old) = r;
    }
    QCOMPARE(mine["own"].toBool(), true);
    QCOMPARE(mine["tokens"].toList().size(), 1);
    const QVariantMap token = mine["tokens"].toList().front().toMap();
    // The row carries a shortened token: the known prefix at the start and an ellipsis at the end.
    // The dash in the next check stands for a token that has not been used yet.
    QVERIFY(token["prefix"].toString().startsWith(QString(kAgentTokenPrefix)));
    QVERIFY(token["prefix"].toString().endsWith(QStringLiteral("…")));
    QVERIFY(token["ends"].toString().endsWith(QStringLiteral(". Last used —.")));
    QCOMPARE(rania["own"].toBool(), false);
    QCOMPARE(rania["active"].toBool(), true);
    QCOMPARE(rania["delegator"].toString(), QStringLiteral("Rania"));
    // The signed-in user created this agent, yet own is false: a revoked agent loses the mark
    // along with its actions.
    QCOMPARE(old["own"].toBool(), false);
    QCOMPARE(old["active"].toBool(), false);
    // Someone else's agent and a revoked one offer no actions.
    const QString raniaTokens = "/api/agents/" + rania["id"].toString() + "/tokens";
    const QString oldPath = "/api/agents/" + old["id"].toString();
    // This count already holds the DELETE sent above to revoke the agent, so the later check
    // compares with it and does not expect an empty log.
    const size_t oldDeletes = toolRequests(accounts_.base, oldPath, "DELETE").size();
    // The tasks are called directly, past whatever the screen would hide, to show that the model
    // itself refuses. Each must finish without a request and leave the model free.
    fx_->await(m->createTokenTask(rania["id"].toString()));
    fx_->await(m->revokeAgentTask(rania["id"].toString()));
    fx_->await(m->revokeAgentTask(old["id"].toString()));
    QVERIFY(toolRequests(accounts_.base, raniaTokens, "POST").empty());
    QVERIFY(
        toolRequests(accounts_.base, "/api/agents/" + rania["id"].toString(), "DELETE").empty());
    QCOMPARE(toolRequests(accounts_.base, oldPath, "DELETE").size(), oldDeletes);
    QVERIFY(!m->busy());
    // Expansion is remembered per agent across reloads.
    QVERIFY(!mine["expanded"].toBool());
    // Both the flag in the row and expanded() start from collapsed; after the toggle and a reload
    // the state must still be found under the agent's id, and the other agent must be unaffected.
    m->toggleExpanded(mine["id"].toString());
    fx_->await(m->load());
    QVERIFY(m->expanded(mine["id"].toString()));
    QVERIFY(!m->expanded(rania["id"].toString()));
}

void TstAiConnect::loadFailureShowsItsTextUntilRefresh() {
    QVERIFY(!signedIn("ai-fail").isEmpty());
    // The scripted 503 answers the first load, and the later refresh gets the server's real list.
    // The text in the body is what the model must show.
    accounts_.script("/api/agents", Json{{"error", "Agents are resting."}}, 503);
    AiConnectModel* m = open();
    QCOMPARE(m->section(), int(AiConnectModel::Failed));
    QCOMPARE(m->loadError(), QStringLiteral("Agents are resting."));
    // The setup below works without the list.
    m->setup()->setFolder(QStringLiteral("/k"));
    QVERIFY(m->setup()->hasConfig());
    m->refresh();
    // After a failure the section stays Failed while the refresh runs, unlike the not-offered
    // case, which goes back to Loading.
    QCOMPARE(m->section(), int(AiConnectModel::Failed));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !m->loading(); }));
    QCOMPARE(m->section(), int(AiConnectModel::Listed));
    QVERIFY(m->loadError().isEmpty());
}

void TstAiConnect::agentAndTokenThroughRecentSignIn() {
    const QString email = signedIn("ai-create", Json{{"name", "Samir"}});
    QVERIFY(!email.isEmpty());
    AiConnectModel* m = open();
    QCOMPARE(m->section(), int(AiConnectModel::Listed));
    // A new account has no agents, so the one found later must come from the task below.
    QVERIFY(m->agentRows().isEmpty());
    // From here the server wants a recent sign-in for changes. The answerer needs the email before
    // the task starts, since the dialog opens while the task is being awaited.
    demandRecentSignIn(accounts_.base);
    answerer_.email = email;

    fx_->await(m->createAgentTask(QStringLiteral("  Helper bot  ")), 0, 15000);
    QCOMPARE(answerer_.dialogs, 1);
    // The change is followed by a reload, so both flags must clear before the row can be looked up
    // by name.
    QVERIFY(spinUntil(fx_->clock, [&]() { return !m->loading() && !m->busy(); }));
    QVERIFY2(m->error().isEmpty(), qPrintable(m->error()));
    const QString id = agentId(m, QStringLiteral("Helper bot"));
    QVERIFY(!id.isEmpty());
    const auto agentPosts = toolRequests(accounts_.base, "/api/agents", "POST");
    // The name was typed with two spaces on either side and is sent trimmed.
    QCOMPARE(agentPosts.back()["body"], (Json{{"name", "Helper bot"}}));

    // The new sign-in is recent; the token needs no second dialog.
    auto created = startTask(m->createTokenTask(id));
    // The token task was started without waiting for its end, because it does not finish until the
    // token dialog is closed. Awaiting it here would hang; the token's appearance is the sign that
    // the request is done.
    QVERIFY(spinUntil(fx_->clock, [&]() { return !m->createdToken().isEmpty(); }));
    QCOMPARE(answerer_.dialogs, 1);
    const QString token = m->createdToken();
    QVERIFY(isAgentTokenForm(token));
    const auto tokenPosts = toolRequests(accounts_.base, "/api/agents/" + id + "/tokens", "POST");
    QCOMPARE(tokenPosts.size(), size_t(1));
    // The scopes and the one-day life come from the model; the test gave it just the agent's id.
    QCOMPARE(tokenPosts.back()["body"],
             (Json{{"name", "MCP"}, {"scopes", {"agent:devices", "agent:sessions"}}, {"days", 1}}));
    // While the token is shown the change runs: the dialog stays and nothing else starts.
    QVERIFY(m->busy());
    QVERIFY(!m->canAct());
    QVERIFY(!m->requestClose());
    // The refused revocation ends at once without a request, and the token task is still open
    // afterwards.
    fx_->await(m->revokeAgentTask(id));
    QVERIFY(toolRequests(accounts_.base, "/api/agents/" + id, "DELETE").empty());
    QVERIFY(!created.isReady());

    // Closing the dialog is what lets the token task end. Its end brings a reload, so the wait
    // below covers both, and then the model must have forgotten the full token.
    m->closeTokenDialog();
    QVERIFY(spinUntil(fx_->clock, [&]() { return created.isReady() && !m->loading(); }));
    QVERIFY(!m->busy());
    QVERIFY(m->createdToken().isEmpty());
    // The row's prefix ends in an ellipsis, so its last character is cut off before it is compared
    // with the start of the real token.
    const QVariantMap row = m->agentRows().front().toMap();
    QCOMPARE(row["tokens"].toList().size(), 1);
    // The list shows the token by its prefix only.
    QVERIFY(
        token.startsWith(row["tokens"].toList().front().toMap()["prefix"].toString().chopped(1)));
    // The raw answer of the server is searched too: the full token must be absent from the list
    // itself, not just hidden by the model.
    QVERIFY(!QString::fromStdString(
                 dumpJson(callAs(accounts_.base, bearer(), "GET", "/api/agents").body))
                 .contains(token));
}

void TstAiConnect::actionsWaitForTheChangeAndItsReload() {
    QVERIFY(!signedIn("ai-busy").isEmpty());
    QVERIFY(!agentToken(QStringLiteral("Busy bot")).isEmpty());
    AiConnectModel* m = open();
    const QString id = agentId(m, QStringLiteral("Busy bot"));
    // The account has one agent with one token, so taking the front of both lists is enough to
    // find the id.
    const QString tokenId =
        m->agentRows().front().toMap()["tokens"].toList().front().toMap()["id"].toString();
    accounts_.script("/api/agents/" + id + "/tokens/" + tokenId, Json(), 200, 400);
    // Started and not awaited, so the test can look at the model while the request is still
    // running.
    auto revoke = startTask(m->revokeTokenTask(id, tokenId));
    QVERIFY(m->busy());
    QVERIFY(!m->canAct());
    // From the change's end until its reload ends nothing may start. The reload on loopback can
    // end within one turn of the event loop, so every state the model tells is looked at.
    bool reloadSeen = false;
    bool freeTooEarly = false;
    // The slot sees each announced state. Not busy but loading means that the reload has begun;
    // being able to act before that was seen means a gap between the change and its reload, in
    // which a second action could slip in against an old list.
    const auto watch = connect(m, &AiConnectModel::changed, this, [&] {
        if (!m->busy() && m->loading())
            reloadSeen = true;
        if (m->canAct() && !reloadSeen)
            freeTooEarly = true;
    });
    // A second action while the first runs is not sent.
    fx_->await(m->revokeAgentTask(id));
    fx_->await(m->createAgentTask(QStringLiteral("Another")));
    QVERIFY(spinUntil(fx_->clock, [&]() { return revoke.isReady(); }));
    // Waits for the reload apart from the task, because the task can be ready while the list is
    // still being fetched.
    QVERIFY(spinUntil(fx_->clock, [&]() { return reloadSeen && !m->loading(); }));
    // The slot holds references to local variables, and its context is the test object, which
    // outlives this function; left connected, a later signal would write to dead memory.
    disconnect(watch);
    QVERIFY(!freeTooEarly);
    QVERIFY(m->canAct());
    QVERIFY(toolRequests(accounts_.base, "/api/agents/" + id, "DELETE").empty());
    // An empty id means that no row has this name: the creation asked for during the change was
    // dropped, not queued for later.
    QCOMPARE(agentId(m, QStringLiteral("Another")), QString());
    QCOMPARE(m->agentRows().front().toMap()["tokens"].toList().size(), 0);
}

void TstAiConnect::changeFailureKeepsTheList() {
    QVERIFY(!signedIn("ai-change-fail").isEmpty());
    QVERIFY(!agentToken(QStringLiteral("Keeper")).isEmpty());
    AiConnectModel* m = open();
    const QString id = agentId(m, QStringLiteral("Keeper"));
    // Only the revocation is scripted to fail; the list is still answered by the server, so the
    // agent must remain in it, own and usable.
    accounts_.script("/api/agents/" + id, Json{{"error", "Not today."}}, 409);
    fx_->await(m->revokeAgentTask(id));
    // The wait lets a reload that may follow the failure finish, so the error must still stand
    // after it.
    QVERIFY(spinUntil(fx_->clock, [&]() { return !m->loading(); }));
    QCOMPARE(m->error(), QStringLiteral("Not today."));
    QCOMPARE(m->agentRows().size(), 1);
    QVERIFY(m->agentRows().front().toMap()["own"].toBool());
    // Refresh clears it.
    m->refresh();
    // Checked with no wait, so the error goes when the refresh starts and not when its answer
    // arrives.
    QVERIFY(m->error().isEmpty());
}

void TstAiConnect::blankAgentNameSendsNothing() {
    QVERIFY(!signedIn("ai-blank").isEmpty());
    AiConnectModel* m = open();
    const size_t before = toolRequests(accounts_.base, "/api/agents", "POST").size();
    // Covers both a name that is empty after trimming and a null string. Neither may send a
    // request or leave the model busy.
    fx_->await(m->createAgentTask(QStringLiteral("   ")));
    fx_->await(m->createAgentTask(QString()));
    QCOMPARE(toolRequests(accounts_.base, "/api/agents", "POST").size(), before);
    QVERIFY(!m->busy());
}

void TstAiConnect::tokenCheck() {
    QVERIFY(!signedIn("ai-check").isEmpty());
    const QString token = agentToken(QStringLiteral("Checker"));
    QVERIFY(isAgentTokenForm(token));
    AiConnectModel* m = open();
    const QString id = agentId(m, QStringLiteral("Checker"));

    // Surrounding spaces and the line break imitate a careless paste. The header checked below
    // carries the bare token, so the model trims before it tests the form and sends.
    McpTokenCheckModel check(fx_->ws->api(), false,
                             QStringLiteral("  ") + token + QStringLiteral("\n"));
    const size_t before = toolRequests(accounts_.base, "/api/agent/v1/me").size();
    fx_->await(check.checkTask());
    // The agent's name may sit between isolate marks inside the sentence, hence plain().
    QCOMPARE(plain(check.accepted()), QStringLiteral("Token accepted for Checker."));
    QVERIFY(check.error().isEmpty());
    // An accepted token is cleared from the field, while a rejected one stays there for the user
    // to correct, as checked further down.
    QVERIFY(check.token().isEmpty());
    // Only the agent's token went: no user token, no workspace.
    const auto sent = toolRequests(accounts_.base, "/api/agent/v1/me");
    QCOMPARE(sent.size(), before + 1);
    QCOMPARE(getString(sent.back(), "authorization").value_or(QString()),
             QStringLiteral("Bearer ") + token);
    // The question mark is the fallback for a missing entry, so the check passes only when the
    // server logged a workspace value and it was empty.
    QCOMPARE(getString(sent.back(), "workspace").value_or(QStringLiteral("?")), QString());
    // The emptied field now fails the form check.
    fx_->await(check.checkTask());
    QCOMPARE(check.error(), QStringLiteral("Paste a complete Kelvo MCP token."));
    QVERIFY(check.accepted().isEmpty());

    // Revoked.
    const QString tokenId =
        m->agentRows().front().toMap()["tokens"].toList().front().toMap()["id"].toString();
    // Revoked through the model, which was opened after the token was made and so has the row it
    // needs.
    fx_->await(m->revokeTokenTask(id, tokenId));
    check.setToken(token);
    fx_->await(check.checkTask());
    QCOMPARE(check.error(), kRejected);
    QCOMPARE(check.token(), token);

    // Expired.
    const QString second = agentToken(QStringLiteral("Expiring"));
    // The new agent was made behind the model's back; without this load agentId() would answer an
    // empty string and the expiry request would name no agent.
    fx_->await(m->load());
    QCOMPARE(callServer(accounts_.base, "POST", "/__test/agents/expire",
                        Json{{"agentId", toStd(agentId(m, QStringLiteral("Expiring")))}})
                 .status,
             200);
    // The language is fixed at construction, so the Arabic text needs a second model.
    McpTokenCheckModel arabic(fx_->ws->api(), true, second);
    fx_->await(arabic.checkTask());
    QCOMPARE(arabic.error(),
             QStringLiteral("رفض هذا الخادم الرمز. تحقّق من انتهاء صلاحيته أو إلغائه."));

    // A server that answers without a profile.
    accounts_.script("/api/agent/v1/me", Json{{"agent", {{"name", ""}}}});
    // The token is real and well formed, but the scripted profile has an empty agent name. A
    // successful answer without a name must be reported as an error and not as an accepted token.
    const QString third = agentToken(QStringLiteral("Third"));
    check.setToken(third);
    fx_->await(check.checkTask());
    QCOMPARE(check.error(), QStringLiteral("The server did not return an agent profile."));
}

void TstAiConnect::tokenFormIsCheckedBeforeSending_data() {
    QTest::addColumn<QString>("token");
    // A complete token is the prefix and 43 characters. The rows try one fewer, one more and the
    // right length with a dot at the end, so a check of length alone would let the third through.
    const QString body = QStringLiteral("A").repeated(43);
    const QString prefix(kAgentTokenPrefix);
    QTest::newRow("42 characters") << prefix + body.left(42);
    QTest::newRow("44 characters") << prefix + body + QLatin1Char('A');
    QTest::newRow("bad character") << prefix + body.left(42) + QLatin1Char('.');
    QTest::newRow("blank") << "   ";
    QTest::newRow("user token") << "bt-0123456789abcdef";
}

void TstAiConnect::tokenFormIsCheckedBeforeSending() {
    QFETCH(QString, token);
    QVERIFY(!signedIn("ai-form").isEmpty());
    // The form error must come without the token leaving the client, which the unchanged count of
    // profile requests proves.
    const size_t before = toolRequests(accounts_.base, "/api/agent/v1/me").size();
    McpTokenCheckModel check(fx_->ws->api(), false, token);
    fx_->await(check.checkTask());
    QCOMPARE(check.error(), QStringLiteral("Paste a complete Kelvo MCP token."));
    QVERIFY(!check.busy());
    QCOMPARE(toolRequests(accounts_.base, "/api/agent/v1/me").size(), before);
}

void TstAiConnect::unreachableServerShowsItsText() {
    // A port nothing listens on.
    QTcpServer closed;
    // Port 0 lets the system pick a free port. Closing the listener right after reading its number
    // gives an address where a connection is refused at once, without waiting for a timeout.
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    Api api(fx_->clock, QStringLiteral("http://127.0.0.1:%1").arg(port));
    // The token has the right form, with 43 characters after the prefix; otherwise the form check
    // would stop it and the network error would not be reached.
    McpTokenCheckModel check(api, false,
                             QString(kAgentTokenPrefix) + QStringLiteral("b").repeated(43));
    fx_->await(check.checkTask());
    QCOMPARE(
        check.error(),
        QStringLiteral("Cannot reach your Kelvo server. Check the address and connection, then "
                       "try again."));
    QVERIFY(!check.busy());
}

void TstAiConnect::setupFollowsTheTyping() {
    // No sign-in comes first: the setup needs the workspace for its server address, not an
    // account.
    McpSetupModel setup(*fx_->ws);
    QCOMPARE(setup.client(), McpClient::codex);
    // An untouched field shows no error although there is no configuration yet. Once something is
    // typed, even blanks, the same lack of a full path counts as an error.
    QVERIFY(setup.folderError().isEmpty());
    QVERIFY(!setup.hasConfig());
    setup.setFolder(QStringLiteral("src"));
    QCOMPARE(setup.folderError(), QStringLiteral("Enter the full folder path."));
    setup.setFolder(QStringLiteral("   "));
    QCOMPARE(setup.folderError(), QStringLiteral("Enter the full folder path."));
    setup.setFolder(QStringLiteral("/Users/zaz/src/"));
    QVERIFY(setup.folderError().isEmpty());
    // The expected text comes from the shared generator with the trailing slash kept, so the model
    // must pass the folder on as typed.
    QCOMPARE(setup.configText(),
             *mcpClientConfig(McpClient::codex, QStringLiteral("/Users/zaz/src/"), accounts_.base));
    QVERIFY(setup.copyLine().contains(QStringLiteral("~/.codex/config.toml")));
    // Switching the client keeps the folder and rebuilds the text in the other format: JSON for
    // .mcp.json in place of the config.toml one.
    setup.setClientIndex(1);
    QCOMPARE(setup.folder(), QStringLiteral("/Users/zaz/src/"));
    QVERIFY(setup.configText().startsWith(QStringLiteral("{\n  \"mcpServers\"")));
    QVERIFY(setup.copyLine().contains(QStringLiteral(".mcp.json")));
}

void TstAiConnect::instructions() {
    QVERIFY(!signedIn("ai-text").isEmpty());
    AiConnectModel* m = open();
    // Without a task there are no instructions, not even the fixed opening, so there is nothing
    // half-finished to copy. Blanks count as no task.
    QVERIFY(m->instructions().isEmpty());
    m->setTaskText(QStringLiteral("   "));
    QVERIFY(m->instructions().isEmpty());
    m->setTaskText(QStringLiteral("  My screen went grey.  "));
    // Trimming happens when the text is set, so the getter and the instructions built from it
    // agree.
    QCOMPARE(m->taskText(), QStringLiteral("My screen went grey."));
    const QString preamble = QStringLiteral(
        "Help me diagnose this Kelvo support issue. Start with read-only checks and summarize your "
        "findings. Ask before making changes and respect the host’s session permissions.");
    QCOMPARE(m->instructions(), preamble + QStringLiteral("\n\nMy screen went grey."));
    // A chip replaces what was typed.
    m->setTaskText(m->templateText(1));
    // Checking the end and the start together shows that the template stands alone after the
    // opening, with nothing left of the sentence typed before.
    QVERIFY(m->instructions().endsWith(QStringLiteral(
        "triage set to input. Explain what the evidence shows and suggest the next check.")));
    QVERIFY(m->instructions().startsWith(preamble + QStringLiteral("\n\nThe picture is still")));
    m->setTab(1);
    QCOMPARE(m->tab(), 1);
}

QTEST_MAIN(TstAiConnect)
#include "tst_ai_connect.moc"
