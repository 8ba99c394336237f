// The shell's tool dialogs as view models, without a window, against the real test server on a
// fake clock: the workspace list and joining by code, the refused switch, the all-tools
// palette, plan and usage, and the server check.
#include <QTcpServer>
#include <QtTest>

#include "app/account/account_screens.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"
#include "app/network/ai_connect/ai_connect_screens.h"
#include "app/session/remote_session.h"
#include "app/shell/plan_usage_model.h"
#include "app/shell/server_check_model.h"
#include "app/shell/shell_tools.h"
#include "app/shell/workspace_error.h"
#include "app/shell/workspace_list_model.h"
#include "app/shell/workspace_tools_model.h"
#include "app/shell/workspace_view_model.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/support/shell_server_fixture.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The process id keeps names apart between test processes and the counter between calls, so one
// data row does not meet workspaces left by another. In process 4711 the first call,
// unique("plan"), gives "plan-4711-1".
QString unique(const QString& prefix) {
    static int counter = 0;
    return QStringLiteral("%1-%2-%3")
        .arg(prefix)
        .arg(QCoreApplication::applicationPid())
        .arg(++counter);
}

// One shell over a workspace on a fake clock, its notices recorded.
struct ToolsBed {
    // Declared before the view model, which works on a reference to the workspace held in here.
    WorkspaceFixture fx;
    std::unique_ptr<WorkspaceViewModel> vm;
    // Filled by a connection that captures this bed's address, so a bed has to stay where it was
    // built: it must not be copied or moved after make().
    QStringList notices;

    // Has to run before ws(), tools() or a sign-in, since the workspace and the view model do not
    // exist until then. The notice connection is made before anything is asked of the view model,
    // so early notices are recorded too.
    WorkspaceViewModel& make(const QString& base) {
        fx.make(base);
        vm = std::make_unique<WorkspaceViewModel>(*fx.ws);
        QObject::connect(vm.get(), &WorkspaceViewModel::noticeRequested,
                         [this](const QString& t) { notices << t; });
        return *vm;
    }
    Workspace& ws() { return *fx.ws; }
    ShellTools& tools() { return *vm->tools(); }
    // Drives everything asynchronous in these tests. Each turn releases what is due on the fake
    // clock and then handles network replies and posted events for up to 10 ms. The deadline runs
    // on real time, because the test server answers in real time whatever the fake clock says.
    bool until(const std::function<bool()>& done, int timeoutMs = 8000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired()) {
            fx.clock.flush();
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            10);
        }
        // Asked once more after the loop, so a condition that came true in the last turn still
        // counts when the deadline has passed.
        return done();
    }
    // The order matters: the view model refers to the workspace, so it goes before the workspace
    // is disposed. The null check covers a bed whose make() was not reached.
    ~ToolsBed() {
        vm.reset();
        if (fx.ws)
            fx.ws->dispose();
    }
};

// How many requests the server has counted on a path. Callers take a number before the action and
// compare the difference after it, so requests made earlier do no harm. An answer without a count
// gives -1, which cannot be mistaken for "no calls yet".
int checkCalls(const QString& base, const QString& path) {
    return int(getInt(callServer(base, "GET", "/__test/check-calls?path=" + path).body, "calls")
                   .value_or(-1));
}

}  // namespace

// One server process serves the whole run, while accounts, workspaces and view models are made
// anew inside the tests. Qt Test runs init() and cleanup() around each data row, not just around
// each function, so what a row scripts on the server has to be set up within that row.
class TstShellTools : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { server_.beginTest(); }
    void cleanup();
    void workspaceErrorTexts_data();
    void workspaceErrorTexts();
    void workspaceList_data();
    void workspaceList();
    void joinWorkspace_data();
    void joinWorkspace();
    void joinSwitchesAndLandsHome();
    void refusedSwitchKeepsStatusAndCode_data();
    void refusedSwitchKeepsStatusAndCode();
    void paletteRows_data();
    void paletteRows();
    void paletteSearch_data();
    void paletteSearch();
    void planDurations_data();
    void planDurations();
    void planRows_data();
    void planRows();
    void planPairFailsTogether();
    void pricingPage();
    void serverCheck_data();
    void serverCheck();
    void serverCheckUnreachable();
    void serverCheckSingleFlightAndCleared();
    void serverCheckDroppedAfterClose();

private:
    // Creates an account and returns the address to sign in with. The home workspace comes first
    // in the list and is the one the tests find current after signing in. A second workspace, when
    // named, has the role "admin" whatever role was asked for the home one.
    QString account(const QString& home, const QString& role = QStringLiteral("owner"),
                    const QString& second = {}) {
        Json list =
            Json::array({{{"id", toStd(home)}, {"name", "Home team"}, {"role", toStd(role)}}});
        if (!second.isEmpty())
            list.push_back({{"id", toStd(second)}, {"name", "Second team"}, {"role", "admin"}});
        return server_.accounts.create(Json{{"workspaces", list}});
    }
    ShellServerFixture server_;
};

