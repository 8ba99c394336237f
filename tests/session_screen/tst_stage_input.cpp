// The stage's input in a real window: mouse, wheel, trackpad and key events go through the
// window's own delivery to the item, which hands them to a real viewer session; the media
// bridge's native end is scripted, so every message the session writes to its main channel is
// seen. The move gate runs on a FakeClock.
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_input.h"
#include "app/session_screen/stage_input.h"
#include "tests/session/scripted_bridge.h"
#include "tests/session_screen/viewer_session.h"
#include "tests/support/await.h"
#include "tests/support/stage_window_fixture.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// X key codes (evdev + 8) of the keys the rows press.
constexpr quint32 kEscape = 9, kKeyA = 38, kShiftLeft = 50, kTab = 23, kCapsLock = 66, kKp7 = 79,
                  kSuperLeft = 133, kSuperRight = 134, kHome = 110, kKeyV = 55, kControlLeft = 37;

// Turns a message into one short line so that a whole exchange can be compared as text. Absent
// coordinates and buttons print as -1 and an absent scroll delta as 0, so a lost field shows up in
// the comparison. Numbers print with QString's default of six significant digits, which is why 4/9
// appears as 0.444444 in the expectations.
QString line(const Json& m) {
    const QString type = getString(m, "type").value_or(QString());
    if (type == QLatin1String("input.release"))
        return QStringLiteral("release");
    if (type == QLatin1String("annotation"))
        return QStringLiteral("annotation %1 %2")
            .arg(getNumber(m, "x").value_or(-1))
            .arg(getNumber(m, "y").value_or(-1));
    const QString action = getString(m, "action").value_or(QString());
    if (action == QLatin1String("pointer"))
        return QStringLiteral("%1 %2 %3 b%4")
            .arg(getString(m, "phase").value_or(QString()))
            .arg(getNumber(m, "x").value_or(-1))
            .arg(getNumber(m, "y").value_or(-1))
            .arg(getInt(m, "button").value_or(-1));
    // Only an explicit true counts as down; an absent or false flag prints as up.
    if (action == QLatin1String("key"))
        return QStringLiteral("key %1 %2")
            .arg(getString(m, "key").value_or(QString()),
                 getBool(m, "down") == true ? "down" : "up");
    if (action == QLatin1String("scroll")) {
        QString s = QStringLiteral("scroll %1").arg(getNumber(m, "delta").value_or(0));
        // The horizontal part and the position are printed only when the message has them, so the
        // expectations also prove their absence.
        if (const auto dx = getNumber(m, "deltaX"))
            s += QStringLiteral(" dx %1").arg(*dx);
        if (const auto x = getNumber(m, "x"))
            s += QStringLiteral(" at %1 %2").arg(*x).arg(getNumber(m, "y").value_or(-1));
        return s;
    }
    // An action with no short form is printed as complete JSON, so an unexpected message is
    // readable in the failure text.
    return toQString(dumpJson(m));
}

}  // namespace

// Each test gets a newly opened window and a newly connected session from init(), then alternates
// between delivering events and calling sent(). As sent() also empties the record, each
// expectation covers just what was written since the last call. Time moves only when a test
// advances the fixture's clock, which makes the move gate exact.
class TestStageInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keyCodesByPosition_data();
    void keyCodesByPosition();
    void oneDownPerPointer_data();
    void oneDownPerPointer();
    void letterboxPressesSendNothingAndDragsAreFollowed();
    void filledStageShowsItsTopOnTheDesktop();
    void movesAreGatedTo25Ms();
    void clicksAskForTheRemoteFocusOnlyInPlace();
    void wheel_data();
    void wheel();
    void trackpadScrolling_data();
    void trackpadScrolling();
    void pinchZoomsWithinOneToFour();
    void keysGoWhileTheStageHasTheFocus();
    void shortcutOverrideAndTabAreTakenWhileForwarding();
    void androidHostTakesOnlyEscapeAndHome();
    void focusLossReleasesHeldKeys();
    void noInputWithoutControl();
    void stagePanMovesTheViewAndSendsNothing();
    void drawingSendsMarksWithoutControl();

private:
    void makeSession(const QString& platform);
    QStringList sent();
    void press(Qt::MouseButton b, QPoint at, Qt::MouseButtons held = {});
    void sendKey(QEvent::Type type, quint32 code, Qt::Key key, bool repeat = false,
                 Qt::KeyboardModifiers mods = {});
    bool ensureFocus();

    // Holds the window, the stage, a second focusable item, the clock, the bridge and the session.
    // The stage is handed a plain pointer to the session, so the two have to be separated before
    // the session is replaced.
    StageWindowFixture fx_;
};

void TestStageInput::initTestCase() {
    // A failure in initTestCase() makes QTest skip all the test functions, so a run without a
    // display stops here with one clear message.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    fx_.start();
}

void TestStageInput::init() {
    // Aspect 2: the stage fills the item, no letterbox unless a row asks.
    QVERIFY(fx_.open(QSize(1000, 500), 2));
    fx_.window->requestActivate();
    // Active focus in Qt Quick depends on the window being active. Going on before that would make
    // the keyboard tests depend on the window manager's timing.
    QVERIFY(QTest::qWaitForWindowActive(fx_.window.get()));
    makeSession(QStringLiteral("windows"));
    // One second is far more than the 25 ms move gate, so setting up cannot cause a test's first
    // move to be dropped.
    fx_.clock.advance(1000);
}

