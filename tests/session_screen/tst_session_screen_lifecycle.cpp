// The session screen's lifecycle in a real window on the suite's X screen: the window hidden,
// unfocused and shown again, and a real display switch, over a real viewer session whose media
// bridge end is scripted (every frame the session writes is seen). The stage's input item is
// wired to the screen's signals as the stage wires it.
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_input.h"
#include "app/session_screen/session_view_state.h"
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

// Passed as the native scan code of the synthetic key events. Qt::Key_Shift is the same for both
// Shift keys, so this code is what lets the frames name the key ShiftLeft.
constexpr quint32 kShiftLeft = 50;
// Upper bound in milliseconds for waits on the window system. The waits end as soon as their
// condition holds, so only a failing one takes the full time.
constexpr int kWaitMs = 10000;

}  // namespace

// The display server is real but time is not: window changes are waited for with polling, while
// timers move only when a test advances the fixture's clock. Frames written by the session gather
// in the bridge's record, which sent() reads and empties.
class TestSessionScreenLifecycle : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hiddenReleasesInputAndShownRefreshes();
    void focusLossReleasesOnlyWithHostHolds();
    void displaySwitchRemembersAndRestores();
    void tickerRebuildsOnlyWhileSomethingCounts();
    void screenGoingReleasesAndStopsFollowing();

private:
    // Frames of these types the session wrote since the last call.
    QStringList sent(const QStringList& types);
    void feed(const Json& message);
    bool activate();

    // Declared before state_, so it is destroyed after it: the state holds pointers to the
    // fixture's session and window.
    StageWindowFixture fx_;
    std::unique_ptr<SessionViewState> state_;
};

void TestSessionScreenLifecycle::initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    fx_.start();
}

void TestSessionScreenLifecycle::init() {
    QVERIFY(fx_.open(QSize(1000, 600), 1000.0 / 600.0));
    QVERIFY(activate());

    fx_.session = connectedViewerSession(*fx_.api, fx_.clock, true,
                                         Json{{"type", "input.capabilities"},
                                              {"platform", "windows"},
                                              {"text", true},
                                              {"hostModifierHold", true},
                                              {"actionEpoch", 3}});
    QVERIFY(fx_.session->ready());
    QVERIFY(fx_.session->input()->canSendInput());
    fx_.stage->setSession(fx_.session.get());

    // Shares the fixture's clock with the session, so one advance() moves the timers of both.
    state_ = std::make_unique<SessionViewState>(fx_.clock);
    state_->setSession(fx_.session.get());
    state_->setWindow(fx_.window.get());
    // As the stage connects them.
    connect(state_.get(), &SessionViewState::releaseInputRequested, fx_.stage,
            &StageInput::releaseInput);
    connect(state_.get(), &SessionViewState::clearInputStateRequested, fx_.stage,
            &StageInput::clearInputState);
    // Lets the work started by the setup run out, then drops its frames, so a test's first sent()
    // reports only what the test caused. This second also counts towards the toolbar's hiding
    // delay.
    fx_.clock.advance(1000);
    drainEvents();
    fx_.bridge->sent.clear();
}

// The state goes first, while the session and window it was given still exist.
void TestSessionScreenLifecycle::cleanup() {
    state_.reset();
    fx_.close();
}

// Enters through the session's channel as text from the host would, and drains the event loop so
// that queued effects are done on return.
void TestSessionScreenLifecycle::feed(const Json& message) {
    fx_.session->channel()->receiveMessage(toQString(dumpJson(message)));
    drainEvents();
}

bool TestSessionScreenLifecycle::activate() {
    fx_.window->requestActivate();
    return QTest::qWaitForWindowActive(fx_.window.get(), kWaitMs);
}

// Frames come back in the order they were written. The whole record is emptied, including frames
// of types not asked for: after sent({"input"}), an earlier "input.release" can no longer be
// found. Ask for all the types of interest in one call.
QStringList TestSessionScreenLifecycle::sent(const QStringList& types) {
    drainEvents();
    QStringList out;
    for (const Json& m : fx_.bridge->sent) {
        const QString type = getString(m, "type").value_or(QString());
        if (!types.contains(type))
            continue;
        if (type == QLatin1String("input"))
            out << QStringLiteral("key %1 %2")
                       .arg(getString(m, "key").value_or(QString()),
                            getBool(m, "down") == true ? "down" : "up");
        else if (type == QLatin1String("session.action"))
            out << QStringLiteral("action %1").arg(getString(m, "phase").value_or(QString()));
        else
            out << type;
    }
    fx_.bridge->sent.clear();
    return out;
}