void TstShellTools::initTestCase() {
    // A failure here makes Qt Test skip the test functions, so a server that does not start is
    // reported once, with its own output as the message.
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

// Runs after a failed row as well, when the test function returned early from a check. That is why
// shared state is put back here and not at the end of the tests that change it.
void TstShellTools::cleanup() {
    // What a test set on the server goes back to the server's own answers.
    callServer(server_.base(), "POST", "/__test/health", Json::object());
    // The opener is static and outlives the models. pricingPage() installs one that refers to its
    // own local variables, so it has to be replaced before another test could call it.
    PlanUsageModel::setUrlOpener([](const QUrl&) { return false; });
    // The palette tests register these pages in an instance shared by the whole process. Without
    // this, the rows a later test sees would depend on which test ran before it.
    for (int page : {1, 2, 3})
        ShellPages::instance().unregisterPage(page);
    server_.endTest();
}

// --- workspace switching and joining ----------------------------------------------------------

void TstShellTools::workspaceErrorTexts_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("invalid invite")
        << "workspace_invite_invalid"
        << "This code has expired or was issued to a different email."
        << QString::fromUtf8("انتهت صلاحية هذا الرمز أو أُصدر لبريد آخر.");
    QTest::newRow("membership stopped")
        << "workspace_membership_inactive"
        << "Ask a workspace administrator to restore your access."
        << QString::fromUtf8("اطلب من مسؤول مساحة العمل استعادة صلاحية وصولك.");
    // Two refusal codes share this sentence, and refusedSwitchKeepsStatusAndCode() expects the
    // same text from a real refusal.
    const QString settings = QStringLiteral(
        "This workspace requires different sign-in or two-step verification settings.");
    const QString settingsAr =
        QString::fromUtf8("تتطلب مساحة العمل طريقة تسجيل دخول أخرى أو إعداد التحقق بخطوتين.");
    QTest::newRow("access denied") << "workspace_access_denied" << settings << settingsAr;
    QTest::newRow("sign-in required") << "workspace_sign_in_required" << settings << settingsAr;
    // Any other code is the server's own sentence, through errorText.
    QTest::newRow("other code") << "workspace_not_found"
                                << "Workspace not found." << l10nFor(true).somethingWentWrong();
}

void TstShellTools::workspaceErrorTexts() {
    QFETCH(QString, code);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    // The message and status are the same in all rows, so a difference in the result can only come
    // from the code.
    const ApiException failure(QStringLiteral("Workspace not found."), 403, code);
    QCOMPARE(workspaceError(failure, false), english);
    QCOMPARE(workspaceError(failure, true), arabic);
    // Coroutines hand failures on as exception pointers, so that form has to be unwrapped to the
    // same text as the exception itself.
    QCOMPARE(workspaceError(std::make_exception_ptr(failure), false), english);
    // A failure that is no server refusal is errorText's.
    const auto plain = std::make_exception_ptr(Refusal(QStringLiteral("Not now.")));
    QCOMPARE(workspaceError(plain, false), QStringLiteral("Not now."));
}

void TstShellTools::workspaceList_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("the current row marked") << "listed";
    QTest::newRow("while busy nothing opens") << "busy";
    QTest::newRow("during a session a notice") << "session";
    QTest::newRow("a failed load inside") << "failed";
}

// The busy and session rows end before a dialog exists, the failed row ends inside the dialog, and
// the listed row goes on to a real switch.
void TstShellTools::workspaceList() {
    QFETCH(QString, state);
    const QString home = unique("list-home"), second = unique("list-second");
    const QString email = account(home, "owner", second);
    ToolsBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QVERIFY(vm.hasWorkspaceList());
    // Left unresolved to keep a task waiting. The task's lambda holds it by reference, so it has
    // to live until it is resolved further down.
    Promise<void> hold;
    if (state == QLatin1String("busy")) {
        // The task stops at hold.future(), which keeps busy() true for the rest of this row.
        startTask(bed.ws().run([&hold]() -> QCoro::Task<> { co_await hold.future(); }));
        QVERIFY(bed.ws().busy());
    } else if (state == QLatin1String("session")) {
        // Handing over a session is enough to count as holding one; the test does not start it or
        // connect it to anything.
        vm.takeSession(std::make_unique<RemoteSession>(bed.ws().api(), true,
                                                       RemoteSession::Options{}, bed.fx.clock));
        QVERIFY(vm.holdsSession());
    } else if (state == QLatin1String("failed")) {
        // Scripted after the sign-in, so the failure waits for the dialog's own load of the list.
        QCOMPARE(callServer(server_.base(), "POST", "/__test/fail",
                            Json{{"path", "/api/workspaces"}, {"status", 500}})
                     .status,
                 200);
    }
    auto shown = startTask(vm.showWorkspaceList());
    if (state == QLatin1String("busy") || state == QLatin1String("session")) {
        // Both refusals are decided before the first suspension: the task is ready without a turn
        // of the event loop. They differ in what the user sees, nothing while busy and a notice
        // during a session.
        QVERIFY(shown.isReady());
        QVERIFY(!bed.tools().workspaceList());
        QCOMPARE(bed.notices, state == QLatin1String("session")
                                  ? QStringList{QStringLiteral("End your current session first.")}
                                  : QStringList{});
        // Lets the busy row's task run to its end. In the session row nothing waits on it.
        hold.resolve();
        return;
    }
    QVERIFY(bed.tools().workspaceList());
    // Valid only while the dialog is open. Once the flow has ended tools().workspaceList() answers
    // null, so the reference must not be used after that.
    WorkspaceListModel& list = *bed.tools().workspaceList();
    QVERIFY(bed.until([&]() { return !list.loading(); }));
    if (state == QLatin1String("failed")) {
        // The failure is shown in the open dialog, not as a notice, and leaves the user a dialog
        // to cancel.
        QCOMPARE(list.error(), QStringLiteral("Scripted failure."));
        QVERIFY(list.rows().isEmpty());
        // Cancel answers nothing: the workspace stays and nothing is shown.
        list.cancel();
        QVERIFY(bed.until([&]() { return shown.isReady(); }));
        QCOMPARE(bed.ws().workspaceId(), home);
        QVERIFY(bed.notices.isEmpty());
        return;
    }
    QVERIFY(list.error().isEmpty());
    const QVariantList rows = list.rows();
    QCOMPARE(rows.size(), 2);
    const QVariantMap current = rows[0].toMap(), other = rows[1].toMap();
    QCOMPARE(current.value("id").toString(), home);
    // Being current takes the place of the role in the subtitle: this account is "owner" here, yet
    // the row does not say so. The other row shows its role, "admin" read as "Administrator".
    QCOMPARE(current.value("subtitle").toString(), QStringLiteral("Current workspace"));
    QVERIFY(current.value("current").toBool());
    QCOMPARE(other.value("subtitle").toString(), QStringLiteral("Administrator"));
    QVERIFY(!other.value("current").toBool());
    // The current row cannot be chosen; the other one switches there.
    list.choose(home);
    QVERIFY(!list.closed());
    // Something for the switch to clear. Without it the empty field checked below would prove
    // nothing.
    bed.vm->forms()->setCode(QStringLiteral("123"));
    list.choose(second);
    // The task ends when the switch is done, not when the dialog closes, so the new workspace id
    // can be read without another wait.
    QVERIFY(bed.until([&]() { return shown.isReady(); }));
    QCOMPARE(bed.ws().workspaceId(), second);
    QVERIFY(bed.vm->forms()->code().isEmpty());
    QVERIFY(!bed.tools().workspaceList());
}

