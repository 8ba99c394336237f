/*
 * Checks the pure decisions behind the session screen: which region and body a snapshot selects,
 * what must happen when one snapshot follows another, and which layout, ending texts and times are
 * shown. The table-driven tests pair a _data slot, which builds rows of inputs and expected
 * results, with a slot of the same name that runs once per row. Snapshots start from small helpers
 * and are then altered field by field. The connection tests also carry state: the memory returned
 * by one step is the input to the next. The elapsed text runs on a fake clock, so no test waits
 * for real time.
 */
#include <QtTest>

#include "app/session/session_texts.h"
#include "app/session_screen/end_summary_model.h"
#include "app/session_screen/session_snapshot.h"
#include "app/session_screen/session_view_state.h"
#include "toolkit/fake_clock.h"

using namespace kelvo::app;
namespace text = kelvo::app::session_text;

// QTest stores row values by meta-type, so a custom type must be declared here before addColumn or
// QFETCH can use it.
Q_DECLARE_METATYPE(kelvo::app::SessionSnapshot)
Q_DECLARE_METATYPE(kelvo::app::ConnectionMemory)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// Fields not set here keep their defaults, and rows depend on that. The "desktop not said yet"
// row, for example, needs a default desktopAvailable that behaves differently from an explicit
// false.
SessionSnapshot viewer() {
    SessionSnapshot s;
    s.isHost = false;
    return s;
}

SessionSnapshot host() {
    SessionSnapshot s;
    s.isHost = true;
    return s;
}

// A viewer connected and controlling display `display` of a host with two displays.
SessionSnapshot connectedOn(std::optional<int> display) {
    // The revision is just a baseline that the rows below move away from, to 4 or 9.
    // inputResetCount is left at its default, which must equal the zero a first memory starts
    // with, or the "nothing changed" row would report a reset.
    SessionSnapshot s = viewer();
    s.connected = true;
    s.canSendInput = true;
    s.selectedDisplay = display;
    s.displayRevision = 3;
    s.displayNames = {QStringLiteral("Left"), QStringLiteral("Right")};
    s.holdsSupported = true;
    return s;
}

// Turns an optional into text so that a failed comparison prints something readable. "none" keeps
// a missing display apart from display 0, which is a real one.
QString optionalText(const std::optional<int>& v) {
    return v ? QString::number(*v) : QStringLiteral("none");
}

}  // namespace

// QtTest finds the tests through the private slots and pairs them by name: dispatch_data() fills
// the table for dispatch(). Renaming one half of a pair separates the test from its rows.
class TestSessionScreenModel : public QObject {
    Q_OBJECT
private slots:
    void dispatch_data();
    void dispatch();
    void watch_data();
    void watch();
    void watchKeepsTwoQuickChangesApart();
    void firstMemoryStartsTheResetCountAtZero();
    void ticker_data();
    void ticker();
    void phone_data();
    void phone();
    void outcome_data();
    void outcome();
    void outcomeTexts_data();
    void outcomeTexts();
    void duration_data();
    void duration();
    void format_data();
    void format();
    void elapsedTicksOnlyWithAStart();
};

