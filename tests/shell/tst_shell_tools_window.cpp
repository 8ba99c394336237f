// One real kelvo-remote window in a network namespace of its own, on an Xvfb of its own, against
// the test server: a member of two workspaces joins a third by an invitation code typed with
// blanks around it and lands on its Home; then "All tools" finds the server check by a word and
// runs it.
#include <QDir>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/test_server_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/window_steps.h"
#include "tests/support/xvfb_display.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::test;

// The members are declared in the order they are started. Destruction runs the other way, so the
// window goes before the display, the namespace and the server it uses.
class TstShellToolsWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void joinByCodeThenCheckTheServer();
    void cleanupTestCase();

private:
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> ns_;
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<WindowDriver> window_;
};

// A machine without network namespaces skips the test, while a failure in any later step fails it.
// The window comes last because it needs the namespace, the display and the server's port. After a
// skip or an early failure window_ is still null, which cleanupTestCase() allows for.
void TstShellToolsWindow::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
    ns_ = NetworkNamespace::create(&why);
    QVERIFY2(ns_, qPrintable(why));
    display_ = std::make_unique<XvfbDisplay>();
    QVERIFY2(display_->start(), qPrintable(display_->error()));
    window_ = std::make_unique<WindowDriver>();
    QVERIFY2(startWindowIn(*window_, *ns_, *display_, server_->port(), &why), qPrintable(why));
    QVERIFY2(window_->waitForVisible("shellSignIn", kWindowStepMs), qPrintable(window_->error()));
}

