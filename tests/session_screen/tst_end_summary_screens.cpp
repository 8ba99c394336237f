// The end summary in the real application window: each way a session can end, and one with two
// received files waiting to be saved, in English and Arabic and all four themes. Saved under
// build/screens/ for review; the texts and buttons each screen shows are checked in the window,
// and the header's status before and after the end.
#include <QQuickItem>
#include <QtTest>

#include "app/core/labels/labels.h"
#include "app/core/state/workspace.h"
#include "app/session/remote_session.h"
#include "app/session/session_texts.h"
#include "app/session_services/session_transfers.h"
#include "app/shell/workspace_view_model.h"
#include "tests/account/app_window_fixture.h"
#include "tests/support/server_with_accounts.h"
#include "tests/support/shell_window.h"
#include "tests/support/test_server_process.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;
namespace text = kelvo::app::session_text;

namespace {

// One way to end: the facts put into the session's context, then the title the summary must draw
// from them. The status alone doesn't decide it: kExpired reads as the time limit after a
// connection and as an expired code without one, and kEnded with a failed verification reads as
// stopped.
struct Ending {
    const char* name;
    QString status;
    bool verificationFailed;
    bool connected;
    QStringList files;  // received, waiting to be saved
    // The English title, compared in the English rows only; Arabic rows check that some title is
    // there.
    const char* title;
};

}  // namespace

// One server serves all the rows, while each row opens its own window on it and closes it at the
// end. Sessions are made by hand and given to the shell, which owns them from then on.
class TestEndSummaryScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void screens_data();
    void screens();
    void closeAfterGoingBackCloses_data();
    void closeAfterGoingBackCloses();

private:
    // Declared before the window fixture, so the window is destroyed while the server still
    // exists.
    ServerWithAccounts server_;
    AppWindowFixture win_;
};

void TestEndSummaryScreens::initTestCase() {
    // A failure here makes Qt Test skip the test functions, none of which can open its window
    // without the server.
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
}

void TestEndSummaryScreens::screens_data() {
    // Supplies the arabic, dark and highContrast columns that screens() fetches.
    addLanguageAndEveryThemeRows();
}

