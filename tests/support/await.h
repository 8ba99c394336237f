#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <optional>

#include "toolkit/future.h"

namespace kelvo::test {

// Runs what the event loop has, then sleeps until the next event arrives or `maxMs` pass. The
// waits of the tests are made of it, so a waiting test holds no core: QCoreApplication's
// processEvents with a time limit drops WaitForMoreEvents and spins.
inline void waitForEvents(int maxMs) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}


// Waits on the event loop until the future settles or the time is up; answers whether it settled.
template <typename T>
bool waitUntilReady(const Future<T>& future, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isReady() && !deadline.hasExpired())
        waitForEvents(20);
    return future.isReady();
}

// Lets queued deliveries run (the channels deliver on the event loop).
inline void drainEvents(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kelvo::test