// QTest calls this after a failed test too, so one failure leaves no open window behind for the
// next test.
void TestStageInput::cleanup() {
    fx_.close();
}

// Connects a session whose host reports the given platform, and attaches it to the stage. init()
// makes a windows session; a test that needs another platform calls this again, which replaces the
// first one.
void TestStageInput::makeSession(const QString& platform) {
    // Detach first: the assignment below gives up the old session, and the stage would otherwise
    // still point at it.
    if (fx_.stage)
        fx_.stage->setSession(nullptr);
    fx_.session = connectedViewerSession(
        *fx_.api, fx_.clock, true,
        Json{{"type", "input.capabilities"}, {"platform", toStd(platform)}, {"text", true}});
    QVERIFY(fx_.session->ready());
    // Input permission is a precondition for the tests that expect messages. Without it, an empty
    // record would say nothing about the stage.
    QVERIFY(fx_.session->input()->canSendInput());
    fx_.stage->setSession(fx_.session.get());
    // Connecting writes messages of its own; they are dropped so that the first sent() starts from
    // nothing.
    fx_.bridge->sent.clear();
}

// Returns the input, release and annotation messages written since the last call, in order, and
// empties the record. Calling it just to discard earlier traffic is therefore fine.
QStringList TestStageInput::sent() {
    // Queued events must run before the record is read, or messages still on their way would turn
    // up in the next expectation.
    drainEvents();
    QStringList out;
    for (const Json& m : fx_.bridge->sent) {
        // The session may write other types to the same channel; they are passed over so that they
        // cannot disturb the expectations.
        const QString type = getString(m, "type").value_or(QString());
        if (type == QLatin1String("input") || type == QLatin1String("input.release") ||
            type == QLatin1String("annotation"))
            out.append(line(m));
    }
    fx_.bridge->sent.clear();
    return out;
}

// Takes the buttons already down as an argument, which allows several to be pressed one after
// another. The event goes to the window, not to the item, so the window's own hit testing and
// grabbing take part.
void TestStageInput::press(Qt::MouseButton b, QPoint at, Qt::MouseButtons held) {
    // Qt reports the state after a press, so the pressed button has to be part of the held set.
    QMouseEvent e(QEvent::MouseButtonPress, at, fx_.window->mapToGlobal(at), b, held | b, {});
    QCoreApplication::sendEvent(fx_.window.get(), &e);
}

void TestStageInput::sendKey(QEvent::Type type, quint32 code, Qt::Key key, bool repeat,
                             Qt::KeyboardModifiers mods) {
    // The X key code travels as the native scan code, and the text is left empty. What the host
    // receives must therefore come from the key's position, not from a typed character.
    QKeyEvent e(type, key, mods, code, 0, 0, QString(), repeat);
    QCoreApplication::sendEvent(fx_.window.get(), &e);
}

// Returns the result rather than checking it here, because QVERIFY leaves only the function it
// stands in; the calling test has to do the check to be stopped by it.
bool TestStageInput::ensureFocus() {
    fx_.stage->forceActiveFocus();
    return fx_.stage->hasActiveFocus();
}

// The quint32 casts are needed because QTest requires each value to have exactly its column's
// type, and a plain literal is an int.
void TestStageInput::keyCodesByPosition_data() {
    QTest::addColumn<quint32>("xKeyCode");
    QTest::addColumn<QString>("code");
    QTest::newRow("Escape") << quint32(9) << "Escape";
    QTest::newRow("1") << quint32(10) << "Digit1";
    QTest::newRow("0") << quint32(19) << "Digit0";
    QTest::newRow("Q") << quint32(24) << "KeyQ";
    // The name belongs to the physical position: an AZERTY keyboard prints Q on this key, but the
    // host still gets KeyA.
    QTest::newRow("A (also AZERTY's Q position)") << quint32(38) << "KeyA";
    QTest::newRow("M") << quint32(58) << "KeyM";
    QTest::newRow("Backquote") << quint32(49) << "Backquote";
    QTest::newRow("Backslash") << quint32(51) << "Backslash";
    QTest::newRow("F1") << quint32(67) << "F1";
    QTest::newRow("F10") << quint32(76) << "F10";
    QTest::newRow("F11") << quint32(95) << "F11";
    QTest::newRow("F12") << quint32(96) << "F12";
    QTest::newRow("Enter") << quint32(36) << "Enter";
    QTest::newRow("ControlRight") << quint32(105) << "ControlRight";
    QTest::newRow("AltRight") << quint32(108) << "AltRight";
    QTest::newRow("Home") << quint32(110) << "Home";
    QTest::newRow("ArrowDown") << quint32(116) << "ArrowDown";
    QTest::newRow("Delete") << quint32(119) << "Delete";
    QTest::newRow("Super left") << kSuperLeft << "MetaLeft";
    QTest::newRow("Super right") << kSuperRight << "MetaRight";
    // An empty name is the answer for a key that is not forwarded, and the rows down to code 0 all
    // expect it.
    QTest::newRow("Caps Lock: not sent") << kCapsLock << "";
    QTest::newRow("keypad 7: not sent") << kKp7 << "";
    // Keypad Enter has its own code, 104, and is not folded into the main Enter key at 36.
    QTest::newRow("keypad Enter: not sent") << quint32(104) << "";
    QTest::newRow("Insert: not sent") << quint32(118) << "";
    QTest::newRow("F13: not sent") << quint32(191) << "";
    QTest::newRow("international 102nd key: not sent") << quint32(94) << "";
    QTest::newRow("no code") << quint32(0) << "";
}