// One snapshot variable is altered between rows, and << stores a copy of its value at that point.
// Fields therefore carry over until s is assigned afresh, so moving a row can change what it
// tests. The body is empty where the region is not "frame".
void TestSessionScreenModel::dispatch_data() {
    QTest::addColumn<SessionSnapshot>("snapshot");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("body");

    SessionSnapshot s = host();
    s.preview = true;
    QTest::newRow("host preview fills the screen") << s << "hostPreview"
                                                   << "";
    // preview is still set from the row above, so this row has both flags and shows that preview
    // is decided before terminal on a host.
    s.terminal = true;
    QTest::newRow("a terminal preview stays the preview") << s << "hostPreview"
                                                          << "";

    s = viewer();
    s.hasStream = true;
    QTest::newRow("viewer with a stream: stage") << s << "stage"
                                                 << "";
    s = viewer();
    s.desktopAvailable = false;
    QTest::newRow("viewer, desktop unavailable: stage") << s << "stage"
                                                        << "";
    // Same viewer as above, but desktopAvailable is left unset. Unknown leads to the waiting card,
    // while an explicit false leads to the stage.
    s = viewer();
    QTest::newRow("viewer, desktop not said yet: waiting card") << s << "frame"
                                                                << "viewerWaiting";
    s.desktopAvailable = true;
    QTest::newRow("viewer, desktop available, no stream: waiting card") << s << "frame"
                                                                        << "viewerWaiting";
    s = viewer();
    s.hasStream = true;
    s.terminal = true;
    QTest::newRow("an ended viewer never gets the stage") << s << "frame"
                                                          << "endSummary";
    // terminal stays set. Without it, desktopAvailable = false would give the stage, as in the
    // earlier row, so this pins that the ended check comes first for viewers.
    s.hasStream = false;
    s.desktopAvailable = false;
    QTest::newRow("an ended viewer without desktop: end summary") << s << "frame"
                                                                  << "endSummary";
    s = viewer();
    s.preview = true;
    QTest::newRow("the preview flag on a viewer means nothing") << s << "frame"
                                                                << "viewerWaiting";

    // Two competing states at once: consent alone would show "consent", but an ended session goes
    // straight to its summary.
    s = host();
    s.terminal = true;
    s.consentPending = true;
    QTest::newRow("terminal host: end summary first") << s << "frame"
                                                      << "endSummary";
    s = host();
    s.consentPending = true;
    QTest::newRow("consent pending") << s << "frame"
                                     << "consent";
    // consentPending carries over, so an approved host with a new request still gets the consent
    // body rather than "choose".
    s.approved = true;
    QTest::newRow("consent before approval") << s << "frame"
                                             << "consent";
    s = host();
    QTest::newRow("host not approved: invitation") << s << "frame"
                                                   << "invitation";
    // Approval is checked before the stream: the same flag that gives "hostSharing" further down
    // has no effect while approved is unset.
    s.hasStream = true;
    QTest::newRow("host not approved with a stream: invitation") << s << "frame"
                                                                 << "invitation";
    s = host();
    s.approved = true;
    QTest::newRow("approved, nothing shared: choose") << s << "frame"
                                                      << "choose";
    s.desktopAvailable = false;
    QTest::newRow("a host's desktop flag is no stage") << s << "frame"
                                                       << "choose";
    // approved and desktopAvailable = false both carry over. Adding the stream is what turns
    // "choose" into "hostSharing".
    s.hasStream = true;
    QTest::newRow("approved and sharing") << s << "frame"
                                          << "hostSharing";
}

// Region and body are both compared for each row, so screenBody must name an empty body for the
// regions that have none, such as "stage". Comparing names instead of enum values keeps failures
// readable.
void TestSessionScreenModel::dispatch() {
    QFETCH(SessionSnapshot, snapshot);
    QFETCH(QString, region);
    QFETCH(QString, body);
    QCOMPARE(regionName(screenRegion(snapshot)), region);
    QCOMPARE(bodyName(screenBody(snapshot)), body);
}

