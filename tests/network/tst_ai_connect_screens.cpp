// The access tokens, the billing pane and AI Connect in the application's real window, English
// and Arabic, saved under the screens folder for review.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include "app/account/account_screens.h"
#include "app/account/api_tokens_model.h"
#include "app/app_main.h"
#include "app/app_plugins.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/system_appearance.h"
#include "app/network/ai_connect/ai_connect_screens.h"
#include "tests/account/app_window_fixture.h"
#include "tests/account/tools_fixture.h"

KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// Walks one signed-in account through the access tokens, the billing pane and AI Connect, once per
// language, and takes a picture at each stop. Data is put on the server before the screen that
// shows it is opened, so the first load already holds it. The parts share a window and run in a
// fixed order, and each closes its own dialog before the next begins.
class TstAiConnectScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void screens_data();
    void screens();

private:
    // QVERIFY returns from this helper alone, so a picture that can't be saved marks the test as
    // failed but the caller goes on to the next one.
    void shot(const QString& name);
    // Waits for the condition and answers whether it was met in time. Callers check the result
    // themselves, so that a timeout stops the test at the place where it happened.
    bool settle(const std::function<bool()>& done, int timeoutMs = 8000);
    Workspace& ws() { return *win_.workspace; }
    QString bearer() { return *ws().api().token(); }

    TestServerProcess server_;
    AccountServer accounts_;
    AppWindowFixture win_;
    // Both pointers are found in the QML tree and belong to it. They are looked up again for each
    // window and must not be used after cleanup() closes it.
    AccountScreens* account_ = nullptr;
    AiConnectScreens* ai_ = nullptr;
};

void TstAiConnectScreens::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
}

void TstAiConnectScreens::init() {
    // The window must be open before the lookups below, since both objects are children of its
    // root object.
    QVERIFY(win_.open(accounts_.base, QSize(960, 800)));
    account_ = win_.view->rootObject()->findChild<AccountScreens*>();
    ai_ = win_.view->rootObject()->findChild<AiConnectScreens*>();
    QVERIFY(account_);
    QVERIFY(ai_);
}

void TstAiConnectScreens::cleanup() {
    win_.close();
}

bool TstAiConnectScreens::settle(const std::function<bool()>& done, int timeoutMs) {
    return win_.settle(done, timeoutMs, 150);
}

void TstAiConnectScreens::shot(const QString& name) {
    QVERIFY(win_.shot(QStringLiteral("tools-"), name));
}

void TstAiConnectScreens::screens_data() {
    // The flag picks the interface language and also the account tag and names, so the two rows
    // use separate accounts on the shared server.
    QTest::addColumn<bool>("arabic");
    QTest::newRow("English") << false;
    QTest::newRow("Arabic") << true;
}