void TestStageInput::keyCodesByPosition() {
    QFETCH(quint32, xKeyCode);
    QFETCH(QString, code);
    QCOMPARE(stageKeyCode(xKeyCode), code);
    // Every code given is one the host accepts.
    if (!code.isEmpty())
        QVERIFY(input_rules::isKeyCode(code));
}

void TestStageInput::oneDownPerPointer_data() {
    QTest::addColumn<QList<int>>("buttons");  // pressed in this order, released in reverse
    QTest::addColumn<QStringList>("expected");
    // The numbers sent are 0, 1 and 2 for left, right and middle. Qt's own values are the flags 1,
    // 2 and 4, so they cannot be passed through unchanged.
    QTest::newRow("primary") << QList<int>{Qt::LeftButton}
                             << QStringList{"down 0.5 0.5 b0", "up 0.5 0.5 b0"};
    QTest::newRow("secondary") << QList<int>{Qt::RightButton}
                               << QStringList{"down 0.5 0.5 b1", "up 0.5 0.5 b1"};
    QTest::newRow("middle") << QList<int>{Qt::MiddleButton}
                            << QStringList{"down 0.5 0.5 b2", "up 0.5 0.5 b2"};
    QTest::newRow("back button: primary's number")
        << QList<int>{Qt::BackButton} << QStringList{"down 0.5 0.5 b0", "up 0.5 0.5 b0"};
    // The second button sends no second down; the up comes when the last button lifts.
    QTest::newRow("secondary, then primary too") << QList<int>{Qt::RightButton, Qt::LeftButton}
                                                 << QStringList{"down 0.5 0.5 b1", "up 0.5 0.5 b1"};
}

void TestStageInput::oneDownPerPointer() {
    QFETCH(QList<int>, buttons);
    QFETCH(QStringList, expected);
    const QPoint at(500, 250);
    Qt::MouseButtons held;
    for (int b : buttons) {
        // The held set is still the one from before this press here; press() adds the new button
        // itself.
        press(Qt::MouseButton(b), at, held);
        held |= Qt::MouseButton(b);
    }
    for (auto it = buttons.crbegin(); it != buttons.crend(); ++it) {
        // On a release Qt reports the buttons still down, so the lifted one is taken out before
        // the event is made. In the last row lifting left leaves right held and sends nothing;
        // lifting right then sends the up with number 1, the button that began the press.
        held &= ~Qt::MouseButton(*it);
        QMouseEvent e(QEvent::MouseButtonRelease, at, fx_.window->mapToGlobal(at),
                      Qt::MouseButton(*it), held, {});
        QCoreApplication::sendEvent(fx_.window.get(), &e);
    }
    // Comparing joined text makes a failure print both complete sequences instead of just the
    // first differing element.
    QCOMPARE(sent().join(" | "), QStringList(expected).join(" | "));
    QVERIFY(fx_.stage->hasActiveFocus());  // a press on the stage gives it the keyboard
}

void TestStageInput::letterboxPressesSendNothingAndDragsAreFollowed() {
    fx_.stage->setAspect(1);  // the stage is (250, 0)-(750, 500)
    QTest::mouseClick(fx_.window.get(), Qt::LeftButton, {}, QPoint(100, 250));
    QTest::mouseClick(fx_.window.get(), Qt::LeftButton, {}, QPoint(900, 250));
    QCOMPARE(sent().join(" | "), QStringList(QStringList()).join(" | "));
    // A drag from inside out to the right keeps moving, clamped to the edge, and its release
    // is sent.
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    // Without this step the next move would come 0 ms after the one at the press and be dropped by
    // the gate.
    fx_.clock.advance(30);
    // Here x lies 150 px to the right of the stage and is clamped to 1, while y is still inside:
    // 100 / 500 = 0.2.
    QTest::mouseMove(fx_.window.get(), QPoint(900, 100));
    fx_.clock.advance(30);
    // The release point is beyond both the right and the bottom edge, so both coordinates end at
    // 1. A host that never got this up would keep the button pressed.
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(950, 600));
    // QTest moves the mouse to each press and release first, as a hand would.
    QCOMPARE(sent().join(" | "),
             QStringList((QStringList{"move 0.5 0.5 b0", "down 0.5 0.5 b0", "move 1 0.2 b0",
                                      "move 1 1 b0", "up 1 1 b0"}))
                 .join(" | "));
    // Hover outside the stage sends nothing, inside it moves.
    fx_.clock.advance(30);
    QTest::mouseMove(fx_.window.get(), QPoint(100, 100));
    fx_.clock.advance(30);
    // The position counts from the stage's left edge, not the window's: (375 - 250) / 500 = 0.25.
    QTest::mouseMove(fx_.window.get(), QPoint(375, 125));
    QCOMPARE(sent().join(" | "), QStringList(QStringList{"move 0.25 0.25 b0"}).join(" | "));
}