// Each row plays a live session and then every ending in the same window. Each session must be
// released and the home page back before the next is handed over, so a step that fails to close
// stops the row there.
void TestEndSummaryScreens::screens() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    const QString theme = themeName(dark, highContrast);
    WorkspaceViewModel* vm =
        openShellWindow(win_, server_.base(), QSize(1080, 760), arabic, dark, highContrast);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(win_.settle([&]() { return ws.initialized() && win_.visible("homePage"); }, 10000));

    {
        // Live first: the header's status carries the time since the connection (the view's
        // own label reads the system clock, so only its form is checked here).
        auto owned = std::make_unique<RemoteSession>(ws.api(), false, RemoteSession::Options{},
                                                     win_.fx->clock);
        // takeSession() moves the ownership to the shell; this pointer stays usable only until the
        // shell lets the session go.
        RemoteSession* session = owned.get();
        session->context().status = text::kConnected;
        // 247 seconds is 4:07, so the label begins with "04:" for another 53 seconds of real time,
        // which leaves room for a slow window.
        session->context().connectedAt = QDateTime::currentDateTimeUtc().addSecs(-247);
        vm->takeSession(std::move(owned));
        // The context's fields are plain values, so the window learns of a change only through
        // this call; it is repeated after every edit below.
        session->_notify();
        QVERIFY(win_.settle([&]() { return win_.visible("sessionEnd"); }, 10000));
        QVERIFY2(
            win_.text("sessionStatus")
                .startsWith(localizedState(text::kConnected, arabic) + QStringLiteral(" · 04:")),
            qPrintable(win_.text("sessionStatus")));
        // Ended: the status alone.
        session->context().status = text::kEnded;
        session->context().endedAt = win_.fx->clock.now();
        session->_notify();
        QVERIFY(win_.settle([&]() { return win_.visible("sessionClose"); }, 10000));
        QCOMPARE(win_.text("sessionStatus"), localizedState(text::kEnded, arabic));
        // Emits the button's signal directly, without a mouse; closeAfterGoingBackCloses() covers
        // the real click.
        QMetaObject::invokeMethod(win_.item("sessionClose"), "clicked");
        QVERIFY(
            win_.settle([&]() { return !vm->holdsSession() && win_.visible("homePage"); }, 10000));
    }

    const QList<Ending> endings = {
        {"mismatch", text::kEnded, true, true, {}, "The session was stopped"},
        {"declined", text::kDenied, false, false, {}, "The request was declined"},
        {"time-limit", text::kExpired, false, true, {}, "This session reached its time limit"},
        {"code-expired", text::kExpired, false, false, {}, "The code expired"},
        {"lost", text::kInterrupted, false, true, {}, "The connection was lost"},
        {"closed", text::kEnded, false, true, {}, "Session closed"},
        {"files",
         text::kEnded,
         false,
         true,
         {QStringLiteral("invoice-march.pdf"),
          QStringLiteral("a very long name of a holiday photo album exported from the camera "
                         "of the other person.zip")},
         "Session closed"},
    };
    // The context is filled in completely before takeSession(), so the shell receives a session
    // that has already ended.
    for (const Ending& e : endings) {
        auto owned = std::make_unique<RemoteSession>(ws.api(), false, RemoteSession::Options{},
                                                     win_.fx->clock);
        RemoteSession* session = owned.get();
        SessionContext& ctx = session->context();
        ctx.peerName = QStringLiteral("Bea Lindqvist");
        const QDateTime now = win_.fx->clock.now();
        // 750 seconds before the end gives the "12:30" checked below (12 x 60 + 30). Without a
        // connection time there is no duration to show.
        if (e.connected)
            ctx.connectedAt = now.addSecs(-750);
        ctx.endedAt = now;
        ctx.verificationFailed = e.verificationFailed;
        int n = 0;
        for (const QString& name : e.files) {
            // Pads the counter with zeros to 32 characters, so the first id is 31 zeros and a 1,
            // the second 31 zeros and a 2.
            const QString id = QStringLiteral("%1").arg(++n, 32, 10, QLatin1Char('0'));
            // The file enters as an offer from the other side would, which creates the transfer;
            // it is then moved by hand to the state in which it waits to be saved.
            session->fileTransfers()->_fileOffered(
                Json{{"id", toStd(id)}, {"name", toStd(name)}, {"size", 20480}});
            const auto t = session->fileTransfers()->_transfer(id);
            QVERIFY(t);
            // Cancelled so that a pending timeout can't move the transfer out of the state set on
            // the next line.
            t->timer.cancel();
            t->state = transfer_state::kReadyToSave;
        }
        ctx.status = e.status;
        vm->takeSession(std::move(owned));
        session->_notify();
        QVERIFY(win_.settle([&]() { return win_.visible("endSummary") && win_.visible("endDone"); },
                            10000));

        if (!arabic)
            QCOMPARE(win_.text("endOutcome"), QString::fromUtf8(e.title));
        QVERIFY(win_.item("endOutcome") && !win_.text("endOutcome").isEmpty());
        // Checked both ways: an ending without a connection must not show a duration.
        QCOMPARE(win_.visible("endDuration"), e.connected);
        if (e.connected && !arabic)
            QCOMPARE(win_.text("endDuration"), QStringLiteral("Duration: 12:30"));
        for (int i = 0; i < e.files.size(); ++i) {
            const QString button = QStringLiteral("saveFile%1").arg(i);
            QVERIFY(win_.visible(button));
            QVERIFY(win_.text(button).contains(e.files[i]));
            // A long name stays inside the column.
            QVERIFY(win_.item(button)->width() <= 480);
        }
        // Buttons count from 0, so the number after the last file must be missing: saveFile2 with
        // two files, saveFile0 with none.
        QVERIFY(!win_.visible(QStringLiteral("saveFile%1").arg(e.files.size())));
        QVERIFY(win_.visible("sessionClose"));
        QVERIFY(win_.shot(QStringLiteral("session-end-summary-") + theme + QLatin1Char('-'),
                          QString::fromLatin1(e.name)));

        // Saved elsewhere, so the shell has nothing to ask about before it closes.
        for (const auto& t : session->transfers())
            t->state = transfer_state::kSaved;
        // Without the notification the save buttons would stay. An ending without files passes the
        // wait below at once.
        session->_notify();
        QVERIFY(win_.settle([&]() { return !win_.visible(QStringLiteral("saveFile0")); }, 10000));
        // Done: the shell's close step; the pages come back.
        QMetaObject::invokeMethod(win_.item("endDone"), "clicked");
        // From here the session is gone and its pointer must not be used; the next ending makes a
        // new one.
        QVERIFY(
            win_.settle([&]() { return !vm->holdsSession() && win_.visible("homePage"); }, 10000));
    }
    win_.close();
}

