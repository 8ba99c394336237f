/*
 * Drives timers and sleeping coroutines with a FakeClock, whose time moves when a test calls
 * advance(), so order and due times are checked without waiting. Callbacks and resumed coroutines
 * write to a log or a counter, which the test compares after each advance. A timer runs only while
 * its Timer handle lives, so the tests keep handles in locals declared outside the callbacks. The
 * last test uses the real system clock instead and waits on the event loop.
 */
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "toolkit/fake_clock.h"
#include "toolkit/lifetime.h"

using namespace kelvo;

namespace {

// The clock and the log are held by reference and must outlive the suspended coroutine. The name
// is taken by value, so it lives in the coroutine frame across the sleep.
QCoro::Task<> sleeper(Clock& clock, qint64 ms, QStringList& log, QString name) {
    co_await clock.sleep(ms);
    log.append(name);
}

// An owner whose member coroutine must drop its work once the owner is gone.
class Owner {
public:
    explicit Owner(Clock& clock, int& counter) : clock_(clock), counter_(counter) {}
    // The destructor body runs before any member is destroyed, so tokens are already dead when the
    // members go.
    ~Owner() { lifetime_.end(); }
    QCoro::Task<> work() {
        // Taken before the sleep and kept in the coroutine frame, so it can still be read once the
        // owner, and lifetime_ with it, is gone.
        const LifetimeToken alive = lifetime_.token();
        co_await clock_.sleep(100);
        if (!alive) co_return;
        ++counter_;
        ++touched_;  // would be a use after free without the token check
    }

private:
    LifetimeGuard lifetime_;
    Clock& clock_;
    int& counter_;
    int touched_ = 0;
};

}  // namespace

class TestClock : public QObject {
    Q_OBJECT
private slots:
    void timersFireInDueOrder();
    void equalDueTimesFireInStartOrder();
    void timerStartedFromTimerFiresInSameAdvance();
    void repeatingTimerAndCancelFromInside();
    void destroyedTimerNeverFires();
    void sleepingCoroutinesResumeInOrder();
    void wallTimeMovesWithUptime();
    void lifetimeTokenAfterOwnerDestroyed();
    void systemClockTimerFires();
};

void TestClock::timersFireInDueOrder() {
    FakeClock clock;
    QStringList log;
    // Start order and due order differ on purpose. The first advance stops at 150, past a alone;
    // the second ends at 1150, past b and c.
    Timer c = clock.singleShot(300, [&] { log << "c"; });
    Timer a = clock.singleShot(100, [&] { log << "a"; });
    Timer b = clock.singleShot(200, [&] { log << "b"; });
    clock.advance(150);
    QCOMPARE(log, QStringList{"a"});
    clock.advance(1000);
    QCOMPARE(log, (QStringList{"a", "b", "c"}));
    QCOMPARE(clock.pendingTimers(), 0);
}

void TestClock::equalDueTimesFireInStartOrder() {
    FakeClock clock;
    QStringList log;
    std::vector<Timer> timers;
    // n is captured by value because the loop variable changes each round.
    for (const char* n : {"1", "2", "3", "4"}) timers.push_back(clock.singleShot(50, [&log, n] { log << n; }));
    // Started last but due first: due time decides, and start order only breaks ties.
    Timer zero = clock.singleShot(0, [&] { log << "0"; });
    clock.advance(50);
    QCOMPARE(log, (QStringList{"0", "1", "2", "3", "4"}));
}