void TstShellTools::joinWorkspace_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("blanks only") << "blanks"
                                 << "Enter the invite code.";
    // An unknown code, a spent one and one issued to somebody else give the same sentence, so the
    // user is not told which of the three it was.
    QTest::newRow("unknown code") << "unknown"
                                  << "This code has expired or was issued to a different email.";
    QTest::newRow("used code") << "used"
                               << "This code has expired or was issued to a different email.";
    QTest::newRow("another address's code")
        << "other"
        << "This code has expired or was issued to a different email.";
    QTest::newRow("a stopped member") << "stopped"
                                      << "Ask a workspace administrator to restore your access.";
}

// Each row prepares a code that has to be refused, enters it through both dialogs, and checks that
// the refusal leaves the join dialog open and the workspace unchanged.
void TstShellTools::joinWorkspace() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    const QString home = unique("join-home"), target = unique("join-target");
    const QString email = account(home);
    ToolsBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    // The "blanks" row has no branch below and goes on with this value.
    QString code = QStringLiteral("   ");
    // Asks the server for a code to the target workspace, bound to one address. Should the answer
    // hold no code, the empty string leads to "Enter the invite code." and the row fails on its
    // expected text.
    const auto invite = [&](const QString& forEmail) {
        return getString(callServer(server_.base(), "POST", "/__test/workspace-invite",
                                    Json{{"workspace", toStd(target)},
                                         {"name", "Target"},
                                         {"email", toStd(forEmail)}})
                             .body,
                         "code")
            .value_or(QString());
    };
    if (kind == QLatin1String("unknown")) {
        code = QStringLiteral("NOPE0000");
    } else if (kind == QLatin1String("used")) {
        code = invite(email);
        // Someone else's earlier use: the same address in another account would be refused too,
        // so the code is spent through this account itself, then it leaves again.
        const QString token = server_.accounts.token(email);
        // Joins over plain HTTP, past the app's own models. The 200 shows that the code was good,
        // so its later refusal comes from having been used.
        QCOMPARE(
            callServer(server_.base(), "POST", "/api/workspaces/join", Json{{"code", toStd(code)}},
                       {{"Authorization", ("Bearer " + token).toUtf8()}})
                .status,
            200);
        // The account is now a stopped member holding a spent code, and the row expects the answer
        // about the code. The "stopped" row below has the same membership with an unused code and
        // expects the answer about the membership.
        QCOMPARE(callServer(server_.base(), "POST", "/__test/workspace-stop",
                            Json{{"email", toStd(email)}, {"workspace", toStd(target)}})
                     .status,
                 200);
    } else if (kind == QLatin1String("other")) {
        code = invite(QStringLiteral("someone-else@kelvo.test"));
    } else if (kind == QLatin1String("stopped")) {
        // A member an administrator stopped, with a fresh code for the same workspace.
        code = invite(email);
        // Two codes are needed: this one is spent to become a member, the other stays unused for
        // the dialog. The row counts on the second invite leaving the first one valid.
        const QString first = invite(email);
        const QString token = server_.accounts.token(email);
        QCOMPARE(
            callServer(server_.base(), "POST", "/api/workspaces/join", Json{{"code", toStd(first)}},
                       {{"Authorization", ("Bearer " + token).toUtf8()}})
                .status,
            200);
        // Comes after the join, because there has to be a membership before it can be stopped.
        QCOMPARE(callServer(server_.base(), "POST", "/__test/workspace-stop",
                            Json{{"email", toStd(email)}, {"workspace", toStd(target)}})
                     .status,
                 200);
    }
    // "Workspaces", then "Join a workspace".
    auto shown = startTask(vm.showWorkspaceList());
    QVERIFY(bed.tools().workspaceList());
    bed.tools().workspaceList()->joinWorkspace();
    // Choosing to join closes one dialog and opens the next inside the same running task, so the
    // second one is waited for.
    QVERIFY(bed.until([&]() { return bed.tools().joinDialog() != nullptr; }));
    JoinWorkspaceModel& join = *bed.tools().joinDialog();
    // The model trims when the text is set, not when it is sent: "  NOPE0000  " is held as
    // "NOPE0000", and the blanks row holds an empty string.
    join.setCode(QStringLiteral("  ") + code + QStringLiteral("  "));
    QCOMPARE(join.code(), code.trimmed());
    // Counted after the preparation above, because the "used" and "stopped" rows have already
    // posted to this same path themselves.
    const int joinsBefore = int(
        getInt(
            callServer(server_.base(), "GET", "/__test/auth-body?path=/api/workspaces/join").body,
            "calls")
            .value_or(0));
    join.accept();
    // Not being busy is also true before a request begins, so the error text is what shows that
    // the attempt has ended.
    QVERIFY(bed.until([&]() { return !join.busy() && !join.error().isEmpty(); }));
    QCOMPARE(join.error(), error);
    // The dialog stays with the code; nothing else changed.
    QVERIFY(!join.closed());
    QCOMPARE(bed.tools().joinDialog(), &join);
    QCOMPARE(join.code(), code.trimmed());
    QCOMPARE(bed.ws().workspaceId(), home);
    // The task started by showWorkspaceList() spans both dialogs and is still waiting for the
    // second one.
    QVERIFY(!shown.isReady());
    if (kind == QLatin1String("blanks")) {
        // Nothing was sent for a code of blanks.
        QCOMPARE(int(getInt(callServer(server_.base(), "GET",
                                       "/__test/auth-body?path=/api/workspaces/join")
                                .body,
                            "calls")
                         .value_or(0)),
                 joinsBefore);
        // The dialog runs in English in this test, so the Arabic sentence is checked directly at
        // its source.
        QCOMPARE(l10nFor(true).wsEnterInviteCode(), QString::fromUtf8("أدخل رمز الدعوة."));
    }
    // Cancelling here ends the whole flow: the outer task finishes without going back to the
    // workspace list.
    join.cancel();
    QVERIFY(bed.until([&]() { return shown.isReady(); }));
    QVERIFY(bed.notices.isEmpty());
}

