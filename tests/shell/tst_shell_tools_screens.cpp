// The shell's tool dialogs in the real window, English and Arabic: the workspace list, a refused
// invite code, the palette with a query, plan and usage, and a failed server check. Saved under
// build/screens/ for review.
#include <QtTest>

#include "app/core/state/workspace.h"
#include "app/shell/shell_pages.h"
#include "app/shell/shell_tools.h"
#include "app/shell/workspace_view_model.h"
#include "tests/account/app_window_fixture.h"
#include "tests/support/server_with_accounts.h"
#include "tests/support/shell_window.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// The server starts once and serves both language rows, while each row opens its own window and
// cleanup() closes it. server_ is declared before win_, so the window is destroyed first and the
// server outlives it.
class TstShellToolsScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void dialogs_data();
    void dialogs();

private:
    bool settle(const std::function<bool()>& done) { return win_.settle(done, 10000, 250); }
    bool shown(const QString& name) {
        return settle([&]() { return win_.visible(name); });
    }
    // How many items of that name show (a row holds its value twice, one place shown).
    int visibleCount(const QString& name) {
        int count = 0;
        // A std::function, because the lambda calls itself by name, which a plain auto lambda
        // cannot do. The walk also enters hidden items; that adds nothing to the count, since
        // isVisible() is false below a hidden parent.
        const std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->objectName() == name && item->isVisible())
                ++count;
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(win_.view->contentItem());
        return count;
    }
    // The dialog's items go once the event loop has deleted the closed dialog.
    bool gone(const QString& name) {
        return settle([&]() {
            // Handling pending events does not by itself run deleteLater() deletions here, as the
            // test slot is not inside exec(). Without this line a closed dialog's items could stay
            // in the tree until the wait runs out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !win_.visible(name);
        });
    }

    ServerWithAccounts server_;
    AppWindowFixture win_;
};

void TstShellToolsScreens::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

// Runs after each row, also after a failed one. The health answer set late in dialogs() lives in
// the shared server, so it is replaced by an empty one before the Arabic row starts.
void TstShellToolsScreens::cleanup() {
    win_.close();
    callServer(server_.base(), "POST", "/__test/health", Json::object());
}

void TstShellToolsScreens::dialogs_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("English") << false;
    QTest::newRow("Arabic") << true;
}

void TstShellToolsScreens::dialogs() {
    QFETCH(bool, arabic);
    const QString prefix = QStringLiteral("shell-tools-");
    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 800), arabic, false);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(settle([&]() { return ws.initialized() && win_.visible("homePage"); }));
    // Both rows share one server and one process id, so the language flag keeps their workspace
    // ids apart: with process id 4321 they are "screens-0-4321" and "screens-1-4321".
    const QString home =
        QStringLiteral("screens-%1-%2").arg(arabic).arg(QCoreApplication::applicationPid());
    const QString email = server_.accounts.create(Json{
        {"name", "Samira Haddad"},
        {"workspaces",
         Json::array(
             {{{"id", toStd(home)}, {"name", "Samira's workspace"}, {"role", "owner"}},
              {{"id", toStd(home + "-b")}, {"name", "Harbor Clinic"}, {"role", "technician"}}})}});
    auto in = win_.fx->await(ws.signIn({email, kListsPassword, std::nullopt, std::nullopt}));
    QVERIFY(in.isReady() && ws.signedIn());
    QVERIFY(shown("shellAccount"));
    ShellTools& tools = *vm->tools();

    // The workspace list.
    vm->showWorkspaces();
    QVERIFY(shown("workspaceRow1"));
    QVERIFY(win_.shot(prefix, QStringLiteral("workspaces")));

    // "Join a workspace" with a code the server refuses.
    tools.workspaceList()->joinWorkspace();
    QVERIFY(shown("joinWorkspaceCode"));
    QVERIFY(settle([&]() { return win_.item("joinWorkspaceCode")->hasActiveFocus(); }));
    // The field gets the code for the picture, and the dialog object gets the same code directly,
    // so accept() does not depend on the field passing on a text that nobody typed.
    win_.item("joinWorkspaceCode")->setProperty("text", QStringLiteral("NOPE0000"));
    tools.joinDialog()->setCode(QStringLiteral("NOPE0000"));
    tools.joinDialog()->accept();
    QVERIFY(shown("joinWorkspaceError"));
    QVERIFY(win_.shot(prefix, QStringLiteral("join-error")));
    tools.joinDialog()->cancel();
    // Waits for the deletion too, so that the palette opens over a window without leftovers of
    // this dialog.
    QVERIFY(gone("joinWorkspaceCode"));

    // The palette with a query.
    vm->openTools(QJSValue());
    QVERIFY(shown("toolsSearch"));
    const QString query = arabic ? QString::fromUtf8("رمز") : QStringLiteral("session");
    win_.item("toolsSearch")->setProperty("text", query);
    tools.palette()->setSearch(query);
    // The vanished row shows that the filter has been applied before the picture is taken. A
    // changed query must therefore still not match the downloads tool, in either language.
    QVERIFY(settle([&]() { return !win_.visible("tool_downloads"); }));
    QVERIFY(win_.shot(prefix, QStringLiteral("palette-query")));
    tools.palette()->dismiss();
    QVERIFY(gone("toolsSearch"));

    // Plan and usage, for the owner with a pricing page.
    callServer(
        server_.base(), "POST", "/__test/plan",
        Json{{"workspace", toStd(home)}, {"plan", R"({"plan": "team", "validUntil": 1798675200000,
                                 "limits": {"devices": 25, "connections": 3},
                                 "usage": {"usedSeconds": 5025.4, "nextSessionSeconds": 7200,
                                           "windowHours": 24},
                                 "owner": true, "checkout": {}})"}});
    // The plan answer is posted first so that the dialog finds it when it opens; its "plan" value
    // is a string of JSON text, not a nested object. The 5025.4 used seconds are 1 h 23 min 45.4
    // s, and the next session's 7200 are 2 h. The task stays pending while the dialog is open and
    // is checked after close().
    auto plan = startTask(ShellOpeners::instance().get(QStringLiteral("plan"))(ws));
    QVERIFY(shown("planHeading"));
    QVERIFY(shown("planViewPricing"));
    // The result is kept and verified only after the picture, so a wrong count still leaves a
    // screenshot to look at.
    const bool values = settle([&]() { return visibleCount(QStringLiteral("planValue")) == 4; });
    QVERIFY(win_.shot(prefix, QStringLiteral("plan")));
    // The two limits and the two usage rows show their values.
    QVERIFY(values);
    tools.plan()->close();
    QVERIFY(settle([&]() { return plan.isReady(); }));

    // The server check, failed.
    callServer(server_.base(), "POST", "/__test/health", Json{{"service", "other"}});
    auto check = startTask(ShellOpeners::instance().get(QStringLiteral("connection"))(ws));
    QVERIFY(shown("serverCheckRun"));
    // No error may show before the run, so the one awaited below comes from runCheck() and not
    // from opening the dialog.
    QVERIFY(!win_.visible("serverCheckError"));
    tools.serverCheck()->runCheck();
    QVERIFY(shown("serverCheckError"));
    QVERIFY(win_.shot(prefix, QStringLiteral("server-check-failed")));
    tools.serverCheck()->close();
    QVERIFY(settle([&]() { return check.isReady(); }));
}

// The window lives in this process, so the test needs a GUI application object. The moc include
// below is required because a Q_OBJECT class is defined in a source file.
QTEST_MAIN(TstShellToolsScreens)
#include "tst_shell_tools_screens.moc"
