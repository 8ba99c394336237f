// The serial worker when the application goes away with a result still on its way: nothing that
// was handed out may be settled inside Qt's teardown, and the worker still stops afterwards.
// Each case makes and ends its own application, so the test has no application of its own.
#include <QCoreApplication>
#include <QSemaphore>
#include <QtTest>
#include <memory>

#include "app/session_services/serial_worker.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// What the waiter's callback may touch: it outlives the case, should a later application ever
// deliver what this one left behind.
struct Held {
    std::unique_ptr<SerialWorker> worker = std::make_unique<SerialWorker>();
    QSemaphore secondRan;
    bool waiterRan = false;
};

}  // namespace

class TestSerialWorker : public QObject {
    Q_OBJECT
private slots:
    void resultOnItsWayWhenTheApplicationEnds_data();
    void resultOnItsWayWhenTheApplicationEnds();
};

void TestSerialWorker::resultOnItsWayWhenTheApplicationEnds_data() {
    QTest::addColumn<bool>("waiterDropsTheWorker");
    // A transfer's coroutine resumed by its hash ends and takes the hash's worker with it.
    QTest::newRow("the waiter drops the worker") << true;
    QTest::newRow("the waiter only looks") << false;
}

void TestSerialWorker::resultOnItsWayWhenTheApplicationEnds() {
    QFETCH(bool, waiterDropsTheWorker);
    int argc = 1;
    char name[] = "tst_serial_worker";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    const auto held = std::make_shared<Held>();
    Future<int> first = held->worker->run([] { return 7; });
    first.then([held, waiterDropsTheWorker] {
        held->waiterRan = true;
        if (waiterDropsTheWorker)
            held->worker.reset();
    });
    // The jobs run in order, so once the second runs the first one's result is on its way to
    // this thread, whose events are never processed again.
    auto second = held->worker->run([held] { held->secondRan.release(); });
    Q_UNUSED(second);
    QVERIFY(held->secondRan.tryAcquire(1, 30000));
    app.reset();
    QVERIFY(!first.isReady());
    QVERIFY(!held->waiterRan);
    QVERIFY(held->worker);
    // Without an application no event reaches the worker's thread; it stops all the same.
    held->worker.reset();
    QVERIFY(!first.isReady());
    // A later application delivers what this one left behind, in order, on this thread: the
    // result reaches its waiter, and the worker's own object goes after it.
    app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isReady());
    QVERIFY(held->waiterRan);
    app.reset();
}

QTEST_APPLESS_MAIN(TestSerialWorker)

#include "tst_serial_worker.moc"
