#include <QtTest>

#include "native/platform/sim/sim_platform.h"
#include "native/platform/x11/loginctl_screen_lock.h"
#include "native/platform/x11/process_command_runner.h"
#include "tests/native/host/host_harness.h"

using namespace kelvo;
using namespace kelvo::test;
using kelvo::platform::sim::RecordingCommandRunner;
using kelvo::platform::x11::LoginctlScreenLock;
using kelvo::platform::x11::ProcessCommandRunner;

// The lock command is never really run here: it would lock the machine the tests run on. The
// runner is swapped for one that records, and the real runner is tried on harmless programs.
class TestScreenLock : public QObject {
    Q_OBJECT
private slots:
    void lockScreenRunsTheFixedCommand_data();
    void lockScreenRunsTheFixedCommand();
    void runnerAnswers_data();
    void runnerAnswers();
    void runnerGivesUpOnAHungProgram();
};

void TestScreenLock::lockScreenRunsTheFixedCommand_data() {
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("lock requested") << true;
    QTest::newRow("lock refused or not started") << false;
}

void TestScreenLock::lockScreenRunsTheFixedCommand() {
    QFETCH(bool, succeeds);
    auto runner = std::make_unique<RecordingCommandRunner>();
    runner->succeed = succeeds;
    RecordingCommandRunner* record = runner.get();
    auto sim = platform::sim::createSimPlatform();
    sim.platform->screenLock = std::make_unique<LoginctlScreenLock>(std::move(runner));
    HostHarness h(std::move(sim.platform));
    // Arguments of any kind are ignored by this argument-less method.
    const HostAnswer a = h.call("lockScreen", QVariantMap{{"session", "; rm -rf /"}});
    QCOMPARE(a.answers, 1);
    QCOMPARE(a.response.value, QVariant(succeeds));
    QCOMPARE(record->commands.size(), 1);
    QCOMPARE(record->commands[0].program, QString("/usr/bin/loginctl"));
    QCOMPARE(record->commands[0].arguments, QStringList{"lock-session"});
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
    QVERIFY(!answer);
    clock.advance(ProcessCommandRunner::kTimeoutMs);
    QVERIFY(answer.has_value());
    QVERIFY(!*answer);
    QTRY_VERIFY(runner.findChildren<QProcess*>().isEmpty());
}

QTEST_MAIN(TestScreenLock)
#include "tst_screen_lock.moc"