void TestStageInput::filledStageShowsItsTopOnTheDesktop() {
    // 16:9 filled into 1000 x 500: the stage is 562.5 high; on the desktop its top edge is at
    // the top of the area, in the phone layout it is cut equally at both ends.
    fx_.stage->setAspect(16.0 / 9);
    fx_.stage->setFill(true);
    // With the top edge at 0 the click lands at 250 / 562.5 = 0.444 of the picture's height.
    QTest::mouseClick(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    fx_.stage->setPhone(true);
    fx_.clock.advance(30);
    // The same window point now hits the middle: the stage starts at -31.25, and (250 + 31.25) /
    // 562.5 = 0.5. The pointer is already there, so just a down and an up are expected.
    QTest::mouseClick(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    QCOMPARE(sent().join(" | "),
             QStringLiteral("move 0.5 0.444444 b0 | down 0.5 0.444444 b0 | up 0.5 0.444444 b0 | "
                            "down 0.5 0.5 b0 | up 0.5 0.5 b0"));
}

void TestStageInput::movesAreGatedTo25Ms() {
    QTest::mouseMove(fx_.window.get(), QPoint(100, 100));
    // The four moves come at 0, 10, 24 and 25 ms. The gate counts from the last move sent, not the
    // last one seen; otherwise the move at 25 ms, only 1 ms after a dropped one, would be dropped
    // too.
    fx_.clock.advance(10);
    QTest::mouseMove(fx_.window.get(), QPoint(200, 100));  // 10 ms after: dropped
    fx_.clock.advance(14);
    QTest::mouseMove(fx_.window.get(), QPoint(300, 100));  // 24 ms after: dropped
    fx_.clock.advance(1);
    QTest::mouseMove(fx_.window.get(), QPoint(400, 100));  // 25 ms: sent
    // Leaves ample time for a delayed send, to show that a dropped move is not kept and delivered
    // afterwards.
    fx_.clock.advance(100);
    QCOMPARE(sent().join(" | "), QStringList((QStringList{"move 0.1 0.2 b0", "move 0.4 0.2 b0"}))
                                     .join(" | "));  // the dropped never come
    // Presses and releases are never gated.
    QTest::mouseMove(fx_.window.get(), QPoint(500, 100));
    // The clock has not moved since the last move was sent, so a gated press or release would be
    // lost here.
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 100));
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 100));
    QCOMPARE(sent().join(" | "),
             QStringList((QStringList{"move 0.5 0.2 b0", "down 0.5 0.2 b0", "up 0.5 0.2 b0"}))
                 .join(" | "));
}

void TestStageInput::clicksAskForTheRemoteFocusOnlyInPlace() {
    QSignalSpy focus(fx_.stage, &StageInput::remoteFocusRequested);
    QTest::mouseClick(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    QCOMPARE(focus.size(), 1);
    // takeFirst() also removes the entry, so the counts below start from zero again.
    QCOMPARE(focus.takeFirst().at(0).toPointF(), QPointF(0.5, 0.5));
    // Moved more than 18 px before the release: a drag, no focus probe.
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    fx_.clock.advance(30);
    // 519 - 500 = 19 px, one more than the distance allowed for a click.
    QTest::mouseMove(fx_.window.get(), QPoint(519, 250));
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(519, 250));
    QCOMPARE(focus.size(), 0);
    // 18 px exactly still counts as in place; a secondary click never asks.
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    fx_.clock.advance(30);
    QTest::mouseMove(fx_.window.get(), QPoint(518, 250));
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(518, 250));
    QTest::mouseClick(fx_.window.get(), Qt::RightButton, {}, QPoint(500, 250));
    // The one request comes from the 18 px click; the secondary click after it added none.
    QCOMPARE(focus.size(), 1);
}