// The successful path through the same two dialogs. The account starts with two workspaces and the
// invite leads to a third, so landing in the target cannot be confused with falling back to one it
// already had.
void TstShellTools::joinSwitchesAndLandsHome() {
    const QString home = unique("land-home"), second = unique("land-second"),
                  target = unique("land-target");
    const QString email = account(home, "owner", second);
    ToolsBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    const QString code = getString(callServer(server_.base(), "POST", "/__test/workspace-invite",
                                              Json{{"workspace", toStd(target)},
                                                   {"name", "Northwind's workspace"},
                                                   {"email", toStd(email)}})
                                       .body,
                                   "code")
                             .value_or(QString());
    QVERIFY(!code.isEmpty());
    // The page and both form fields start away from their defaults, so the checks at the end can
    // tell that the switch reset them.
    vm.setPageIndex(4);
    vm.forms()->setCode(QStringLiteral("123 456"));
    vm.forms()->setGuest(QStringLiteral("Bea"));
    auto shown = startTask(vm.showWorkspaceList());
    bed.tools().workspaceList()->joinWorkspace();
    QVERIFY(bed.until([&]() { return bed.tools().joinDialog() != nullptr; }));
    JoinWorkspaceModel& join = *bed.tools().joinDialog();
    // A tab is trimmed like a blank, as may come along when a code is pasted.
    join.setCode(QStringLiteral(" ") + code + QStringLiteral("\t"));
    join.accept();
    QVERIFY(bed.until([&]() { return shown.isReady(); }));
    QVERIFY(!bed.tools().joinDialog());
    QCOMPARE(bed.notices.value(0),
             QStringLiteral("Invite accepted. Find the new workspace in Workspaces."));
    // The switch that follows the join adds no notice of its own.
    QCOMPARE(bed.notices.size(), 1);
    QCOMPARE(bed.ws().workspaceId(), target);
    // The team name is the workspace's name without its possessive ending: "Northwind's workspace"
    // becomes "Northwind".
    QCOMPARE(vm.teamName(), QStringLiteral("Northwind"));
    QCOMPARE(vm.pageIndex(), 0);
    QVERIFY(vm.forms()->code().isEmpty());
    QVERIFY(vm.forms()->guest().isEmpty());
}

void TstShellTools::refusedSwitchKeepsStatusAndCode_data() {
    QTest::addColumn<QString>("code");
    QTest::newRow("sign-in required") << "workspace_sign_in_required";
    QTest::newRow("access denied") << "workspace_access_denied";
}

// Tries the same refused switch twice, first through the mapping function alone and then through
// the shell. Both attempts are refused by the one setting made on the server, which is not used up
// by the first.
void TstShellTools::refusedSwitchKeepsStatusAndCode() {
    QFETCH(QString, code);
    const QString home = unique("refused-home"), second = unique("refused-second");
    const QString email = account(home, "owner", second);
    ToolsBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    QVERIFY(bed.fx.signIn(email));
    QCOMPARE(callServer(server_.base(), "POST", "/__test/workspace-refuse",
                        Json{{"workspace", toStd(second)}, {"code", toStd(code)}})
                 .status,
             200);
    const QString text = QStringLiteral(
        "This workspace requires different sign-in or two-step verification settings.");
    // The mapped failure keeps the server's status and code.
    auto mapped = bed.fx.await(switchWorkspaceMapped(bed.ws(), second));
    QVERIFY(mapped.isReady());
    const auto failure = apiFailure(mapped);
    QVERIFY(failure);
    // The sentence is the app's own, chosen by the code. Status and code pass through unchanged,
    // so a caller can still decide by them.
    QCOMPARE(failure->message(), text);
    QCOMPARE(failure->status(), 403);
    QCOMPARE(failure->code(), code);
    // Through the shell: the notice, and the home fields kept (the workspace did not change).
    vm.forms()->setGuest(QStringLiteral("Bea"));
    auto selected = bed.fx.await(vm.selectWorkspace(second));
    QVERIFY(selected.isReady());
    // Exactly one notice: the direct call above reported its failure to its caller only, and the
    // shell turned the second one into a notice.
    QCOMPARE(bed.notices, QStringList{text});
    QCOMPARE(bed.ws().workspaceId(), home);
    QCOMPARE(vm.forms()->guest(), QStringLiteral("Bea"));
    // Sends null in place of the code to take the refusal back. Should a check above return early,
    // the leftover harms no other row, since the workspace id is unique to this one.
    callServer(server_.base(), "POST", "/__test/workspace-refuse",
               Json{{"workspace", toStd(second)}, {"code", nullptr}});
}

// --- the all-tools palette ---------------------------------------------------------------------