// Rows give two readings and whether the keyboard and hold strip are open, then the full expected
// step. An empty "restore" means the view must not move at all, and an empty "remember" means no
// display's view is stored.
void TestSessionScreenModel::watch_data() {
    QTest::addColumn<SessionSnapshot>("before");
    QTest::addColumn<SessionSnapshot>("after");
    QTest::addColumn<bool>("keyboardOpen");
    QTest::addColumn<bool>("holdStripOpen");
    // Expected: forget, remember, reset stage, release, clear, close keyboard, close strip,
    // rebuild, restore.
    QTest::addColumn<bool>("forget");
    QTest::addColumn<std::optional<int>>("remember");
    QTest::addColumn<bool>("resetStage");
    QTest::addColumn<bool>("release");
    QTest::addColumn<bool>("clear");
    QTest::addColumn<bool>("closeKeyboard");
    QTest::addColumn<bool>("closeStrip");
    QTest::addColumn<bool>("rebuild");
    QTest::addColumn<std::optional<int>>("restore");

    // QTest checks a value's type against its column at run time, so these columns need a real
    // std::optional<int>. A bare 0 or std::nullopt would not match, hence this constant and the
    // spelled-out optionals below.
    const std::optional<int> none;
    const SessionSnapshot on0 = connectedOn(0), on1 = connectedOn(1);

    QTest::newRow("nothing changed") << on0 << on0 << true << true << false << none << false
                                     << false << false << false << false << false << none;
    QTest::newRow("display 0 to 1: remember 0, restore 1, keyboard closes, input cleared")
        << on0 << on1 << true << true << false << std::optional<int>(0) << true << false << true
        << true << true << true << std::optional<int>(1);
    // The same kind of switch with both panels shut. The close flags stay false because they
    // report a needed action, yet the switch itself still asks for a rebuild.
    QTest::newRow("and back: remember 1, restore 0")
        << on1 << on0 << false << false << false << std::optional<int>(1) << true << false << true
        << false << false << true << std::optional<int>(0);

    // With no display before, there is no view to remember and none to replace, so going from none
    // to 0 leaves the view, the input and the open keyboard alone.
    SessionSnapshot firstDisplay = on0;
    firstDisplay.selectedDisplay.reset();
    QTest::newRow("the first display chosen is no switch")
        << firstDisplay << on0 << true << false << false << none << false << false << false << false
        << false << false << none;

    // The selected display stays 0, but its index may now mean another screen. Stored views are
    // dropped, nothing is remembered from the old list, and display 0 is restored as if newly
    // chosen.
    SessionSnapshot renamed = on0;
    renamed.displayNames = {QStringLiteral("Left"), QStringLiteral("Middle")};
    QTest::newRow("new display names: forget all, restore the current display's defaults")
        << on0 << renamed << false << true << true << none << true << false << true << false << true
        << true << std::optional<int>(0);
    // Names are identical here and the revision goes from 3 to 4, so the revision alone is enough
    // to count as a new list.
    SessionSnapshot revised = on0;
    revised.displayRevision = 4;
    QTest::newRow("new display revision: forget all")
        << on0 << revised << true << false << true << none << true << false << true << true << false
        << true << std::optional<int>(0);
    // The revision goes from 3 to 9 while no display is selected. Stored views are forgotten, but
    // with no current view there is nothing to reset or restore, and both open panels stay open.
    SessionSnapshot listBeforeDisplay = firstDisplay;
    SessionSnapshot listNow = firstDisplay;
    listNow.displayRevision = 9;
    QTest::newRow("new list without a known display: forget, the view does not move")
        << listBeforeDisplay << listNow << true << true << true << none << false << false << false
        << false << false << false << none;

    // canSendInput drops along with the connection, yet the step asks for release and not for
    // clear. Losing the connection takes precedence over the plain loss of control tested below.
    SessionSnapshot lost = on0;
    lost.connected = false;
    lost.canSendInput = false;
    QTest::newRow("connection lost: forget, release with key-ups, keyboard closes")
        << on0 << lost << true << true << true << none << true << true << false << true << true
        << true << std::optional<int>(0);
    // Both readings are disconnected. The step reacts to the change from connected to not
    // connected, not to the state itself, so a screen that stays offline does not release input
    // again.
    SessionSnapshot neverConnected = on0;
    neverConnected.connected = false;
    neverConnected.canSendInput = false;
    QTest::newRow("not connected before either: nothing lost")
        << neverConnected << neverConnected << false << false << false << none << false << false
        << false << false << false << false << none;

    // The count goes from 0 to 1. Clear is expected without release, the reverse of a lost
    // connection, and a rebuild is due even though no panel closes.
    SessionSnapshot reset = on0;
    reset.inputResetCount = 1;
    QTest::newRow("the host reset input: cleared without key-ups, the view stays")
        << on0 << reset << false << false << false << none << true << false << true << false
        << false << true << none;

    SessionSnapshot noControl = on0;
    noControl.canSendInput = false;
    QTest::newRow("control lost: cleared, keyboard closes")
        << on0 << noControl << true << false << false << none << true << false << true << true
        << false << true << none;
    // Compare with the row above: input is cleared either way, but the rebuild comes from closing
    // the keyboard. With it shut, nothing visible changes.
    QTest::newRow("control lost with the keyboard shut: cleared, no rebuild")
        << on0 << noControl << false << false << false << none << true << false << true << false
        << false << false << none;

    // Both panels are open, but only the strip depends on this flag. The keyboard and the stage
    // must be left as they are.
    SessionSnapshot noHolds = on0;
    noHolds.holdsSupported = false;
    QTest::newRow("holds no longer supported: the strip closes")
        << on0 << noHolds << true << true << false << none << false << false << false << false
        << true << true << none;
    // The ended snapshot is still marked connected and able to send input, so closing both panels
    // here comes from terminal alone, with no release, clear or reset.
    SessionSnapshot ended = on0;
    ended.terminal = true;
    QTest::newRow("terminal: keyboard and strip close")
        << on0 << ended << true << true << false << none << false << false << false << true << true
        << true << none;
}

