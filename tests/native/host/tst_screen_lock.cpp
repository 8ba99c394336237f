/*
 * Checks LogindSession over real D-Bus traffic to fake services on private buses, and
 * ProcessCommandRunner with small system programs. Locking goes through the host's lockScreen
 * call, while the state queries call LogindSession directly. Both classes take their time from a
 * FakeClock, so polling and timeouts move only when a test advances it, while bus replies and
 * process exits still need the real event loop. A bus has to be running before a fake service or a
 * connection is made on it.
 */
#include <QDBusConnection>
#include <QtTest>

#include "native/platform/sim/sim_platform.h"
#include "native/platform/x11/logind_session.h"
#include "native/platform/x11/process_command_runner.h"
#include "tests/native/host/host_harness.h"
#include "tests/support/fake_login1_service.h"

using namespace kelvo;
using namespace kelvo::test;
using kelvo::platform::x11::LogindSession;
using kelvo::platform::x11::ProcessCommandRunner;

// The screen lock and the session state against logind and the screen saver as fakes on a bus
// of the test's own: nothing here can lock the machine the tests run on.
class TestScreenLock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void lockAnswersWhatTheSessionReports_data();
    void lockAnswersWhatTheSessionReports();
    void sessionActive_data();
    void sessionActive();
    void withoutLogindTheOneSessionIsActive();
    void runnerAnswers_data();
    void runnerAnswers();
    void runnerGivesUpOnAHungProgram();

private:
    PrivateBus bus_;
    // Numbers the connection names. Qt returns the existing connection when a name is already in
    // use, so a repeated name would bring back an old connection instead of a new one.
    int connections_ = 0;
    QDBusConnection connect();
};

void TestScreenLock::initTestCase() {
    QVERIFY(bus_.start());
}

QDBusConnection TestScreenLock::connect() {
    return QDBusConnection::connectToBus(bus_.address(),
                                         QStringLiteral("lock-test-%1").arg(++connections_));
}

void TestScreenLock::lockAnswersWhatTheSessionReports_data() {
    QTest::addColumn<bool>("logind");
    QTest::addColumn<bool>("logindLocks");
    QTest::addColumn<bool>("screenSaver");
    QTest::addColumn<bool>("screenSaverLocks");
    QTest::addColumn<bool>("expect");
    QTest::addColumn<int>("screenSaverCalls");
    // Once logind reports the lock, the screen saver must not be asked, even though it is present
    // and would lock: hence 0 calls.
    QTest::newRow("logind locks") << true << true << true << true << true << 0;
    // Accepted but nothing locked: the screen saver is asked, and its report counts.
    QTest::newRow("logind accepts only, saver locks") << true << false << true << true << true << 1;
    QTest::newRow("nothing locks") << true << false << true << false << false << 1;
    QTest::newRow("no logind, saver locks") << false << false << true << true << true << 1;
    // With no service on the bus the answer must still arrive, as false.
    QTest::newRow("no locker at all") << false << false << false << false << false << 0;
}

void TestScreenLock::lockAnswersWhatTheSessionReports() {
    QFETCH(bool, logind);
    QFETCH(bool, logindLocks);
    QFETCH(bool, screenSaver);
    QFETCH(bool, screenSaverLocks);
    QFETCH(bool, expect);
    QFETCH(int, screenSaverCalls);
    // A bus of its own per row, so that names taken in one row do not linger into the next.
    PrivateBus bus;
    QVERIFY(bus.start());
    FakeLogin1Service fake(bus.address());
    // Decides whether a lock request takes effect. When false, the fake still counts the request
    // but the session does not become locked.
    fake.lockTakes = logindLocks;
    fake.screenSaverLockTakes = screenSaverLocks;
    QVERIFY(fake.start(logind, screenSaver));
    const QString name = QStringLiteral("lock-row-%1").arg(++connections_);
    QDBusConnection c = QDBusConnection::connectToBus(bus.address(), name);

    FakeClock clock;
    auto sim = platform::sim::createSimPlatform();
    // One connection fills both bus parameters, so logind and the screen saver are looked up on
    // the same private bus.
    sim.platform->screenLock = std::make_unique<LogindSession>(clock, c, c);
    HostHarness h(std::move(sim.platform));
    // Arguments of any kind are ignored by this argument-less method.
    auto answer = h.send("lockScreen", QVariantMap{{"session", "; rm -rf /"}});
    QDeadlineTimer deadline(20000);
    // Replies arrive in real time but the polling runs on the fake clock, so the loop has to drive
    // both. The deadline is real time and stops a lost answer from hanging the test.
    while (!answer->answered && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        clock.advance(LogindSession::kPollMs);
    }
    QVERIFY(answer->answered);
    QCOMPARE(answer->answers, 1);
    QCOMPARE(answer->response.value, QVariant(expect));
    // logind is asked exactly once when it is there, whether or not it then locks.
    QCOMPARE(fake.lockCalls.load(), logind ? 1 : 0);
    QCOMPARE(fake.screenSaverLockCalls.load(), screenSaverCalls);
    // The host goes first, so that it is not left using a connection that has been closed under
    // it.
    h.host.reset();
    QDBusConnection::disconnectFromBus(name);
}

