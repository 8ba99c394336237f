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
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

constexpr quint32 kShiftLeft = 50;
constexpr int kWaitMs = 10000;

}  // namespace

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

    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<ScriptedBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<SessionViewState> state_;
    StageInput* stage_ = nullptr;
    QQuickItem* other_ = nullptr;
};

void TestSessionScreenLifecycle::initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
}

void TestSessionScreenLifecycle::init() {
    bridge_ = std::make_unique<ScriptedBridge>();
    StageWindow shown = showStageWindow(QSize(1000, 600), 1000.0 / 600.0, clock_);
    window_ = std::move(shown.window);
    stage_ = shown.stage;
    other_ = shown.other;
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(activate());

    session_ = connectedViewerSession(*api_, clock_, true,
                                      Json{{"type", "input.capabilities"},
                                           {"platform", "windows"},
                                           {"text", true},
                                           {"hostModifierHold", true},
                                           {"actionEpoch", 3}});
    QVERIFY(session_->ready());
    QVERIFY(session_->input()->canSendInput());
    stage_->setSession(session_.get());

    state_ = std::make_unique<SessionViewState>(clock_);
    state_->setSession(session_.get());
    state_->setWindow(window_.get());
    // As the stage connects them.
    connect(state_.get(), &SessionViewState::releaseInputRequested, stage_,
            &StageInput::releaseInput);
    connect(state_.get(), &SessionViewState::clearInputStateRequested, stage_,
            &StageInput::clearInputState);
    clock_.advance(1000);
    drainEvents();
    bridge_->sent.clear();
}

void TestSessionScreenLifecycle::cleanup() {
    state_.reset();
    stage_ = nullptr;
    other_ = nullptr;
    window_.reset();
    if (session_)
        session_->dispose();
    session_.reset();
    bridge_.reset();
}

void TestSessionScreenLifecycle::feed(const Json& message) {
    session_->channel()->receiveMessage(toQString(dumpJson(message)));
    drainEvents();
}

bool TestSessionScreenLifecycle::activate() {
    window_->requestActivate();
    return QTest::qWaitForWindowActive(window_.get(), kWaitMs);
}

QStringList TestSessionScreenLifecycle::sent(const QStringList& types) {
    drainEvents();
    QStringList out;
    for (const Json& m : bridge_->sent) {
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
    bridge_->sent.clear();
    return out;
}

void TestSessionScreenLifecycle::hiddenReleasesInputAndShownRefreshes() {
    stage_->forceActiveFocus();
    QVERIFY(stage_->hasActiveFocus());
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Shift, {}, kShiftLeft, 0, 0);
    QCoreApplication::sendEvent(window_.get(), &down);
    QCOMPARE(sent({"input"}), QStringList{"key ShiftLeft down"});
    state_->setKeyboardOpen(true);
    state_->setHoldStripOpen(true);
    QSignalSpy released(state_.get(), &SessionViewState::releaseInputRequested);
    QSignalSpy focus(state_.get(), &SessionViewState::touchFocusChanged);

    window_->hide();
    QTRY_VERIFY_WITH_TIMEOUT(released.count() >= 1, kWaitMs);
    QVERIFY(focus.count() >= 1);
    QVERIFY(state_->keyboardReset() >= 1);
    QVERIFY(state_->stageEpoch() >= 1);
    QVERIFY(!state_->keyboardOpen());
    QVERIFY(!state_->holdStripOpen());
    QCOMPARE(sent({"input", "input.release"}), (QStringList{"key ShiftLeft up", "input.release"}));
    QVERIFY(stage_->heldKeys().isEmpty());

    // Back: the session retries a waiting reconnect and reads the host's capabilities again.
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(activate());
    QTRY_VERIFY_WITH_TIMEOUT(bridge_->ofType("session.action").size() > 0, kWaitMs);
    QCOMPARE(sent({"session.action"}), QStringList{"action refresh"});
}

void TestSessionScreenLifecycle::focusLossReleasesOnlyWithHostHolds() {
    QSignalSpy released(state_.get(), &SessionViewState::releaseInputRequested);
    const int epoch = state_->stageEpoch();

    // No holds asked for: the focus going elsewhere leaves the screen's state alone.
    QVERIFY(!session_->hasHostModifierHolds());
    auto other = std::make_unique<QWindow>();
    other->setFlag(Qt::FramelessWindowHint);
    other->setGeometry(1100, 0, 100, 100);
    other->show();
    other->requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->isActive(), kWaitMs);
    drainEvents();
    QCOMPARE(released.count(), 0);
    QCOMPARE(state_->stageEpoch(), epoch);

    // Back, then a hold asked for: losing the focus lets go of everything.
    QVERIFY(activate());
    session_->toggleHostModifier(QStringLiteral("ControlLeft"));
    drainEvents();
    QVERIFY(session_->hasHostModifierHolds());
    bridge_->sent.clear();
    other->requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->isActive(), kWaitMs);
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
    const Json names = Json::array({"Left", "Right"});

    feed(Json{{"type", "display.access"},
              {"count", 2},
              {"names", names},
              {"revision", 1},
              {"selected", 0}});
    // The first list is new to the screen: forgotten, and no view had been shown yet.
    QCOMPARE(log, QStringList{"forget"});
    log.clear();
    stage_->forceActiveFocus();
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Shift, {}, kShiftLeft, 0, 0);
    QCoreApplication::sendEvent(window_.get(), &down);
    QCOMPARE(sent({"input"}), QStringList{"key ShiftLeft down"});
    state_->setKeyboardOpen(true);
    const int epoch = state_->stageEpoch();

    feed(Json{{"type", "display.access"},
              {"count", 2},
              {"names", names},
              {"revision", 1},
              {"selected", 1}});
    QCOMPARE(log, (QStringList{"remember 0", "restore 1"}));
    QCOMPARE(cleared.count(), 1);
    QVERIFY(!state_->keyboardOpen());
    QCOMPARE(state_->stageEpoch(), epoch + 1);
    // The local state went without a word to the host.
    QVERIFY(stage_->heldKeys().isEmpty());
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
    QSignalSpy changed(state_.get(), &SessionViewState::changed);
    clock_.advance(3000);
    QCOMPARE(changed.count(), 0);

    // A code's expiry before approval: one rebuild a second.
    SessionContext& ctx = session_->context();
    ctx.codeExpires = clock_.now().addSecs(600);
    ctx.approved = false;
    session_->_notify();
    drainEvents();
    changed.clear();
    clock_.advance(3000);
    QCOMPARE(changed.count(), 3);

    // Approved: the expiry no longer counts.
    ctx.approved = true;
    session_->_notify();
    drainEvents();
    changed.clear();
    clock_.advance(3000);
    QCOMPARE(changed.count(), 0);
}

void TestSessionScreenLifecycle::screenGoingReleasesAndStopsFollowing() {
    QSignalSpy released(state_.get(), &SessionViewState::releaseInputRequested);
    QSignalSpy changed(state_.get(), &SessionViewState::changed);
    state_->screenGoing();
    QCOMPARE(released.count(), 1);
    QVERIFY(state_->gone());
    QVERIFY(sent({"input.release"}).contains("input.release"));
    changed.clear();
    feed(Json{{"type", "display.access"}, {"count", 1}, {"revision", 2}, {"selected", 0}});
    window_->hide();
    drainEvents();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(released.count(), 1);
    state_->notice(QStringLiteral("late"));
    QVERIFY(!state_->notices()->shown());
}

QTEST_MAIN(TestSessionScreenLifecycle)
#include "tst_session_screen_lifecycle.moc"