void TstShellTools::paletteRows_data() {
    QTest::addColumn<QString>("role");  // empty: signed out
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<QStringList>("sections");
    const QStringList all{"Connections and support", "Workspace", "This device"};
    // A section without a visible tool is left out, so the signed-out palette has no "Workspace"
    // heading.
    QTest::newRow("signed out") << QString() << QStringList{"join", "connection", "downloads"}
                                << QStringList{"Connections and support", "This device"};
    // The full set. Against it the viewer loses team, ai and tokens, while the technician loses
    // only team. The order is that of the palette and is compared as well.
    QTest::newRow("owner") << "owner"
                           << QStringList{"join", "devices", "history", "workspaces", "team",
                                          "plan", "ai",      "tokens",  "connection", "downloads"}
                           << all;
    QTest::newRow("viewer: no AI Connect, no tokens")
        << "viewer" << QStringList{"join", "devices",    "history",  "workspaces",
                                   "plan", "connection", "downloads"}
        << all;
    QTest::newRow("technician without canOpenTeam")
        << "technician" << QStringList{"join", "devices", "history",    "workspaces", "plan",
                                       "ai",   "tokens",  "connection", "downloads"}
        << all;
}

void TstShellTools::paletteRows() {
    QFETCH(QString, role);
    QFETCH(QStringList, tools);
    QFETCH(QStringList, sections);
    // Only the registration counts. No QML engine runs in this test, so the path does not have to
    // lead to a file.
    for (int page : {1, 2, 3})
        ShellPages::instance().registerPage(page, QStringLiteral("qrc:/test/Page.qml"));
    ToolsBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    // Both screens work on the bed's workspace, so they are declared after the bed and destroyed
    // before it.
    AccountScreens account(bed.ws());
    AiConnectScreens ai(bed.ws(), nullptr);
    bed.tools().setAccountScreens(&account);
    bed.tools().setAiConnectScreens(&ai);
    // The local variable account hides the method of that name, hence this->. An empty role leaves
    // the bed signed out.
    if (!role.isEmpty())
        QVERIFY(bed.fx.signIn(this->account(unique("palette"), role)));
    auto chosen = startTask(vm.showWorkspaceTools({}));
    QVERIFY(bed.tools().palette());
    WorkspaceToolsModel& palette = *bed.tools().palette();
    QCOMPARE(palette.visibleTools(), tools);
    QCOMPARE(palette.visibleSections(), sections);
    // The support desk is not in this build: its row is left out, as the navigation does.
    QVERIFY(!palette.visibleTools().contains("support"));
    palette.dismiss();
    // Dismissing ends the waiting task without a tool, and the shell lets go of the palette.
    QVERIFY(bed.until([&]() { return chosen.isReady(); }));
    QVERIFY(!bed.tools().palette());
}

void TstShellTools::paletteSearch_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<QStringList>("sections");
    // The word stands in a row's description and not in its title, so the search has to cover
    // both.
    QTest::newRow("a description only, one section")
        << false << "passcode" << QStringList{"join"} << QStringList{"Connections and support"};
    // The query is trimmed and compared without regard to case: "  DEVICES " searches as
    // "devices".
    QTest::newRow("blanks and capitals ignored") << false << "  DEVICES " << QStringList{"devices"}
                                                 << QStringList{"Connections and support"};
    QTest::newRow("server") << false << "server" << QStringList{"connection"}
                            << QStringList{"This device"};
    QTest::newRow("an Arabic word on the Arabic texts")
        << true << QString::fromUtf8("مثبّت") << QStringList{"downloads"}
        << QStringList{QString::fromUtf8("هذا الجهاز")};
    // Only the texts of the language in use are searched, so a word that finds a row in English
    // finds none here.
    QTest::newRow("an English word on the Arabic texts")
        << true << "devices" << QStringList{} << QStringList{};
    QTest::newRow("nothing matches") << false << "zebra" << QStringList{} << QStringList{};
}

void TstShellTools::paletteSearch() {
    QFETCH(bool, arabic);
    QFETCH(QString, query);
    QFETCH(QStringList, tools);
    QFETCH(QStringList, sections);
    for (int page : {1, 2, 3})
        ShellPages::instance().registerPage(page, QStringLiteral("qrc:/test/Page.qml"));
    ToolsBed bed;
    bed.make(server_.base());
    QVERIFY(bed.fx.signIn(account(unique("search"))));
    // Set before the model is built, so its rows have Arabic texts from the start.
    bed.ws().setArabic(arabic);
    // Built straight on the workspace, without the shell's dialog handling, because only filtering
    // and choosing are tested here.
    WorkspaceToolsModel palette(bed.ws());
    // An empty search shows everything and must not count as a search without results.
    QVERIFY(!palette.nothingMatches());
    palette.setSearch(query);
    QCOMPARE(palette.visibleTools(), tools);
    QCOMPARE(palette.visibleSections(), sections);
    QCOMPARE(palette.nothingMatches(), tools.isEmpty());
    QCOMPARE(palette.sections().size(), sections.size());
    // Choosing a row answers its tool; a tool not shown cannot be chosen.
    palette.choose(QStringLiteral("team"));
    // None of the data rows lists "team", so this expects the palette to stay open after a choice
    // that is not on show.
    QCOMPARE(palette.closed(), tools.contains("team"));
    if (!tools.isEmpty()) {
        palette.choose(tools.first());
        // The answer is there as soon as choose() returns; no turn of the event loop is needed.
        QVERIFY(palette.result().isReady());
        QCOMPARE(palette.result().get(), std::optional<QString>(tools.first()));
    }
}

// --- plan and usage ------------------------------------------------------------------------------