// Builds the memory from the "before" reading, takes one step to "after", and checks both the
// requested actions and the memory handed on. QTEST looks up the expected value by column name in
// the current row.
void TestSessionScreenModel::watch() {
    QFETCH(SessionSnapshot, before);
    QFETCH(SessionSnapshot, after);
    QFETCH(bool, keyboardOpen);
    QFETCH(bool, holdStripOpen);
    const ConnectionMemory last = ConnectionMemory::first(before);
    const ConnectionStep step = watchConnection(last, after, keyboardOpen, holdStripOpen);

    QTEST(step.forgetViews, "forget");
    QFETCH(std::optional<int>, remember);
    QCOMPARE(optionalText(step.rememberDisplay), optionalText(remember));
    QTEST(step.resetStage, "resetStage");
    QTEST(step.releaseInput, "release");
    QTEST(step.clearInputState, "clear");
    QTEST(step.closeKeyboard, "closeKeyboard");
    QTEST(step.closeHoldStrip, "closeStrip");
    QTEST(step.rebuild, "rebuild");
    QFETCH(std::optional<int>, restore);
    // Whether the view moves and which display it moves to are separate fields. restoreDisplay is
    // compared only when a restore is expected, so its value in other steps is not pinned down.
    QCOMPARE(step.restoreView, restore.has_value());
    if (restore)
        QCOMPARE(optionalText(step.restoreDisplay), optionalText(restore));

    // The memory now holds the new reading.
    QCOMPARE(step.next.connected, after.connected);
    QCOMPARE(step.next.canSendInput, after.canSendInput);
    QCOMPARE(optionalText(step.next.display), optionalText(after.selectedDisplay));
    QCOMPARE(step.next.displayNames, after.displayNames);
    QCOMPARE(step.next.displayRevision, after.displayRevision);
    QCOMPARE(step.next.inputResetCount, after.inputResetCount);
}

// Each call must receive the previous step's next. Passing m again to the second call would
// compare display 0 with display 0 and miss the return from 1. The third call repeats the last
// reading and must find nothing to do.
void TestSessionScreenModel::watchKeepsTwoQuickChangesApart() {
    // 0 -> 1 -> 0 in quick succession: each step remembers the display it leaves.
    ConnectionMemory m = ConnectionMemory::first(connectedOn(0));
    const ConnectionStep first = watchConnection(m, connectedOn(1), false, false);
    QCOMPARE(optionalText(first.rememberDisplay), QStringLiteral("0"));
    const ConnectionStep second = watchConnection(first.next, connectedOn(0), false, false);
    QCOMPARE(optionalText(second.rememberDisplay), QStringLiteral("1"));
    QCOMPARE(optionalText(second.restoreDisplay), QStringLiteral("0"));
    const ConnectionStep third = watchConnection(second.next, connectedOn(0), false, false);
    QVERIFY(!third.rebuild);
    QVERIFY(!third.viewMoves);
}