void TestStageInput::wheel_data() {
    QTest::addColumn<bool>("horizontal");
    QTest::addColumn<bool>("scrollTarget");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<QPoint>("pixels");
    QTest::addColumn<QStringList>("expected");
    // One notch away from the user scrolls up one of the host's 50-unit steps; every step is
    // preceded by a forced move to the wheel's position.
    QTest::newRow("notch up") << false << false << QPoint(0, 120) << QPoint()
                              << QStringList{"move 0.25 0.5 b0", "scroll -50"};
    // The sign is turned round: Qt counts rolling towards the user as negative, while the host's
    // positive delta scrolls down. -240 / 120 is two notches, which gives +100.
    QTest::newRow("two notches down") << false << false << QPoint(0, -240) << QPoint()
                                      << QStringList{"move 0.25 0.5 b0", "scroll 100"};
    // A pixel delta takes precedence over the angle and is not scaled, so the full notch in the
    // same event has no effect on the result.
    QTest::newRow("pixel delta as it is") << false << false << QPoint(0, 120) << QPoint(0, 7)
                                          << QStringList{"move 0.25 0.5 b0", "scroll -7"};
    // -12000 / 120 is 100 notches of 50 units, 5000 in all, which the limit of 1200 per message
    // cuts down.
    QTest::newRow("5000 goes as 1200") << false << false << QPoint(0, -12000) << QPoint()
                                       << QStringList{"move 0.25 0.5 b0", "scroll 1200"};
    // With nothing left to scroll, the move that would come before it is not sent either.
    QTest::newRow("horizontal dropped for a host without it")
        << false << false << QPoint(-120, 0) << QPoint() << QStringList{};
    // Both axes go in one message, and each has its sign turned round.
    QTest::newRow("horizontal to a host that takes it")
        << true << false << QPoint(-120, 120) << QPoint()
        << QStringList{"move 0.25 0.5 b0", "scroll -50 dx 50"};
    QTest::newRow("with scroll positions: no move, the point in the message")
        << false << true << QPoint(0, 120) << QPoint() << QStringList{"scroll -50 at 0.25 0.5"};
}

