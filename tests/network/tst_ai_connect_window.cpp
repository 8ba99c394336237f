// AI Connect in Kelvo Remote's own window against the test server, signed in as the demo
// account: an agent and a one-day MCP token made through a recent sign-in, the token shown once
// and accepted by the check; after "Revoke token" the same check is refused.
#include <QQuickItem>
#include <QSettings>
#include <QtTest>

#include "app/account/account_screens.h"
#include "app/account/auth_dialog_model.h"
#include "app/app_plugins.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/state/workspace.h"
#include "app/network/agent_token.h"
#include "app/network/ai_connect/ai_connect_screens.h"
#include "native/host/main_window.h"
#include "tests/core/native/run_task.h"
#include "tests/support/server_hooks.h"
#include "tests/support/test_server_process.h"

// Runs one long scenario in which each step needs the state left by the one before: server
// process, settings, window, sign-in, agent, token, check, revocation. Signing in, creating and
// revoking are called on the dialog models directly, while running the check and leaving the token
// dialog go through mouse clicks on items found by object name. A handler connected midway answers
// the sign-in dialogs and counts them, and that count is compared after the agent is made and
// again at the end.
KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::test;

namespace {

QString plain(QString text) {
    for (const char16_t mark : {u'\u2066', u'\u2067', u'\u2068', u'\u2069'})
        text.remove(QChar(mark));
    return text;
}

// Gives null for an item that is missing, hidden or disabled, so QTRY_VERIFY can poll it until the
// QML has caught up with the model.
QQuickItem* clickable(QQuickWindow& window, const char* name) {
    auto* item = window.contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
    return item && item->isVisible() && item->isEnabled() ? item : nullptr;
}

// Clicks the middle of a visible item of the window once, as a person would.
void click(QQuickWindow& window, QQuickItem* item) {
    // mouseClick expects window coordinates, so the centre is mapped out of the item's own. The
    // item must not be null; callers wait on clickable() first.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
}

}  // namespace

class TestAiConnectWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void agentTokenMadeCheckedAndRevoked();
};

void TestAiConnectWindow::initTestCase() {
    // These names choose the store QSettings opens, so they must be set before the first QSettings
    // object. Otherwise clear() would empty a different store.
    QCoreApplication::setOrganizationName("halvar");
    QCoreApplication::setApplicationName("kelvo-remote-ai-connect-test");
    QSettings().clear();
}