// A first memory ignores the snapshot's own count. With 5 in the snapshot, the first step compares
// 0 with 5 and reports a reset, so resets made before watching began are still acted on. The next
// memory holds 5, so the same snapshot then stays quiet.
void TestSessionScreenModel::firstMemoryStartsTheResetCountAtZero() {
    SessionSnapshot s = connectedOn(0);
    s.inputResetCount = 5;
    const ConnectionMemory m = ConnectionMemory::first(s);
    QCOMPARE(m.inputResetCount, 0);
    const ConnectionStep step = watchConnection(m, s, false, false);
    QVERIFY(step.inputReset);
    QVERIFY(step.clearInputState);
    QVERIFY(!watchConnection(step.next, s, false, false).inputReset);
}

// Rows cover the two things that count down on screen. Approval switches off the code expiry
// countdown but not the reconnecting one, which still rebuilds with approved set.
void TestSessionScreenModel::ticker_data() {
    QTest::addColumn<bool>("reconnecting");
    QTest::addColumn<bool>("codeExpires");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<bool>("rebuilds");
    QTest::newRow("idle") << false << false << false << false;
    QTest::newRow("reconnecting") << true << false << true << true;
    QTest::newRow("a code expiry before approval") << false << true << false << true;
    QTest::newRow("a code expiry once approved") << false << true << true << false;
    QTest::newRow("approved, nothing counting") << false << false << true << false;
}

void TestSessionScreenModel::ticker() {
    SessionSnapshot s = host();
    QFETCH(bool, reconnecting);
    QFETCH(bool, codeExpires);
    QFETCH(bool, approved);
    s.reconnecting = reconnecting;
    s.codeExpires = codeExpires;
    s.approved = approved;
    QTEST(tickerRebuilds(s), "rebuilds");
}

// Rows sit on both sides of each limit. A width below 700 is a phone with or without touch. From
// 700 up, a touch must have been seen and the height must be below 600, so 1200 x 599 is a phone
// and 1200 x 600 is not.
void TestSessionScreenModel::phone_data() {
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<bool>("touchSeen");
    QTest::addColumn<bool>("phone");
    QTest::newRow("699 wide") << QSizeF(699, 900) << false << true;
    QTest::newRow("700 x 500") << QSizeF(700, 500) << false << false;
    QTest::newRow("700 x 500 after a touch") << QSizeF(700, 500) << true << true;
    QTest::newRow("1200 x 599 after a touch") << QSizeF(1200, 599) << true << true;
    QTest::newRow("1200 x 600 after a touch") << QSizeF(1200, 600) << true << false;
    QTest::newRow("1280 x 800") << QSizeF(1280, 800) << false << false;
}

void TestSessionScreenModel::phone() {
    QFETCH(QSizeF, window);
    QFETCH(bool, touchSeen);
    QTEST(phoneLayout(window, touchSeen), "phone");
}

// A failed verification outranks the status, even a denial or a normal end. Having connected
// matters for an expired session, where it separates the time limit from an unused code; an ended
// session is "closed" either way.
void TestSessionScreenModel::outcome_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("verificationFailed");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("codes did not match, whatever the status")
        << text::kDenied << true << true << "codesMismatch";
    QTest::newRow("codes did not match on an ended session")
        << text::kEnded << true << false << "codesMismatch";
    QTest::newRow("declined") << text::kDenied << false << false << "declined";
    QTest::newRow("expired after connecting") << text::kExpired << false << true << "timeLimit";
    QTest::newRow("code expired") << text::kExpired << false << false << "codeExpired";
    QTest::newRow("interrupted") << text::kInterrupted << false << true << "connectionLost";
    QTest::newRow("ended") << text::kEnded << false << true << "closed";
    QTest::newRow("ended before connecting") << text::kEnded << false << false << "closed";
}