void TestSessionScreenLifecycle::hiddenReleasesInputAndShownRefreshes() {
    fx_.stage->forceActiveFocus();
    QVERIFY(fx_.stage->hasActiveFocus());
    // The event goes to the window, which hands it to its focus item, so the stage must have
    // active focus first.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Shift, {}, kShiftLeft, 0, 0);
    QCoreApplication::sendEvent(fx_.window.get(), &down);
    QCOMPARE(sent({"input"}), QStringList{"key ShiftLeft down"});
    state_->setKeyboardOpen(true);
    state_->setHoldStripOpen(true);
    QSignalSpy released(state_.get(), &SessionViewState::releaseInputRequested);
    QSignalSpy focus(state_.get(), &SessionViewState::touchFocusChanged);

    fx_.window->hide();
    // Signal counts are lower bounds here, as hiding may also bring a focus change. The exact
    // frame list further down is what shows that the host gets one key up followed by one release.
    QTRY_VERIFY_WITH_TIMEOUT(released.count() >= 1, kWaitMs);
    QVERIFY(focus.count() >= 1);
    QVERIFY(state_->keyboardReset() >= 1);
    QVERIFY(state_->stageEpoch() >= 1);
    QVERIFY(!state_->keyboardOpen());
    QVERIFY(!state_->holdStripOpen());
    QCOMPARE(sent({"input", "input.release"}), (QStringList{"key ShiftLeft up", "input.release"}));
    QVERIFY(fx_.stage->heldKeys().isEmpty());

    // Back: the session retries a waiting reconnect and reads the host's capabilities again.
    fx_.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fx_.window.get()));
    QVERIFY(activate());
    // Polls the record through ofType() because sent() would empty it on each try.
    QTRY_VERIFY_WITH_TIMEOUT(fx_.bridge->ofType("session.action").size() > 0, kWaitMs);
    QCOMPARE(sent({"session.action"}), QStringList{"action refresh"});
}

void TestSessionScreenLifecycle::focusLossReleasesOnlyWithHostHolds() {
    QSignalSpy released(state_.get(), &SessionViewState::releaseInputRequested);
    const int epoch = state_->stageEpoch();

    // No holds asked for: the focus going elsewhere leaves the screen's state alone.
    QVERIFY(!fx_.session->hasHostModifierHolds());
    // A second window takes the activation while the first stays visible, which separates losing
    // focus from being hidden.
    auto other = std::make_unique<QWindow>();
    other->setFlag(Qt::FramelessWindowHint);
    other->setGeometry(1100, 0, 100, 100);
    other->show();
    other->requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(!fx_.window->isActive(), kWaitMs);
    // Handles what the focus change queued before checking that nothing was released; without it
    // the zero could be read too early.
    drainEvents();
    QCOMPARE(released.count(), 0);
    QCOMPARE(state_->stageEpoch(), epoch);

    // Back, then a hold asked for: losing the focus lets go of everything.
    QVERIFY(activate());
    fx_.session->toggleHostModifier(QStringLiteral("ControlLeft"));
    drainEvents();
    QVERIFY(fx_.session->hasHostModifierHolds());
    // Drops the frames of the toggle itself, so the release found below comes from the focus loss.
    fx_.bridge->sent.clear();
    other->requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(!fx_.window->isActive(), kWaitMs);
    // The spy has run since the start of the test, so exactly 1 also shows that regaining focus
    // and toggling the hold released nothing.
    QTRY_COMPARE_WITH_TIMEOUT(released.count(), 1, kWaitMs);
    QCOMPARE(state_->stageEpoch(), epoch + 1);
    QVERIFY(sent({"input.release"}).contains("input.release"));
}