void TestStageInput::wheel() {
    QFETCH(bool, horizontal);
    QFETCH(bool, scrollTarget);
    QFETCH(QPoint, angle);
    QFETCH(QPoint, pixels);
    QFETCH(QStringList, expected);
    // The stage is told of the two abilities separately from the session, so both have to be set
    // to the same values for the row to describe one host.
    fx_.stage->setPeerHorizontalScroll(horizontal);
    fx_.stage->setPeerScrollTarget(scrollTarget);
    // The session keeps only the scroll fields the host announced it takes.
    fx_.session->channel()->receiveMessage(
        toQString(dumpJson(Json{{"type", "input.capabilities"},
                                {"platform", "windows"},
                                {"text", true},
                                {"horizontalScroll", horizontal},
                                {"scrollTarget", scrollTarget}})));
    sent();  // what came before the wheel
    // In the 1000 x 500 stage this is (0.25, 0.5), the position in all the expectations.
    const QPointF at(250, 250);
    QWheelEvent e(at, fx_.window->mapToGlobal(at), pixels, angle, Qt::NoButton, {},
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(fx_.window.get(), &e);
    QCOMPARE(sent().join(" | "), QStringList(expected).join(" | "));
    // A second step at the same place: without scroll positions the move comes again, as every
    // wheel event makes a new target.
    if (!expected.isEmpty() && !scrollTarget) {
        // The clock stands still between the two events, so this move gets through only because it
        // is forced past the 25 ms gate.
        QWheelEvent again(at, fx_.window->mapToGlobal(at), pixels, angle, Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(fx_.window.get(), &again);
        QCOMPARE(sent().join(" | "), QStringList(expected).join(" | "));
    }
}

// Downward travel gives negative deltas: the content follows the fingers, so the host scrolls up.
void TestStageInput::trackpadScrolling_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QList<double>>("steps");  // downward travel per update, in px
    QTest::addColumn<QStringList>("expected");
    // The travel adds up to 5.5 px, just below the start, and what was gathered is discarded when
    // the gesture ends.
    QTest::newRow("less than 6 px scrolls nothing")
        << "windows" << QList<double>{2, 2, 1.5} << QStringList{};
    // The first message carries all that gathered before the 6 px start.
    QTest::newRow("windows: 4 units per pixel as it comes")
        << "windows" << QList<double>{3, 3, 2, 2}
        << QStringList{"move 0.5 0.5 b0", "scroll -24", "scroll -8", "scroll -8"};
    // At 4 units per pixel the sum is 24, then 32, then 40, so the one full step goes out with the
    // fourth update.
    QTest::newRow("linux without horizontal scrolling: steps of 40")
        << "linux" << QList<double>{3, 3, 2, 2} << QStringList{"move 0.5 0.5 b0", "scroll -40"};
}

void TestStageInput::trackpadScrolling() {
    QFETCH(QString, platform);
    QFETCH(QList<double>, steps);
    QFETCH(QStringList, expected);
    // The session from init() is a windows one, so the row's platform needs a new session before
    // the gesture starts.
    makeSession(platform);
    const QPointF at(500, 250);
    fx_.stage->panZoomStart(at);
    QPointF total;
    for (double s : steps) {
        total += QPointF(0, s);
        // An update takes the travel since the start as well as the latest step. The scale stays
        // at 1 so that the gesture cannot turn into a pinch.
        fx_.stage->panZoomUpdate(at, total, QPointF(0, s), 1);
    }
    fx_.stage->panZoomEnd();
    QCOMPARE(sent().join(" | "), QStringList(expected).join(" | "));
}

// The scale in an update is the total since the gesture began, not a step: 2 followed by 3 gives
// zoom 3, where multiplying steps would have reached the limit of 4.
void TestStageInput::pinchZoomsWithinOneToFour() {
    const QPointF at(500, 250);
    // Strictly between 0.965 and 1.035: never a pinch, and no scroll either.
    fx_.stage->panZoomStart(at);
    fx_.stage->panZoomUpdate(at, {}, {}, 1.034);
    fx_.stage->panZoomUpdate(at, {}, {}, 0.966);
    fx_.stage->panZoomEnd();
    QCOMPARE(fx_.stage->zoom(), 1.0);
    // A gesture that started scrolling stays a scroll.
    fx_.stage->panZoomStart(at);
    // 8 px is past the 6 px start, which settles the gesture as a scroll before the scale changes.
    fx_.stage->panZoomUpdate(at, {0, 8}, {0, 8}, 1);
    fx_.stage->panZoomUpdate(at, {0, 8}, {0, 0}, 1.5);
    fx_.stage->panZoomEnd();
    QCOMPARE(fx_.stage->zoom(), 1.0);
    // Besides proving the scroll, this call empties the record, so the check after the pinch sees
    // only the pinch.
    QVERIFY(!sent().isEmpty());
    // Past the threshold the rest only zooms, held within 1..4.
    fx_.stage->panZoomStart(at);
    fx_.stage->panZoomUpdate(at, {}, {}, 2);
    QCOMPARE(fx_.stage->zoom(), 2.0);
    // The 50 px of travel would be plenty for a scroll, but a gesture that has become a pinch
    // ignores it.
    fx_.stage->panZoomUpdate(at, {0, 50}, {0, 50}, 3);
    QCOMPARE(fx_.stage->zoom(), 3.0);
    fx_.stage->panZoomUpdate(at, {}, {}, 10);
    QCOMPARE(fx_.stage->zoom(), 4.0);
    fx_.stage->panZoomUpdate(at, {}, {}, 0.1);
    QCOMPARE(fx_.stage->zoom(), 1.0);
    fx_.stage->panZoomEnd();
    QCOMPARE(sent().join(" | "), QStringList(QStringList()).join(" | "));
    // Zooming at a point keeps the remote point under it.
    const QPointF focal(800, 100);
    // At zoom 1 the point under (800, 100) is (0.8, 0.2). At zoom 2 the stage has to start at (800
    // - 1600, 100 - 200) = (-800, -100), which is within the clamps, so the point can really stay
    // in place.
    const QPointF under = fx_.stage->project().source(focal);
    fx_.stage->panZoomStart(focal);
    fx_.stage->panZoomUpdate(focal, {}, {}, 2);
    fx_.stage->panZoomEnd();
    QVERIFY(std::abs(fx_.stage->project().source(focal).x() - under.x()) < 1e-9);
    QVERIFY(std::abs(fx_.stage->project().source(focal).y() - under.y()) < 1e-9);
    // The platform's native zoom gesture takes the same path.
    fx_.stage->setZoom(1);
    QNativeGestureEvent begin(Qt::BeginNativeGesture, QPointingDevice::primaryPointingDevice(), 0,
                              at, at, fx_.window->mapToGlobal(at), 0, {});
    // Qt's zoom value is an increment, not a factor: 0.5 means growing by half, so zoom 1 becomes
    // 1.5.
    QNativeGestureEvent zoom(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at,
                             at, fx_.window->mapToGlobal(at), 0.5, {});
    QNativeGestureEvent end(Qt::EndNativeGesture, QPointingDevice::primaryPointingDevice(), 0, at,
                            at, fx_.window->mapToGlobal(at), 0, {});
    QCoreApplication::sendEvent(fx_.window.get(), &begin);
    QCoreApplication::sendEvent(fx_.window.get(), &zoom);
    QCoreApplication::sendEvent(fx_.window.get(), &end);
    QCOMPARE(fx_.stage->zoom(), 1.5);
}

void TestStageInput::keysGoWhileTheStageHasTheFocus() {
    QVERIFY(ensureFocus());
    sendKey(QEvent::KeyPress, kShiftLeft, Qt::Key_Shift);
    // Shift has already gone to the host as a key of its own, so the A goes as plain KeyA; the
    // modifier does not alter the message.
    sendKey(QEvent::KeyPress, kKeyA, Qt::Key_A, false, Qt::ShiftModifier);
    sendKey(QEvent::KeyPress, kKeyA, Qt::Key_A, true, Qt::ShiftModifier);    // repeat
    // Auto-repeat arrives as release and press pairs. Only the repeated press is passed on as
    // another down; forwarding this release would tell the host that the key was let go.
    sendKey(QEvent::KeyRelease, kKeyA, Qt::Key_A, true, Qt::ShiftModifier);  // its paired release
    sendKey(QEvent::KeyRelease, kKeyA, Qt::Key_A, false, Qt::ShiftModifier);
    sendKey(QEvent::KeyRelease, kShiftLeft, Qt::Key_Shift);
    sendKey(QEvent::KeyPress, kSuperLeft, Qt::Key_Super_L);
    sendKey(QEvent::KeyRelease, kSuperLeft, Qt::Key_Super_L);
    // Ctrl+V goes to the host as keys.
    sendKey(QEvent::KeyPress, kControlLeft, Qt::Key_Control);
    sendKey(QEvent::KeyPress, kKeyV, Qt::Key_V, false, Qt::ControlModifier);
    sendKey(QEvent::KeyRelease, kKeyV, Qt::Key_V, false, Qt::ControlModifier);
    sendKey(QEvent::KeyRelease, kControlLeft, Qt::Key_Control);
    // Keys outside the set never reach the host.
    sendKey(QEvent::KeyPress, kCapsLock, Qt::Key_CapsLock);
    sendKey(QEvent::KeyRelease, kCapsLock, Qt::Key_CapsLock);
    sendKey(QEvent::KeyPress, kKp7, Qt::Key_7);
    sendKey(QEvent::KeyRelease, kKp7, Qt::Key_7);
    QCOMPARE(sent().join(" | "),
             QStringList((QStringList{"key ShiftLeft down", "key KeyA down", "key KeyA down",
                                      "key KeyA up", "key ShiftLeft up", "key MetaLeft down",
                                      "key MetaLeft up", "key ControlLeft down", "key KeyV down",
                                      "key KeyV up", "key ControlLeft up"}))
                 .join(" | "));
    // The list of held keys decides what a loss of focus releases, so it must be empty once each
    // key has come up.
    QVERIFY(fx_.stage->heldKeys().isEmpty());
    // A key-up of a key that went down before the stage had the focus is not handled, nor is a
    // repeat of a key not held.
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, {}, kKeyA, 0, 0);
    // Delivered straight to the item so that the accepted flag is the item's own answer. A new key
    // event starts out accepted, so a false flag shows that the stage turned it down.
    QCoreApplication::sendEvent(fx_.stage, &up);
    QVERIFY(!up.isAccepted());
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, {}, kKeyA, 0, 0, QString(), true);
    QCoreApplication::sendEvent(fx_.stage, &repeat);
    QVERIFY(!repeat.isAccepted());
    QCOMPARE(sent().join(" | "), QStringList(QStringList()).join(" | "));
}