void TestSessionScreenModel::outcome() {
    QFETCH(QString, status);
    QFETCH(bool, verificationFailed);
    QFETCH(bool, connected);
    SessionSnapshot s = viewer();
    s.terminal = true;
    s.status = status;
    s.verificationFailed = verificationFailed;
    // The outcome depends on whether a start time exists, so leaving connectedAt unset is how a
    // row says the session never connected.
    if (connected)
        s.connectedAt = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    QTEST(endOutcomeName(endOutcome(s)), "outcome");
}

// The outcome travels as an int because EndOutcome is not declared as a meta-type here;
// outcomeTexts() casts it back.
void TestSessionScreenModel::outcomeTexts_data() {
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("line");
    // Shared by the lost and closed rows: these two endings differ in title but must show the same
    // line.
    const QString stopped = QStringLiteral("Screen sharing and remote control are stopped.");
    QTest::newRow("mismatch") << int(EndOutcome::CodesMismatch) << false
                              << "The session was stopped"
                              << "The security codes did not match, so someone may have been "
                                 "between the two devices. Do not try again. Contact your "
                                 "technician another way.";
    QTest::newRow("declined") << int(EndOutcome::Declined) << false << "The request was declined"
                              << "Nothing was shared.";
    QTest::newRow("time limit") << int(EndOutcome::TimeLimit) << false
                                << "This session reached its time limit"
                                << "Sessions last up to 8 hours. Start a new one to carry on.";
    QTest::newRow("code expired") << int(EndOutcome::CodeExpired) << false << "The code expired"
                                  << "Start again to get a new code.";
    QTest::newRow("lost") << int(EndOutcome::ConnectionLost) << false << "The connection was lost"
                          << stopped;
    QTest::newRow("closed") << int(EndOutcome::Closed) << false << "Session closed" << stopped;
    QTest::newRow("closed, Arabic")
        << int(EndOutcome::Closed) << true << QStringLiteral("انتهت الجلسة")
        << QStringLiteral("توقفت مشاركة الشاشة والتحكم عن بُعد.");
    QTest::newRow("declined, Arabic")
        << int(EndOutcome::Declined) << true << QStringLiteral("رُفض الطلب")
        << QStringLiteral("لم يُشارَك أي شيء.");
}

void TestSessionScreenModel::outcomeTexts() {
    QFETCH(int, outcome);
    QFETCH(bool, arabic);
    QTEST(endOutcomeTitle(EndOutcome(outcome), arabic), "title");
    QTEST(endOutcomeLine(EndOutcome(outcome), arabic), "line");
}

// Worked values: connected 800 s ago and ended 50 s ago is 750 s, or 12:30. 3723 s is 3600 + 120 +
// 3, or 1:02:03. Connected 10 s ago but ended 20 s ago would be -10 s, which is held at zero.
void TestSessionScreenModel::duration_data() {
    QTest::addColumn<qint64>("connectedSecondsAgo");  // -1: never connected
    QTest::addColumn<qint64>("endedSecondsAgo");      // -1: no end time yet
    QTest::addColumn<QString>("label");               // empty: none
    QTest::newRow("never connected") << qint64(-1) << qint64(0) << "";
    QTest::newRow("12:30 up to its end") << qint64(800) << qint64(50) << "12:30";
    QTest::newRow("an hour and more") << qint64(3723) << qint64(0) << "1:02:03";
    QTest::newRow("no end time: up to now") << qint64(95) << qint64(-1) << "01:35";
    QTest::newRow("an end before the start counts as 0") << qint64(10) << qint64(20) << "00:00";
}