void TestScreenLock::sessionActive_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("expect");
    QTest::newRow("in use") << true << "active" << true;
    // Switched away from: another session has the seat.
    QTest::newRow("switched away") << false << "online" << false;
    // The active flag alone is not enough: a session that is closing counts as inactive even while
    // the flag is still set.
    QTest::newRow("closing") << true << "closing" << false;
}

void TestScreenLock::sessionActive() {
    QFETCH(bool, active);
    QFETCH(QString, state);
    QFETCH(bool, expect);
    FakeLogin1Service fake(bus_.address());
    fake.active = active;
    fake.setState(state);
    QVERIFY(fake.start(true, false));
    FakeClock clock;
    QDBusConnection c = connect();
    LogindSession session(clock, c, c);
    QCOMPARE(session.sessionActive(), expect);
    QVERIFY(!session.locked());
    // Changed after the first query, so locked() must ask again rather than return a remembered
    // answer.
    fake.lockedHint = true;
    QVERIFY(session.locked());
}

void TestScreenLock::withoutLogindTheOneSessionIsActive() {
    FakeClock clock;
    // No fake is started here, so this relies on those of earlier rows having left the shared bus.
    QDBusConnection c = connect();
    LogindSession session(clock, c, c);
    QVERIFY(session.sessionActive());
    QVERIFY(!session.locked());
    // No bus at all: the same.
    LogindSession alone(clock, QDBusConnection(QStringLiteral("no-such-connection")),
                        QDBusConnection(QStringLiteral("no-such-connection")));
    QVERIFY(alone.sessionActive());
    std::optional<bool> answer;
    alone.lock([&](bool locked) { answer = locked; });
    // No events are processed after lock(), so without a bus the callback must run before lock()
    // returns.
    QVERIFY(answer.has_value());
    QVERIFY(!*answer);
}

void TestScreenLock::runnerAnswers_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("expect");
    QTest::newRow("cannot start") << "/nonexistent/kelvo-no-such-program" << QStringList{} << false;
    QTest::newRow("succeeds") << "/bin/true" << QStringList{} << true;
    QTest::newRow("fails") << "/bin/false" << QStringList{} << false;
    // Arguments reach the program as they are, with no shell to interpret them.
    QTest::newRow("no shell") << "/bin/test" << QStringList{"x;true", "=", "x;true"} << true;
}

void TestScreenLock::runnerAnswers() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, expect);
    FakeClock clock;
    ProcessCommandRunner runner(clock);
    std::optional<bool> answer;
    int answers = 0;
    runner.run(program, arguments, [&](bool ok) {
        answer = ok;
        ++answers;
    });
    QTRY_VERIFY(answer.has_value());
    // Waits a little longer after the first answer, so that a second callback would be counted
    // below.
    QTest::qWait(20);
    QCOMPARE(*answer, expect);
    QCOMPARE(answers, 1);
}

void TestScreenLock::runnerGivesUpOnAHungProgram() {
    FakeClock clock;
    ProcessCommandRunner runner(clock);
    std::optional<bool> answer;
    runner.run("/bin/sleep", {"30"}, [&](bool ok) { answer = ok; });
    QTest::qWait(50);
    // Real time has passed but the fake clock has not moved, so the runner must still be waiting.
    QVERIFY(!answer);
    // Advancing to the limit must deliver the failure during the advance itself, because the next
    // line checks it without processing events.
    clock.advance(ProcessCommandRunner::kTimeoutMs);
    QVERIFY(answer.has_value());
    QVERIFY(!*answer);
    // The process object must go away as well. That may take some turns of the event loop, hence
    // the retrying check.
    QTRY_VERIFY(runner.findChildren<QProcess*>().isEmpty());
}

QTEST_MAIN(TestScreenLock)
#include "tst_screen_lock.moc"