void TestStageInput::shortcutOverrideAndTabAreTakenWhileForwarding() {
    QVERIFY(ensureFocus());
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_W, Qt::ControlModifier, 25, 0, 0);
    // Start from ignored, so only the stage's handler can make the event accepted. Accepting an
    // override tells Qt to deliver the key as an ordinary press instead of firing a shortcut.
    shortcut.ignore();
    QCoreApplication::sendEvent(fx_.stage, &shortcut);
    QVERIFY(shortcut.isAccepted());
    // Keys the host never gets stay the application's.
    QKeyEvent capsOverride(QEvent::ShortcutOverride, Qt::Key_CapsLock, {}, kCapsLock, 0, 0);
    capsOverride.ignore();
    QCoreApplication::sendEvent(fx_.stage, &capsOverride);
    QVERIFY(!capsOverride.isAccepted());
    // Tab through the window: sent to the host, and the focus stays on the stage.
    sendKey(QEvent::KeyPress, kTab, Qt::Key_Tab);
    // Qt Quick moves the focus on a Tab that the item leaves unaccepted, so keeping the focus
    // shows that the stage took the key.
    QVERIFY(fx_.stage->hasActiveFocus());
    sendKey(QEvent::KeyRelease, kTab, Qt::Key_Tab);
    QCOMPARE(sent().join(" | "),
             QStringList((QStringList{"key Tab down", "key Tab up"})).join(" | "));
    // Without control the stage lets Tab move the focus on.
    fx_.session->controlPart()->takeReady(false);
    // Lets the loss of control take effect before the next key; the stage would otherwise still be
    // forwarding.
    drainEvents();
    sendKey(QEvent::KeyPress, kTab, Qt::Key_Tab);
    QTRY_VERIFY(fx_.other->hasActiveFocus());
    QCOMPARE(sent().join(" | "),
             QStringList(QStringList{"release"}).join(" | "));  // the focus left the stage
}

void TestStageInput::androidHostTakesOnlyEscapeAndHome() {
    makeSession(QStringLiteral("android"));
    QVERIFY(ensureFocus());
    // KeyA is a key the stage can name and forwards to a windows host, so the refusal depends on
    // the platform alone.
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, {}, kKeyA, 0, 0);
    QCoreApplication::sendEvent(fx_.stage, &letter);
    QVERIFY(!letter.isAccepted());  // it reaches the rest of the application
    sendKey(QEvent::KeyPress, kEscape, Qt::Key_Escape);
    sendKey(QEvent::KeyRelease, kEscape, Qt::Key_Escape);
    sendKey(QEvent::KeyPress, kHome, Qt::Key_Home);
    sendKey(QEvent::KeyRelease, kHome, Qt::Key_Home);
    QCOMPARE(sent().join(" | "), QStringList((QStringList{"key Escape down", "key Escape up",
                                                          "key Home down", "key Home up"}))
                                     .join(" | "));
}

void TestStageInput::focusLossReleasesHeldKeys() {
    QVERIFY(ensureFocus());
    sendKey(QEvent::KeyPress, kShiftLeft, Qt::Key_Shift);
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, Qt::ShiftModifier, QPoint(500, 250));
    QCOMPARE(sent().join(" | "),
             QStringList((QStringList{"key ShiftLeft down", "down 0.5 0.5 b0"})).join(" | "));
    // Moving the focus makes the stage lift each held key by name first and then send the general
    // release. Without this the host would keep Shift pressed while the user types somewhere else.
    fx_.other->forceActiveFocus();
    QCOMPARE(sent().join(" | "),
             QStringList((QStringList{"key ShiftLeft up", "release"})).join(" | "));
    QVERIFY(fx_.stage->heldKeys().isEmpty());
    // The button was forgotten with the rest: its release sends nothing.
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    QCOMPARE(sent().join(" | "), QStringList(QStringList()).join(" | "));
}