void TstAiConnectScreens::screens() {
    QFETCH(bool, arabic);
    // Signing in waits until the workspace reports that it has finished starting up.
    QVERIFY(settle([&]() { return ws().initialized(); }));
    const QString email = accounts_.account(arabic ? "shots-ar" : "shots-en",
                                            Json{{"name", arabic ? "سمير" : "Samir"}});
    QVERIFY(
        win_.fx->await(ws().signIn({email, kListsPassword, std::nullopt, std::nullopt})).isReady());
    QVERIFY(ws().signedIn());
    // Set before the first screen opens, so that the pictures of a row share one language.
    ws().setArabic(arabic);
    const QString wsId = *ws().workspaceId();

    // --- access tokens ---
    QCOMPARE(callAs(accounts_.base, bearer(), "POST", "/api/tokens",
                    Json{{"name", arabic ? "تقرير ليلي" : "Nightly report"},
                         {"scopes", {"devices:read", "sessions:read"}},
                         {"days", 90}})
                 .status,
             200);
    QCOMPARE(callAs(accounts_.base, bearer(), "POST", "/api/tokens",
                    Json{{"name", "CI"}, {"scopes", {"audit:read"}}, {"days", 30}})
                 .status,
             200);
    // The dialog opens after both tokens exist. The wait tests the pointer first, because it can
    // still be null at that moment.
    account_->openApiTokens();
    QVERIFY(settle([&]() { return account_->apiTokens() && account_->apiTokens()->loaded(); }));
    QCOMPARE(account_->apiTokens()->tokenRows().size(), 2);
    shot("tokens");
    account_->apiTokens()->openNewToken();
    NewTokenModel* form = account_->apiTokens()->newToken();
    QVERIFY(form);
    form->setName(arabic ? QStringLiteral("لوحة المعلومات") : QStringLiteral("Dashboard"));
    // A scope has to be switched on by name; two are chosen here before the form is sent.
    form->setScope(QStringLiteral("sessions:read"), true);
    form->setScope(QStringLiteral("devices:read"), true);
    // The condition is true at once, so this gives the window time to show the new values and
    // waits for nothing in particular.
    QVERIFY(settle([]() { return true; }));
    shot("token-new");
    QVERIFY(win_.fx->await(form->createTask()).isReady());
    // Creating the token does not close the form: it stays in the created state, which the next
    // picture shows, until finish() is called.
    QVERIFY(form->created());
    QVERIFY(settle([]() { return true; }));
    shot("token-save");
    form->finish(true);
    // Two tokens came from the API and the form added one, so three rows prove that the list was
    // loaded again.
    QVERIFY(settle([&]() { return account_->apiTokens()->tokenRows().size() == 3; }));
    QVERIFY(account_->apiTokens()->requestClose());
    // The pointer turns null when the dialog is gone; waiting for that keeps it out of the billing
    // picture.
    QVERIFY(settle([&]() { return account_->apiTokens() == nullptr; }));

    // --- billing, as the workspace data pane will place it ---
    QCOMPARE(callServer(accounts_.base, "POST", "/__test/billing",
                        Json{{"workspace", toStd(wsId)},
                             {"answer",
                              {{"plan", "Team"},
                               {"seats", 10},
                               {"seatsUsed", 4},
                               {"invoices",
                                {{{"number", "INV-2026-0012"},
                                  {"amount_minor", 12345},
                                  {"currency", "EUR"},
                                  {"issued", 1765000000000},
                                  {"status", "paid"}},
                                 {{"number", "INV-2026-0013"},
                                  {"amount_minor", 48250},
                                  {"currency", "KWD"},
                                  {"issued", 1766000000000},
                                  {"status", "open"}},
                                 {{"number", "INV-2026-0014"},
                                  {"amount_minor", 9000},
                                  {"currency", "JPY"},
                                  {"issued", 1766100000000},
                                  {"status", "void"}}}}}}})
                 .status,
             200);
    // The pane is built from inline QML with the engine of the open window, so it uses the same
    // modules and style as the application.
    QQmlComponent component(win_.view->engine());
    // The wrapper mirrors its children when the workspace is in Arabic. The workspace is a
    // required property, so creation fails without it.
    component.setData(R"(
        import QtQuick
        import Kelvo.Core
        import Kelvo.Account
        Rectangle {
            id: frame
            required property Workspace workspace
            anchors.fill: parent
            color: KelvoStyle.theme.background
            LayoutMirroring.enabled: frame.workspace.arabic
            LayoutMirroring.childrenInherit: true
            BillingPane {
                x: 32; y: 32
                width: Math.min(640, frame.width - 64)
                workspace: frame.workspace
            }
        }
    )",
                      QUrl());
    // Required properties must be given at creation; setting them afterwards would be too late.
    QVariantMap props{{QStringLiteral("workspace"), QVariant::fromValue(&ws())}};
    std::unique_ptr<QObject> billing(
        component.createWithInitialProperties(props, win_.view->engine()->rootContext()));
    // Creation answers null when the QML has an error, and the component's text then says why.
    QVERIFY2(billing, qPrintable(component.errorString()));
    auto* billingItem = qobject_cast<QQuickItem*>(billing.get());
    // This places the pane in the window but does not hand over ownership, which stays with the
    // unique_ptr.
    billingItem->setParentItem(win_.view->rootObject());
    QVERIFY(settle([&]() {
        auto* pane = billingItem->findChild<QQuickItem*>(QStringLiteral("billingPane"));
        return pane && pane->isVisible();
    }));
    // The three invoices differ in how many decimals their currency has: 12345 minor units are
    // 123.45 EUR, 48250 are 48.250 KWD, and 9000 are 9000 JPY. Their states differ as well: paid,
    // open and void.
    shot("billing");
    // Destroying the pane takes it off the window, so it can't cover the AI Connect pictures that
    // follow.
    billing.reset();

    // --- AI Connect ---
    const QString other =
        accounts_.account(arabic ? "shots-other-ar" : "shots-other-en",
                          Json{{"name", arabic ? "رانيا" : "Rania"},
                               {"workspaces", {{{"id", toStd(wsId)}, {"role", "technician"}}}}});
    // The second member's agent is created with that member's own token, which makes it somebody
    // else's in the list.
    const QString otherToken = ServerAccounts{accounts_.base}.token(other);
    callAs(accounts_.base, otherToken, "POST", "/api/agents", Json{{"name", "Rania’s triage bot"}});
    // The id is kept because the expanded row and the new token below both need it.
    const HookAnswer mine =
        callAs(accounts_.base, bearer(), "POST", "/api/agents", Json{{"name", "Support helper"}});
    const QString mineId = getString(*getObject(mine.body, "agent"), "id").value_or(QString());
    callAs(accounts_.base, bearer(), "POST", "/api/agents/" + mineId + "/tokens",
           Json{{"name", "MCP"}, {"scopes", {"agent:devices", "agent:sessions"}}, {"days", 1}});
    // Created and then revoked at once, so the list shows three kinds of row: the user's own
    // agent, another member's, and a revoked one.
    const HookAnswer old =
        callAs(accounts_.base, bearer(), "POST", "/api/agents", Json{{"name", "Old laptop agent"}});
    callAs(accounts_.base, bearer(), "DELETE",
           "/api/agents/" + getString(*getObject(old.body, "agent"), "id").value_or(QString()));

    ai_->openAiConnect();
    QVERIFY(settle([&]() { return ai_->dialog() && !ai_->dialog()->loading(); }));
    AiConnectModel* d = ai_->dialog();
    QCOMPARE(d->section(), int(AiConnectModel::Listed));
    // Opens the user's own agent so that its token is in the picture, and the folder gives the
    // setup a configuration to show.
    d->toggleExpanded(mineId);
    d->setup()->setFolder(QStringLiteral("/Users/samir/src/kelvo"));
    QVERIFY(settle([]() { return true; }));
    shot("ai-setup");
    // The client setup at the end of the tab.
    auto* scroller = win_.view->rootObject()->window()->contentItem()->findChild<QQuickItem*>(
        QStringLiteral("aiSetupScroller"));
    QVERIFY(scroller);
    // The scroller's content item is the part that moves. Its furthest position is the content
    // height less the visible height: content of 1200 in a view of 700 would end at 500.
    auto* flick = scroller->property("contentItem").value<QQuickItem*>();
    QVERIFY(flick);
    flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
    QVERIFY(settle([]() { return true; }));
    shot("ai-setup-client");

    d->setTab(1);
    auto* field = win_.view->rootObject()->window()->contentItem()->findChild<QQuickItem*>(
        QStringLiteral("aiTaskField"));
    QVERIFY(field);
    // The text goes into the field and not into the model, so the wait below also proves that
    // typing reaches the model and produces instructions.
    field->setProperty("text", d->templateText(0));
    QVERIFY(settle([&]() { return !d->instructions().isEmpty(); }));
    shot("ai-instructions");
    d->setTab(0);

    // The created token, then its check over it.
    auto created = startTask(d->createTokenTask(mineId));
    // The token task stays open as long as its dialog does, so the test waits for the token to
    // appear and not for the task to end.
    QVERIFY(settle([&]() { return !d->createdToken().isEmpty(); }));
    shot("ai-token");
    // The check opens with the new token filled in while the token dialog is still up, which puts
    // one over the other in the picture.
    d->openTokenCheck(d->createdToken());
    QVERIFY(d->tokenCheck());
    QVERIFY(win_.fx->await(d->tokenCheck()->checkTask()).isReady());
    QVERIFY(!d->tokenCheck()->accepted().isEmpty());
    QVERIFY(settle([]() { return true; }));
    shot("ai-check");
    // The upper dialog closes first. Closing the token dialog then lets the task end and the list
    // reload, and after that requestClose() is expected to agree.
    d->tokenCheck()->close();
    d->closeTokenDialog();
    QVERIFY(settle([&]() { return created.isReady() && !d->loading(); }));
    QVERIFY(d->requestClose());
    // Waits until the dialog is really gone, so that d is no longer used and the window closes
    // with nothing open.
    QVERIFY(settle([&]() { return ai_->dialog() == nullptr; }));
}

QTEST_MAIN(TstAiConnectScreens)
#include "tst_ai_connect_screens.moc"