void TestSessionScreenModel::duration() {
    QFETCH(qint64, connectedSecondsAgo);
    QFETCH(qint64, endedSecondsAgo);
    // A fixed "now" is used both to place the start and end times and as the argument to
    // durationLabel, so the result does not depend on the real clock.
    const QDateTime now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    SessionSnapshot s = host();
    if (connectedSecondsAgo >= 0)
        s.connectedAt = now.addSecs(-connectedSecondsAgo);
    if (endedSecondsAgo >= 0)
        s.endedAt = now.addSecs(-endedSecondsAgo);
    QFETCH(QString, label);
    const auto got = durationLabel(s, now);
    // No label and a zero label are different results: a session that never connected must give no
    // value, while a zero-length one gives "00:00".
    QCOMPARE(got.has_value(), !label.isEmpty());
    if (got)
        QCOMPARE(*got, label);
}

// Below an hour the text is mm:ss with both parts padded; from 3600 s on, an unpadded hour comes
// first. For example, 3,847,000 ms is 3600 + 240 + 7 s, or 1:04:07. Part seconds are dropped, not
// rounded, and negative times show as zero.
void TestSessionScreenModel::format_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "00:00";
    QTest::newRow("negative") << qint64(-5000) << "00:00";
    QTest::newRow("999 ms cut toward zero") << qint64(999) << "00:00";
    QTest::newRow("4:07") << qint64(247'000) << "04:07";
    QTest::newRow("3599 s") << qint64(3'599'000) << "59:59";
    QTest::newRow("3600 s") << qint64(3'600'000) << "1:00:00";
    QTest::newRow("1:04:07") << qint64(3'847'000) << "1:04:07";
    QTest::newRow("12 hours") << qint64(43'200'000) << "12:00:00";
}

// The time is formatted through two entry points, and both must give the same text for each row.
void TestSessionScreenModel::format() {
    QFETCH(qint64, ms);
    QTEST(formatElapsed(ms), "text");
    QTEST(SessionElapsedText::format(ms), "text");
}

// Walks one object through no start, a start in the past, a new start and the start removed. The
// clock is declared first so that it outlives the text object built on it.
void TestSessionScreenModel::elapsedTicksOnlyWithAStart() {
    kelvo::FakeClock clock;
    SessionElapsedText elapsed(clock);
    elapsed.setLabel(QStringLiteral("Connected"));
    QCOMPARE(elapsed.text(), QStringLiteral("Connected"));
    QVERIFY(!elapsed.ticking());

    QSignalSpy ticks(&elapsed, &SessionElapsedText::changed);
    // The start lies 247 s back, so the text must read 04:07 at once, before the first tick.
    elapsed.setSince(clock.now().addSecs(-247));
    QVERIFY(elapsed.ticking());
    QCOMPARE(elapsed.text(), QStringLiteral("Connected · 04:07"));
    // Setting the start may itself emit changed, so the spy is emptied to count just what
    // advancing the clock causes. One more second makes 248 s, or 04:08.
    ticks.clear();
    clock.advance(1000);
    QCOMPARE(ticks.count(), 1);
    QCOMPARE(elapsed.text(), QStringLiteral("Connected · 04:08"));

    // A new start keeps the running timer (no second timer, one tick a second).
    elapsed.setSince(clock.now());
    // If the second setSince had started another timer beside the first, this one-second advance
    // would give two signals instead of one.
    ticks.clear();
    clock.advance(1000);
    QCOMPARE(ticks.count(), 1);
    QCOMPARE(elapsed.text(), QStringLiteral("Connected · 00:01"));

    // An invalid QDateTime means there is no start. The timer must stop, so five seconds pass
    // without a signal, and the text falls back to the bare label.
    elapsed.setSince(QDateTime());
    QVERIFY(!elapsed.ticking());
    ticks.clear();
    clock.advance(5000);
    QCOMPARE(ticks.count(), 0);
    QCOMPARE(elapsed.text(), QStringLiteral("Connected"));
}

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestSessionScreenModel)
#include "tst_session_screen_model.moc"