void TestStageInput::noInputWithoutControl() {
    // Takes away control only; the session stays connected and ready, which the last step relies
    // on.
    fx_.session->controlPart()->takeReady(false);
    drainEvents();
    QVERIFY(!fx_.session->input()->canSendInput());
    // The stage gets the focus on purpose, so that a refused key can only be due to the lack of
    // control.
    QVERIFY(ensureFocus());
    QTest::mouseClick(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, {}, kKeyA, 0, 0);
    QCoreApplication::sendEvent(fx_.stage, &key);
    QVERIFY(!key.isAccepted());
    QWheelEvent wheel(QPointF(500, 250), fx_.window->mapToGlobal(QPointF(500, 250)), {}, {0, 120},
                      Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(fx_.window.get(), &wheel);
    QCOMPARE(sent().join(" | "), QStringList(QStringList()).join(" | "));
    // The release still goes while the session is ready.
    fx_.stage->releaseInput();
    QCOMPARE(sent().join(" | "), QStringList(QStringList{"release"}).join(" | "));
}

void TestStageInput::stagePanMovesTheViewAndSendsNothing() {
    // At zoom 1 this stage exactly fills the area and has nowhere to go; zoom 2 makes it 2000 x
    // 1000 and leaves room to pan.
    fx_.stage->setZoom(2);
    fx_.stage->setStagePan(true);
    QCOMPARE(sent().join(" | "),
             QStringList(QStringList{"release"}).join(" | "));  // switching releases first
    // Read after the zoom, so that the comparison shows the effect of the drag alone.
    const QPointF before = fx_.stage->panCenter();
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(500, 250));
    QTest::mouseMove(fx_.window.get(), QPoint(600, 250));
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(600, 250));
    QVERIFY2(fx_.stage->panCenter().x() < before.x(),
             qPrintable(QString::number(fx_.stage->panCenter().x())));
    // The drag was purely horizontal, so the vertical centre must come through unchanged.
    QCOMPARE(fx_.stage->panCenter().y(), before.y());
    QWheelEvent wheel(QPointF(500, 250), fx_.window->mapToGlobal(QPointF(500, 250)), {}, {0, 120},
                      Qt::NoButton, {}, Qt::NoScrollPhase, false);
    // The wheel belongs to the local view in this mode too, and the host hears nothing of it.
    QCoreApplication::sendEvent(fx_.window.get(), &wheel);
    QCOMPARE(sent().join(" | "), QStringList(QStringList()).join(" | "));
}

void TestStageInput::drawingSendsMarksWithoutControl() {
    fx_.session->controlPart()->takeReady(false);
    drainEvents();
    fx_.stage->setDrawing(true);
    // The press itself makes the first mark, at (100 / 1000, 100 / 500). The release adds none,
    // which leaves three marks for a press and two moves.
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(100, 100));
    fx_.clock.advance(30);
    QTest::mouseMove(fx_.window.get(), QPoint(200, 100));
    fx_.clock.advance(30);
    QTest::mouseMove(fx_.window.get(), QPoint(300, 100));
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(300, 100));
    QCOMPARE(
        sent().join(" | "),
        QStringList((QStringList{"annotation 0.1 0.2", "annotation 0.2 0.2", "annotation 0.3 0.2"}))
            .join(" | "));
    // The marks repaint from the session's own list, which keeps the newest 300.
    QCOMPARE(fx_.session->annotationList().size(), 3);
    // A mark is stored as a list with x first.
    QCOMPARE(fx_.session->annotationList().last().toList().value(0).toDouble(), 0.3);
    // Hover while the pen is up draws nothing.
    fx_.clock.advance(30);
    QTest::mouseMove(fx_.window.get(), QPoint(400, 100));
    QCOMPARE(sent().join(" | "), QString());
    QTest::mousePress(fx_.window.get(), Qt::LeftButton, {}, QPoint(0, 0));
    // The clock stands still through the loop, so the list can fill up only because pen marks do
    // not pass the 25 ms gate.
    for (int i = 1; i <= 310; ++i)
        QTest::mouseMove(fx_.window.get(), QPoint(i * 3, 250));
    QTest::mouseRelease(fx_.window.get(), Qt::LeftButton, {}, QPoint(930, 250));
    // Three earlier marks, one for the press and 310 for the moves make 314, so the 14 oldest have
    // been dropped.
    QCOMPARE(fx_.session->annotationList().size(), 300);
    // The last move was to x = 310 * 3 = 930, or 0.93 of the width, which shows that the limit
    // drops old marks rather than refusing new ones.
    QCOMPARE(fx_.session->annotationList().last().toList().value(0).toDouble(), 0.93);
}

// These tests open a real window, so they need the full GUI application that this macro creates.
QTEST_MAIN(TestStageInput)
#include "tst_stage_input.moc"