void TstShellToolsWindow::joinByCodeThenCheckTheServer() {
    WindowDriver& w = *window_;
// A macro, because QVERIFY2 returns from the function it stands in and so must expand in the test
// body. It evaluates the message after the step, so w.error() belongs to the step that failed.
#define WIN_OK(x) QVERIFY2((x), qPrintable(w.error()))
    QString why;
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    // Four random bytes give eight hex digits, such as "0a1b2c3d", and so the ids "amal-0a1b2c3d"
    // and "harbor-0a1b2c3d".
    const QString tag = toHexLower(secureRandomBytes(4));
    // A member of two workspaces, signed in through the window.
    const QString email = QStringLiteral("amal-%1@example.test").arg(tag);
    const HookAnswer made = callServer(
        base, "POST", "/__test/accounts",
        Json{{"email", toStd(email)},
             {"password", toStd(accountPassword())},
             {"name", "Amal"},
             {"workspaces",
              Json::array(
                  {{{"id", toStd("amal-" + tag)}, {"name", "Amal's workspace"}, {"role", "owner"}},
                   {{"id", toStd("harbor-" + tag)}, {"name", "Harbor"}, {"role", "admin"}}})}});
    QCOMPARE(made.status, 200);
    QVERIFY2(signInThroughWindow(w, email, accountPassword(), &why), qPrintable(why));
    WIN_OK(w.waitFor("shellTeamName", "text", QStringLiteral("Amal"), kWindowStepMs));

    // An invitation into a third workspace, for this address.
    const QString code = getString(callServer(base, "POST", "/__test/workspace-invite",
                                              Json{{"workspace", toStd("northwind-" + tag)},
                                                   {"name", "Northwind's workspace"},
                                                   {"email", toStd(email)}})
                                       .body,
                                   "code")
                             .value_or(QString());
    QVERIFY(!code.isEmpty());

    // "Workspaces" (the team name), then "Join a workspace".
    WIN_OK(w.waitFor("shellTeamName", "enabled", true, kWindowStepMs));
    WIN_OK(w.click("shellTeamName"));
    WIN_OK(w.waitForVisible("workspaceRow1", kWindowStepMs));
    WIN_OK(w.grabTo(QDir(screensDir()).filePath("shell-tools-window-workspaces-en.png")));
    WIN_OK(w.click("workspaceListJoin"));
    WIN_OK(w.waitForVisible("joinWorkspaceCode", kWindowStepMs));
    // typeText() is given no item name, so the field must hold the focus before the keys are sent.
    WIN_OK(w.waitFor("joinWorkspaceCode", "activeFocus", true, kWindowStepMs));
    const QString typed = QStringLiteral("  ") + code + QStringLiteral("  ");
    WIN_OK(w.typeText(typed));
    // The field keeps the blanks as typed: an eight-character code reads back as twelve
    // characters. Joining then succeeds only if the blanks are dropped after this point.
    WIN_OK(w.waitFor("joinWorkspaceCode", "text", typed, kWindowStepMs));
    WIN_OK(w.click("joinWorkspaceAccept"));

    // Home of the new workspace, with the notice and its team name in the header.
    WIN_OK(w.waitFor("kelvoNoticeText", "text",
                     QStringLiteral("Invite accepted. Find the new workspace in Workspaces."),
                     kWindowStepMs));
    // The header shows the short form of the name: the workspace was created as "Northwind's
    // workspace". Seeing it here proves that the window switched to the joined workspace and did
    // not only add it to the list.
    WIN_OK(w.waitFor("shellTeamName", "text", QStringLiteral("Northwind"), kWindowStepMs));
    WIN_OK(w.waitForVisible("homePage", kWindowStepMs));
    QVERIFY(hidden(w, "joinWorkspaceCode"));
    WIN_OK(w.grabTo(QDir(screensDir()).filePath("shell-tools-window-joined-en.png")));

    // "All tools" with the query "server": only the server check.
    WIN_OK(w.waitForVisible("homeAllTools", kWindowStepMs));
    WIN_OK(w.click("homeAllTools"));
    WIN_OK(w.waitForVisible("toolsSearch", kWindowStepMs));
    // This row must show before the query is typed; otherwise its absence below would not prove
    // that the filter removed it.
    WIN_OK(w.waitForVisible("tool_join", kWindowStepMs));
    WIN_OK(w.focus("toolsSearch"));
    WIN_OK(w.typeText(QStringLiteral("server")));
    WIN_OK(w.waitFor("toolsSearch", "text", QStringLiteral("server"), kWindowStepMs));
    // The list may follow the text with a delay, so this is polled. Once this row is gone and the
    // matching one shows, the filter has run and the other rows are checked just once, each
    // failure naming its row.
    QVERIFY(pollUntil([&] { return hidden(w, "tool_join"); }, kWindowStepMs));
    WIN_OK(w.waitForVisible("tool_connection", kWindowStepMs));
    for (const char* other :
         {"tool_join", "tool_devices", "tool_history", "tool_support", "tool_workspaces",
          "tool_team", "tool_plan", "tool_ai", "tool_tokens", "tool_downloads"})
        QVERIFY2(hidden(w, other), other);
    WIN_OK(w.grabTo(QDir(screensDir()).filePath("shell-tools-window-palette-en.png")));
    WIN_OK(w.click("tool_connection"));

    // "Run check": reached, in whole milliseconds.
    WIN_OK(w.waitForVisible("serverCheckRun", kWindowStepMs));
    QVERIFY(hidden(w, "serverCheckReached"));
    WIN_OK(w.click("serverCheckRun"));
    // Anchored at both ends and digits only: "Kelvo server reached in 12 ms." matches, "12.5 ms"
    // does not.
    const QRegularExpression reached(QStringLiteral(R"(^Kelvo server reached in \d+ ms\.$)"));
    QString message;
    // The text and the visibility must both hold in the same pass. message is declared outside the
    // lambda so that a timeout reports the last text read, which is empty if the property could
    // not be read.
    QVERIFY2(pollUntil(
                 [&] {
                     const auto value = w.property("serverCheckReached", "message");
                     message = value ? value->toString() : QString();
                     return reached.match(message).hasMatch() && !hidden(w, "serverCheckReached");
                 },
                 kWindowStepMs),
             qPrintable(message + " " + w.error()));
    WIN_OK(w.grabTo(QDir(screensDir()).filePath("shell-tools-window-check-en.png")));
#undef WIN_OK
}

// The outcome and the error text are copied before the reset destroys the driver. The reset comes
// before the check because a failing QVERIFY2 returns at once and would leave the window to the
// destructor.
void TstShellToolsWindow::cleanupTestCase() {
    if (window_) {
        const bool quit = window_->quit();
        const QString error = window_->error();
        window_.reset();
        QVERIFY2(quit, qPrintable(error));
    }
}

// This process creates no GUI application and so needs no display itself; the window under test
// gets the Xvfb one.
QTEST_GUILESS_MAIN(TstShellToolsWindow)
#include "tst_shell_tools_window.moc"