void TestAiConnectWindow::agentTokenMadeCheckedAndRevoked() {
    TestServerProcess server({QStringLiteral("--demo")});
    QVERIFY2(server.start(), qPrintable(server.errorOutput()));
    const QString base = server.baseUrl().toString();
    QStringList demo;
    // The server prints its account as "demo: " followed by two words. mid(6) cuts off those six
    // characters, and the split leaves the email in demo[0] and the password in demo[1].
    for (const QString& line : server.extraLines())
        if (line.startsWith(QStringLiteral("demo: ")))
            demo = line.mid(6).split(QLatin1Char(' '));
    QCOMPARE(demo.size(), 2);
    // The address has to be stored before the window is constructed and started, since nothing
    // later in the test hands it over.
    QSettings().setValue("server", base);
    QSettings().sync();

    native::MainWindow window;
    window.start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    app::Workspace& ws = *window.appState()->workspace();
    QTRY_VERIFY_WITH_TIMEOUT(ws.initialized(), 10000);

    // Signed in as the demo account through the sign-in dialog.
    auto* screens = window.rootObject()->findChild<app::AccountScreens*>();
    QVERIFY(screens);
    screens->openAuthDialog(false);
    QTRY_VERIFY(screens->authDialogModel() != nullptr);
    screens->authDialogModel()->setEmail(demo[0]);
    screens->authDialogModel()->setPassword(demo[1]);
    runTask(screens->authDialogModel()->submitTask(), 10000);
    // Both halves matter: the session must be signed in and the dialog's model gone, because the
    // handler below treats any model it finds as a new request to sign in.
    QTRY_VERIFY_WITH_TIMEOUT(ws.signedIn() && screens->authDialogModel() == nullptr, 10000);

    // From now on the server wants a fresh sign-in for security changes; the sign-in dialog that
    // asks for it is answered as the demo user would.
    QCOMPARE(callServer(base, "POST", "/__test/recent-sign-in",
                        Json{{"maxAgeMs", 600000}, {"ageExisting", true}})
                 .status,
             200);
    int reSignIns = 0;
    // A QPointer turns null when its model is destroyed, so a later dialog allocated at the same
    // address is not mistaken for one already answered.
    QPointer<app::AuthDialogModel> answered;
    connect(screens, &app::AccountScreens::screensChanged, this, [&]() {
        app::AuthDialogModel* d = screens->authDialogModel();
        if (!d || d == answered)
            return;
        // Recorded before the fields are filled and submitted, so a further screensChanged for the
        // same dialog neither submits it again nor raises the count.
        answered = d;
        ++reSignIns;
        d->setEmail(demo[0]);
        d->setPassword(demo[1]);
        d->submit();
    });

    auto* opener = window.rootObject()->findChild<app::AiConnectScreens*>();
    QVERIFY(opener);
    opener->openAiConnect();
    QTRY_VERIFY(opener->dialog() != nullptr);
    app::AiConnectModel* dialog = opener->dialog();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->section() == app::AiConnectModel::Listed && dialog->canAct(),
                             10000);
    QTRY_VERIFY(window.contentItem()->findChild<QQuickItem*>("aiConnectDialog") ||
                window.contentItem()->findChild<QQuickItem*>("aiCreateAgent"));

    const QString name = QStringLiteral("Window helper");
    // The task includes the renewed sign-in, which the handler above answers while runTask waits.
    runTask(dialog->createAgentTask(name), 15000);
    QCOMPARE(reSignIns, 1);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->canAct(), 10000);
    QVERIFY2(dialog->error().isEmpty(), qPrintable(dialog->error()));
    QString agentId;
    // Rows are matched by name only here; creating and revoking tokens take the agent's id.
    for (const QVariant& row : dialog->agentRows())
        if (row.toMap()["name"].toString() == name)
            agentId = row.toMap()["id"].toString();
    QVERIFY(!agentId.isEmpty());

    // The one-day token, shown once in its dialog.
    dialog->createToken(agentId);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->createdToken().isEmpty(), 10000);
    const QString token = dialog->createdToken();
    QVERIFY(app::isAgentTokenForm(token));
    QTRY_VERIFY(window.contentItem()->findChild<QQuickItem*>("agentToken") != nullptr);
    auto* shown = window.contentItem()->findChild<QQuickItem*>("agentToken");
    QTRY_VERIFY(shown->isVisible());
    QCOMPARE(shown->property("text").toString(), token);
    // The dialog refuses to close while the created token is still on show. The same call succeeds
    // at the end, once the token has been dismissed.
    QVERIFY(!dialog->requestClose());

    // "Check MCP token", then "Run check", clicked in the window.
    QTRY_VERIFY(clickable(window, "agentTokenCheck"));
    click(window, clickable(window, "agentTokenCheck"));
    QTRY_VERIFY(dialog->tokenCheck() != nullptr);
    // Opened from the token dialog, the check already holds the new token, so nothing is typed.
    QCOMPARE(dialog->tokenCheck()->token(), token);
    QTest::qWait(200);  // the dialog is laid out
    QTRY_VERIFY(clickable(window, "mcpRunCheck"));
    click(window, clickable(window, "mcpRunCheck"));
    QTRY_VERIFY2_WITH_TIMEOUT(!dialog->tokenCheck()->accepted().isEmpty(),
                              qPrintable(dialog->tokenCheck()->error()), 10000);
    QCOMPARE(plain(dialog->tokenCheck()->accepted()),
             QStringLiteral("Token accepted for Window helper."));
    auto* notice = window.contentItem()->findChild<QQuickItem*>("mcpCheckAccepted");
    QVERIFY(notice && notice->isVisible());
    QCOMPARE(plain(notice->property("message").toString()),
             QStringLiteral("Token accepted for Window helper."));
    // An accepted check also empties its token field.
    QVERIFY(dialog->tokenCheck()->token().isEmpty());
    dialog->tokenCheck()->close();
    // Waits until the first check's button is gone, so the later lookup of the same object name
    // finds the second check's button.
    QTRY_VERIFY(window.contentItem()->findChild<QQuickItem*>("mcpRunCheck") == nullptr);
    QTest::qWait(100);
    QTRY_VERIFY(clickable(window, "agentTokenClose"));
    click(window, clickable(window, "agentTokenClose"));
    // Closing the dialog clears createdToken; from here on the local copy is the one the test
    // uses.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->createdToken().isEmpty() && dialog->canAct(), 10000);

    // "Revoke token" (after its confirmation), then the same check from the setup.
    QString tokenId;
    // Rows are read afresh because the token was made after the first lookup. front() needs a
    // non-empty list, which holds as this agent has just been given its token.
    for (const QVariant& row : dialog->agentRows())
        if (row.toMap()["id"].toString() == agentId)
            tokenId = row.toMap()["tokens"].toList().front().toMap()["id"].toString();
    QVERIFY(!tokenId.isEmpty());
    runTask(dialog->revokeTokenTask(agentId, tokenId), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->canAct(), 10000);
    dialog->openTokenCheck(QString());
    QTRY_VERIFY(dialog->tokenCheck() != nullptr);
    // The copy kept from creation is entered by hand, so the only difference from the accepted
    // check is the revocation.
    dialog->tokenCheck()->setToken(token);
    QTest::qWait(200);
    QTRY_VERIFY(clickable(window, "mcpRunCheck"));
    click(window, clickable(window, "mcpRunCheck"));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->tokenCheck()->error().isEmpty(), 10000);
    QCOMPARE(dialog->tokenCheck()->error(),
             QStringLiteral("This server rejected the token. Check whether it expired or was "
                            "revoked."));
    // Still one: making the token and revoking it fell within the 600000 ms (ten minutes) allowed
    // after the first renewed sign-in.
    QCOMPARE(reSignIns, 1);
    dialog->tokenCheck()->close();
    QVERIFY(dialog->requestClose());
    QSettings().clear();
}

QTEST_MAIN(TestAiConnectWindow)
#include "tst_ai_connect_window.moc"