void TestClock::timerStartedFromTimerFiresInSameAdvance() {
    FakeClock clock;
    QStringList log;
    // Declared outside the callback, so the timers started in it survive its return.
    Timer inner, late;
    qint64 innerAt = 0;
    Timer outer = clock.singleShot(100, [&] {
        log << "outer";
        inner = clock.singleShot(50, [&] { log << "inner"; innerAt = clock.uptimeMs(); });
        late = clock.singleShot(500, [&] { log << "late"; });
    });
    // Due at 120, between outer at 100 and inner at 100 + 50 = 150. late is due at 600, beyond the
    // advance, and stays active.
    Timer between = clock.singleShot(120, [&] { log << "between"; });
    const qint64 start = clock.uptimeMs();
    clock.advance(200);
    QCOMPARE(log, (QStringList{"outer", "between", "inner"}));
    QCOMPARE(innerAt - start, 150);  // fired at its own due time, not at the end of the advance
    QCOMPARE(clock.uptimeMs() - start, 200);
    QVERIFY(late.isActive());
}

void TestClock::repeatingTimerAndCancelFromInside() {
    FakeClock clock;
    int ticks = 0;
    // Declared before it is assigned, so that the callback can capture it and cancel its own
    // timer.
    Timer t;
    t = clock.repeating(1000, [&] {
        if (++ticks == 3) t.cancel();
    });
    clock.advance(10'000);
    QCOMPARE(ticks, 3);
    QVERIFY(!t.isActive());
}

void TestClock::destroyedTimerNeverFires() {
    FakeClock clock;
    bool fired = false;
    {
        Timer t = clock.singleShot(10, [&] { fired = true; });
    }
    Timer moved = clock.singleShot(10, [&] { fired = true; });
    moved = Timer();  // assigning over a timer stops it
    clock.advance(100);
    QVERIFY(!fired);
}

void TestClock::sleepingCoroutinesResumeInOrder() {
    FakeClock clock;
    QStringList log;
    // A QCoro task starts at once and runs to its first suspension, so all three sleeps count from
    // time 0.
    auto t1 = sleeper(clock, 3000, log, "three");
    auto t2 = sleeper(clock, 1000, log, "one");
    auto t3 = sleeper(clock, 120'000, log, "grace");
    clock.advance(2000);
    QCOMPARE(log, QStringList{"one"});
    // Brings the time to 121000, past both 3000 and 120000.
    clock.advance(119'000);
    QCOMPARE(log, (QStringList{"one", "three", "grace"}));
}

void TestClock::wallTimeMovesWithUptime() {
    const QDateTime start(QDate(2026, 12, 18), QTime(12, 0), Qt::UTC);
    FakeClock clock(start);
    clock.advance(90'000);
    QCOMPARE(clock.now(), start.addSecs(90));
    clock.setWallTime(start);  // the user moved the system clock back
    QCOMPARE(clock.now(), start);
    // Read after the wall clock went back, so the next step shows that uptime still moves forward
    // by exactly what is advanced.
    const qint64 up = clock.uptimeMs();
    clock.advance(1);
    QCOMPARE(clock.uptimeMs(), up + 1);
}

void TestClock::lifetimeTokenAfterOwnerDestroyed() {
    FakeClock clock;
    int counter = 0;
    auto survivor = std::make_unique<Owner>(clock, counter);
    auto doomed = std::make_unique<Owner>(clock, counter);
    auto a = survivor->work();
    auto b = doomed->work();
    // Destroys the owner while its coroutine is suspended. Both sleeps are due at 100, but this
    // one finds its token dead and returns before it reaches counter_.
    doomed.reset();
    clock.advance(100);
    QCOMPARE(counter, 1);  // only the living owner's work ran on

    LifetimeGuard guard;
    const LifetimeToken token = guard.token();
    QVERIFY(token.alive());
    // Renewing kills the tokens handed out so far, while tokens taken afterwards are alive.
    guard.renew();
    QVERIFY(!token.alive());
    QVERIFY(guard.token().alive());
}

void TestClock::systemClockTimerFires() {
    Clock& clock = Clock::system();
    const qint64 before = clock.uptimeMs();
    bool fired = false;
    Timer t = clock.singleShot(20, [&] { fired = true; });
    // Runs the event loop until the callback has fired, for at most 2000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(fired, 2000);
    QVERIFY(clock.uptimeMs() - before >= 20);
    QVERIFY(!t.isActive());
}

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