void TstShellTools::planDurations_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    // The Unicode marks for a left-to-right isolate and its end. They wrap each number, so that it
    // keeps its own direction and place within the right-to-left sentence.
    const QString lri = QString(QChar(0x2066)), pdi = QString(QChar(0x2069));
    // The fraction is cut off first: 125.9 becomes 125, which is 2 times 60 and 5 left over.
    QTest::newRow("125.9") << 125.9 << "2 min 5 sec"
                           << lri + "2" + pdi + QString::fromUtf8(" د ") + lri + "5" + pdi +
                                  QString::fromUtf8(" ث");
    // Minutes are not carried over into hours: 7200 / 60 stays 120.
    QTest::newRow("7200") << 7200.0 << "120 min 0 sec"
                          << lri + "120" + pdi + QString::fromUtf8(" د ") + lri + "0" + pdi +
                                 QString::fromUtf8(" ث");
    // Rounding would make 60 seconds of this and show 1 min 0 sec; cutting off keeps it at 59.
    QTest::newRow("59.99") << 59.99 << "0 min 59 sec"
                           << lri + "0" + pdi + QString::fromUtf8(" د ") + lri + "59" + pdi +
                                  QString::fromUtf8(" ث");
}

void TstShellTools::planDurations() {
    QFETCH(double, seconds);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(planDuration(seconds, false), english);
    QCOMPARE(planDuration(seconds, true), arabic);
}

void TstShellTools::planRows_data() {
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("plans");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("activeUntil");
    QTest::addColumn<bool>("limits");
    QTest::addColumn<QStringList>("values");  // the rows' values, in order
    QTest::addColumn<bool>("pricing");
    // A usage block adds two values to the rows, the time used and the length of the next session:
    // 125.9 gives "2 min 5 sec" and 7200 gives "120 min 0 sec".
    const QString usage =
        R"("usage": {"usedSeconds": 125.9, "nextSessionSeconds": 7200, "windowHours": 24})";
    const QString limits = R"("limits": {"devices": 5, "connections": 2})";
    const QString on = R"({"limitsEnabled": true})";
    // The full case has four values, the two limits followed by the two durations.
    QTest::newRow("complete") << R"({"plan": "team", )" + limits + ", " + usage + "}" << on
                              << "Team"
                              << "" << true << QStringList{"5", "2", "2 min 5 sec", "120 min 0 sec"}
                              << false;
    // The switch comes from the second answer and outweighs the first: with limits turned off the
    // rows vanish, usage included, though the plan still carries the numbers.
    QTest::newRow("limits turned off") << R"({"plan": "solo", )" + limits + ", " + usage + "}"
                                       << R"({"limitsEnabled": false})"
                                       << "Solo"
                                       << "" << false << QStringList{} << false;
    QTest::newRow("usage missing") << R"({"plan": "free", )" + limits + "}" << on << "Free"
                                   << "" << true << QStringList{"5", "2"} << false;
    // 5.0 is written as a fraction and does not pass as a whole number. One bad limit drops the
    // whole block, the valid connection limit with it.
    QTest::newRow("a fractional device limit")
        << R"({"plan": "free", "limits": {"devices": 5.0, "connections": 2}})" << on << "Free"
        << "" << false << QStringList{} << false;
    // The same strictness one level down: 24.5 hours drops both usage rows, while the limits,
    // valid by themselves, stay.
    QTest::newRow("fractional window hours")
        << R"({"plan": "free", )" + limits +
               R"(, "usage": {"usedSeconds": 1, "nextSessionSeconds": 2, "windowHours": 24.5}})"
        << on << "Free"
        << "" << true << QStringList{"5", "2"} << false;
    // The known names get a label of their own, such as "team" shown as "Team". A name the app
    // does not know is shown just as it came.
    QTest::newRow("another plan name") << R"({"plan": "enterprise"})" << on << "enterprise"
                                       << "" << false << QStringList{} << false;
    QTest::newRow("no plan text") << R"({"plan": 3})" << on << "—"
                                  << "" << false << QStringList{} << false;
    // A validUntil that is present but gives no usable date still shows the line, with a dash for
    // the date. Rows without the field expect no line at all.
    QTest::newRow("valid until zero") << R"({"plan": "free", "validUntil": 0})" << on << "Free"
                                      << "Active until —" << false << QStringList{} << false;
    QTest::newRow("valid until negative") << R"({"plan": "free", "validUntil": -5})" << on << "Free"
                                          << "Active until —" << false << QStringList{} << false;
    // The pricing button needs both an owner and a checkout that is not null. What the checkout
    // holds does not matter: it is an object here and plain true in pricingPage().
    QTest::newRow("owner with a checkout")
        << R"({"plan": "free", "owner": true, "checkout": {"url": "x"}})" << on << "Free"
        << "" << false << QStringList{} << true;
    QTest::newRow("owner without a checkout")
        << R"({"plan": "free", "owner": true})" << on << "Free"
        << "" << false << QStringList{} << false;
    QTest::newRow("owner with a null checkout")
        << R"({"plan": "free", "owner": true, "checkout": null})" << on << "Free"
        << "" << false << QStringList{} << false;
    // A checkout alone is not enough; somebody who is not the owner gets no button.
    QTest::newRow("not the owner")
        << R"({"plan": "free", "owner": false, "checkout": "x"})" << on << "Free"
        << "" << false << QStringList{} << false;
}