void TestSessionScreenLifecycle::displaySwitchRemembersAndRestores() {
    QStringList log;
    connect(state_.get(), &SessionViewState::rememberView, this,
            [&log](int d) { log << QStringLiteral("remember %1").arg(d); });
    connect(state_.get(), &SessionViewState::restoreView, this,
            [&log](int d) { log << QStringLiteral("restore %1").arg(d); });
    connect(state_.get(), &SessionViewState::forgetViews, this,
            [&log]() { log << QStringLiteral("forget"); });
    QSignalSpy cleared(state_.get(), &SessionViewState::clearInputStateRequested);
    // The names, count and revision stay the same in all three messages. Only "selected" changes,
    // so the second and third are display switches and not new lists.
    const Json names = Json::array({"Left", "Right"});

    feed(Json{{"type", "display.access"},
              {"count", 2},
              {"names", names},
              {"revision", 1},
              {"selected", 0}});
    // The first list is new to the screen: forgotten, and no view had been shown yet.
    QCOMPARE(log, QStringList{"forget"});
    log.clear();
    fx_.stage->forceActiveFocus();
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Shift, {}, kShiftLeft, 0, 0);
    QCoreApplication::sendEvent(fx_.window.get(), &down);
    QCOMPARE(sent({"input"}), QStringList{"key ShiftLeft down"});
    state_->setKeyboardOpen(true);
    const int epoch = state_->stageEpoch();

    feed(Json{{"type", "display.access"},
              {"count", 2},
              {"names", names},
              {"revision", 1},
              {"selected", 1}});
    // Going from 0 to 1, the view of the display being left is stored before that of the new one
    // is brought back.
    QCOMPARE(log, (QStringList{"remember 0", "restore 1"}));
    // Counted since before the first list, so that list cleared nothing.
    QCOMPARE(cleared.count(), 1);
    QVERIFY(!state_->keyboardOpen());
    QCOMPARE(state_->stageEpoch(), epoch + 1);
    // The local state went without a word to the host.
    QVERIFY(fx_.stage->heldKeys().isEmpty());
    QCOMPARE(sent({"input", "input.release"}), QStringList());

    log.clear();
    feed(Json{{"type", "display.access"},
              {"count", 2},
              {"names", names},
              {"revision", 1},
              {"selected", 0}});
    QCOMPARE(log, (QStringList{"remember 1", "restore 0"}));
}

void TestSessionScreenLifecycle::tickerRebuildsOnlyWhileSomethingCounts() {
    // The toolbar hides once, 4 s after the screen started: a rebuild of its own, not the
    // ticker's.
    fx_.clock.advance(ViewerToolbar::kHideAfterMs);
    drainEvents();
    QVERIFY(!state_->toolbar()->shown());
    QSignalSpy changed(state_.get(), &SessionViewState::changed);
    fx_.clock.advance(3000);
    QCOMPARE(changed.count(), 0);

    // A code's expiry before approval: one rebuild a second.
    SessionContext& ctx = fx_.session->context();
    ctx.codeExpires = fx_.clock.now().addSecs(600);
    ctx.approved = false;
    // The context's fields are written directly, so the screen learns of them only through this
    // notification.
    fx_.session->_notify();
    drainEvents();
    // Discards the rebuild caused by the notification, leaving only ticks to count: 3000 ms gives
    // 3.
    changed.clear();
    fx_.clock.advance(3000);
    QCOMPARE(changed.count(), 3);

    // Approved: the expiry no longer counts.
    ctx.approved = true;
    fx_.session->_notify();
    drainEvents();
    changed.clear();
    fx_.clock.advance(3000);
    QCOMPARE(changed.count(), 0);
}

void TestSessionScreenLifecycle::screenGoingReleasesAndStopsFollowing() {
    QSignalSpy released(state_.get(), &SessionViewState::releaseInputRequested);
    QSignalSpy changed(state_.get(), &SessionViewState::changed);
    state_->screenGoing();
    QCOMPARE(released.count(), 1);
    QVERIFY(state_->gone());
    QVERIFY(sent({"input.release"}).contains("input.release"));
    // Leaving may itself report a change; only what follows counts.
    changed.clear();
    // A new revision with another count, then a hide: both act on a live screen, as the tests
    // above show, and neither may reach this one.
    feed(Json{{"type", "display.access"}, {"count", 1}, {"revision", 2}, {"selected", 0}});
    fx_.window->hide();
    drainEvents();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(released.count(), 1);
    state_->notice(QStringLiteral("late"));
    QVERIFY(!state_->notices()->shown());
}

QTEST_MAIN(TestSessionScreenLifecycle)
#include "tst_session_screen_lifecycle.moc"