void TestEndSummaryScreens::closeAfterGoingBackCloses_data() {
    // The two buttons of an ended session that run the shell's close step.
    QTest::addColumn<QString>("button");
    QTest::newRow("Done") << QStringLiteral("endDone");
    QTest::newRow("Close") << QStringLiteral("sessionClose");
}

// The same button is pressed twice: the first time the question is cancelled, the second time
// confirmed. That shows a cancelled close leaves nothing behind that would block the next.
void TestEndSummaryScreens::closeAfterGoingBackCloses() {
    QFETCH(QString, button);
    WorkspaceViewModel* vm = openShellWindow(win_, server_.base(), QSize(1080, 760), false, false);
    QVERIFY(vm);
    Workspace& ws = *win_.workspace;
    QVERIFY(win_.settle([&]() { return ws.initialized() && win_.visible("homePage"); }, 10000));
    auto owned =
        std::make_unique<RemoteSession>(ws.api(), false, RemoteSession::Options{}, win_.fx->clock);
    RemoteSession* session = owned.get();
    SessionContext& ctx = session->context();
    ctx.connectedAt = win_.fx->clock.now().addSecs(-60);
    ctx.endedAt = win_.fx->clock.now();
    // One received file still waits to be saved: closing asks about it first.
    const QString id = QStringLiteral("%1").arg(1, 32, 10, QLatin1Char('0'));
    session->fileTransfers()->_fileOffered(
        Json{{"id", toStd(id)}, {"name", "invoice-march.pdf"}, {"size", 20480}});
    const auto transfer = session->fileTransfers()->_transfer(id);
    QVERIFY(transfer);
    // As in screens(), the timer is stopped first, so the transfer stays ready to be saved and
    // closing has a reason to ask.
    transfer->timer.cancel();
    transfer->state = transfer_state::kReadyToSave;
    ctx.status = text::kEnded;
    vm->takeSession(std::move(owned));
    session->_notify();
    QVERIFY(win_.settle([&]() { return shown(win_.item(button)); }, 10000));

    // Returns false instead of clicking on a hidden or disabled item, so the test fails at the
    // press itself and not at a later wait. The click is a real mouse event at the item's centre.
    const auto press = [&](const QString& name) {
        QQuickItem* item = win_.item(name);
        if (!shown(item) || !item->isEnabled())
            return false;
        QTest::mouseClick(win_.view.get(), Qt::LeftButton, {}, centreOf(item));
        return true;
    };
    // "Save received files?": Go back leaves the summary as it was.
    QVERIFY(press(button));
    QVERIFY(win_.settle([&]() { return shown(win_.item("questionCancel")); }, 10000));
    // The cancel button alone doesn't tell which question is open; the object name shows that it
    // is the one about files.
    QVERIFY(win_.view->rootObject()->findChild<QObject*>("shellQuestion_files"));
    QVERIFY(press("questionCancel"));
    // The question has to be off the window before the second press, whose click is aimed at the
    // button beneath.
    QVERIFY(win_.settle([&]() { return !shown(win_.item("questionCancel")); }, 10000));
    QVERIFY(vm->holdsSession());
    QVERIFY(shown(win_.item("endSummary")));
    // Pressed again, the same button asks again, and "Discard and close" closes.
    QVERIFY(win_.settle([&]() { return win_.enabled(button); }, 10000));
    QVERIFY(press(button));
    QVERIFY2(win_.settle([&]() { return shown(win_.item("questionConfirm")); }, 10000),
             "the second press asked nothing");
    QVERIFY(press("questionConfirm"));
    // Confirming discards the file and ends the shell's hold on the session, which must not be
    // touched after this.
    QVERIFY(win_.settle([&]() { return !vm->holdsSession() && win_.visible("homePage"); }, 10000));
    win_.close();
}

QTEST_MAIN(TestEndSummaryScreens)
#include "tst_end_summary_screens.moc"