void TstShellTools::planRows() {
    QFETCH(QString, plan);
    QFETCH(QString, plans);
    QFETCH(QString, label);
    QFETCH(QString, activeUntil);
    QFETCH(bool, limits);
    QFETCH(QStringList, values);
    QFETCH(bool, pricing);
    const QString home = unique("plan");
    ToolsBed bed;
    bed.make(server_.base());
    QVERIFY(bed.fx.signIn(account(home)));
    // Set before the model loads. Both bodies are sent as text inside the request, so a form such
    // as 5.0 is not rewritten by this side on the way.
    QCOMPARE(
        callServer(server_.base(), "POST", "/__test/plan",
                   Json{{"workspace", toStd(home)}, {"plan", toStd(plan)}, {"plans", toStd(plans)}})
            .status,
        200);
    PlanUsageModel model(bed.ws());
    model.load();
    // Waits for either outcome, so a failed load reports its message in the next line and does not
    // use up the whole timeout.
    QVERIFY(bed.until([&]() { return model.loaded() || !model.error().isEmpty(); }));
    QVERIFY2(model.error().isEmpty(), qPrintable(model.error()));
    QCOMPARE(model.label(), label);
    QCOMPARE(model.workspaceName(), QStringLiteral("Home team"));
    QCOMPARE(model.activeUntil(), activeUntil);
    QCOMPARE(model.limits(), limits);
    QStringList shown;
    for (const QVariant& row : model.rows())
        shown << row.toMap().value("value").toString();
    QCOMPARE(shown, values);
    QCOMPARE(model.pricing(), pricing);
}

// The page is built from two answers, and only one of them is made to fail. The model has to
// discard the good one as well, so no half-filled page is shown.
void TstShellTools::planPairFailsTogether() {
    const QString home = unique("plan-fail");
    ToolsBed bed;
    bed.make(server_.base());
    QVERIFY(bed.fx.signIn(account(home)));
    QCOMPARE(callServer(server_.base(), "POST", "/__test/fail",
                        Json{{"path", "/api/plans"}, {"status", 503}})
                 .status,
             200);
    PlanUsageModel model(bed.ws());
    model.load();
    QVERIFY(bed.until([&]() { return !model.loading(); }));
    QCOMPARE(model.error(), QStringLiteral("Scripted failure."));
    QVERIFY(!model.loaded());
    QVERIFY(model.rows().isEmpty());
    // "Try again": the pair answers this time.
    model.load();
    // load() raises the flag before it returns, so the wait below cannot pass on the state left by
    // the first attempt. The retry succeeds though the test lifts nothing: the scripted failure
    // was used up by one request.
    QVERIFY(model.loading());
    QVERIFY(bed.until([&]() { return !model.loading(); }));
    QVERIFY(model.loaded());
    QVERIFY(model.error().isEmpty());
    QCOMPARE(model.label(), QStringLiteral("Free"));
}

void TstShellTools::pricingPage() {
    const QString home = unique("pricing");
    ToolsBed bed;
    bed.make(server_.base());
    QVERIFY(bed.fx.signIn(account(home)));
    callServer(server_.base(), "POST", "/__test/plan",
               Json{{"workspace", toStd(home)},
                    {"plan", R"({"plan": "free", "owner": true, "checkout": true})"}});
    QList<QUrl> opened;
    bool opens = true;
    // Takes the place of opening a browser: it records the address and answers with the value of
    // opens at that moment. It holds local variables by reference, which is why cleanup() replaces
    // it.
    PlanUsageModel::setUrlOpener([&](const QUrl& url) {
        opened << url;
        return opens;
    });
    for (const bool arabic : {false, true}) {
        bed.ws().setArabic(arabic);
        // A new model for each language, made after the language was set, so neither the address
        // nor the notices carry over from the first pass.
        PlanUsageModel model(bed.ws());
        QStringList notices;
        connect(&model, &PlanUsageModel::noticeRequested,
                [&](const QString& text) { notices << text; });
        model.load();
        QVERIFY(bed.until([&]() { return model.loaded(); }));
        QVERIFY(model.pricing());
        opens = true;
        model.openPricing();
        // The Arabic page sits at the site's root and the English one under /en, both on the
        // address the workspace is connected to.
        QCOMPARE(opened.last(),
                 QUrl(bed.ws().api().base() +
                      (arabic ? QStringLiteral("/pricing") : QStringLiteral("/en/pricing"))));
        QVERIFY(notices.isEmpty());
        // The same opener now reports that nothing opened, and the model has to tell the user so,
        // once and in the current language.
        opens = false;
        model.openPricing();
        QCOMPARE(notices, QStringList{l10nFor(arabic).shellPageCouldNotOpen()});
    }
}

// --- the server check --------------------------------------------------------------------------

void TstShellTools::serverCheck_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");  // empty: reached
    // The settings are asked for only after the health answer has been accepted, so the two rows
    // with a bad health answer expect no such request and the other two expect one.
    QTest::addColumn<int>("configCalls");
    QTest::newRow("a Kelvo server") << "ok" << QString() << 1;
    QTest::newRow("another service")
        << "service"
        << "The address responded with an unexpected service. Check the Kelvo server address." << 0;
    // The body used for this row, [1, 2], is valid JSON but a list, so it fails on its shape and
    // not on parsing.
    QTest::newRow("health answers no object") << "raw"
                                              << "The server returned an unexpected response." << 0;
    QTest::newRow("the settings fail") << "config"
                                       << "Scripted failure." << 1;
}

void TstShellTools::serverCheck() {
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QFETCH(int, configCalls);
    ToolsBed bed;
    bed.make(server_.base());
    const QString email = account(unique("check"));
    QVERIFY(bed.fx.signIn(email));
    const QString base = bed.ws().api().base();
    // The "ok" row matches none of these branches and gets the server's normal answers.
    if (setup == QLatin1String("service"))
        callServer(server_.base(), "POST", "/__test/health", Json{{"service", "other"}});
    else if (setup == QLatin1String("raw"))
        callServer(server_.base(), "POST", "/__test/health", Json{{"raw", "[1, 2]"}});
    else if (setup == QLatin1String("config"))
        callServer(server_.base(), "POST", "/__test/fail",
                   Json{{"path", "/api/config"}, {"status", 500}});
    // The answer is held back a moment, while the fake clock moves on by 40 ms.
    callServer(server_.base(), "POST", "/__test/delay", Json{{"path", "/health"}, {"ms", 150}});
    // The counters are read before the model exists, so a request sent by merely creating it would
    // show up in the check further down.
    const int health = checkCalls(server_.base(), "/health");
    const int config = checkCalls(server_.base(), "/api/config");
    ServerCheckModel check(bed.ws());
    QCOMPARE(check.address(), base);
    // Nothing runs until asked.
    QVERIFY(!check.checking() && check.reached().isEmpty() && check.error().isEmpty());
    QCOMPARE(checkCalls(server_.base(), "/health"), health);
    check.runCheck();
    QVERIFY(check.checking());
    // The time shown is measured on the fake clock. It is moved while the answer is still held
    // back, so the result is exactly 40 ms, however long the real request took.
    bed.fx.clock.advance(40);
    QVERIFY(bed.until([&]() { return !check.checking(); }));
    QCOMPARE(check.error(), error);
    if (error.isEmpty()) {
        QCOMPARE(check.elapsedMs(), std::optional<qint64>(40));
        QCOMPARE(check.reached(), QStringLiteral("Kelvo server reached in 40 ms."));
    } else {
        // A failed check shows no time, not even for the part that was answered.
        QVERIFY(!check.elapsedMs());
        QVERIFY(check.reached().isEmpty());
    }
    // One press makes one health request, and a failure is not retried behind the user's back.
    QCOMPARE(checkCalls(server_.base(), "/health"), health + 1);
    QCOMPARE(checkCalls(server_.base(), "/api/config"), config + configCalls);
    // A failed check changes neither the address nor the sign-in.
    QCOMPARE(bed.ws().api().base(), base);
    QVERIFY(bed.ws().signedIn());
}

void TstShellTools::serverCheckUnreachable() {
    // An address where the server has stopped: nobody listens there any more.
    QTcpServer gone;
    // Port 0 lets the system pick a free port.
    QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
    // Read before close(), after which the server no longer reports its port.
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(gone.serverPort());
    gone.close();
    for (const bool arabic : {false, true}) {
        ToolsBed bed;
        // No sign-in follows: the check has to work for somebody who cannot reach the server at
        // all.
        bed.make(base);
        bed.ws().setArabic(arabic);
        ServerCheckModel check(bed.ws());
        check.runCheck();
        QVERIFY(bed.until([&]() { return !check.checking(); }));
        // errorText() turns the English sentence into the wording of the current language, so one
        // expectation serves both passes.
        QCOMPARE(check.error(), errorText(QStringLiteral("Cannot reach your Kelvo server. Check "
                                                         "the address and connection, then try "
                                                         "again."),
                                          arabic));
        QCOMPARE(bed.ws().api().base(), base);
    }
}

void TstShellTools::serverCheckSingleFlightAndCleared() {
    ToolsBed bed;
    bed.make(server_.base());
    ServerCheckModel check(bed.ws());
    const int health = checkCalls(server_.base(), "/health");
    // Keeps the first check under way long enough for the second press to meet it.
    callServer(server_.base(), "POST", "/__test/delay", Json{{"path", "/health"}, {"ms", 150}});
    // Two quick presses: one check.
    check.runCheck();
    check.runCheck();
    QVERIFY(bed.until([&]() { return !check.checking(); }));
    // The second press is dropped, not queued: after the wait the count has risen by one and not
    // by two.
    QCOMPARE(checkCalls(server_.base(), "/health"), health + 1);
    QVERIFY(!check.reached().isEmpty());
    // A second run clears the time while it runs.
    callServer(server_.base(), "POST", "/__test/delay", Json{{"path", "/health"}, {"ms", 150}});
    check.runCheck();
    QVERIFY(check.checking());
    // Cleared at the start of the run, so an old time is not on show next to a check that has yet
    // to finish.
    QVERIFY(!check.elapsedMs());
    QVERIFY(check.reached().isEmpty());
    QVERIFY(bed.until([&]() { return !check.checking(); }));
    QVERIFY(check.elapsedMs());
    QCOMPARE(checkCalls(server_.base(), "/health"), health + 2);
}

// The bed stays signed out, which is enough, as "connection" is among the tools shown without an
// account.
void TstShellTools::serverCheckDroppedAfterClose() {
    ToolsBed bed;
    WorkspaceViewModel& vm = bed.make(server_.base());
    // Through the palette's "connection" tool, closed while the check runs.
    auto chosen = startTask(vm.showWorkspaceTools({}));
    QVERIFY(bed.tools().palette());
    bed.tools().palette()->choose(QStringLiteral("connection"));
    QVERIFY(bed.until([&]() { return bed.tools().serverCheck() != nullptr; }));
    // A guarded pointer turns null when the model is destroyed, which a plain pointer could not
    // show.
    QPointer<ServerCheckModel> check = bed.tools().serverCheck();
    const int config = checkCalls(server_.base(), "/api/config");
    // Holds the health answer back for 300 ms, so that close() is sure to come before it.
    callServer(server_.base(), "POST", "/__test/delay", Json{{"path", "/health"}, {"ms", 300}});
    check->runCheck();
    check->close();
    QVERIFY(bed.until([&]() { return chosen.isReady(); }));
    QVERIFY(!bed.tools().serverCheck());
    // Deferred deletions are not carried out by processEvents() alone when no event loop is
    // running, so they are sent here explicitly before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(check.isNull());
    // The requests finish; their results go nowhere.
    QVERIFY(bed.until([&]() { return checkCalls(server_.base(), "/api/config") == config + 1; }));
    // Gives a late result the chance to arrive, so that the two checks below would notice a dialog
    // or a notice it brought up.
    drainEvents();
    QVERIFY(!bed.tools().serverCheck());
    QVERIFY(bed.notices.isEmpty());
}

// Starts with a QCoreApplication, which supplies the event loop that until() turns but needs no
// display.
QTEST_GUILESS_MAIN(TstShellTools)
#include "tst_shell_tools.moc"
