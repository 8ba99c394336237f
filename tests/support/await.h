#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <optional>

#include "toolkit/future.h"

namespace kelvo::test {

// Spins the event loop until the future settles or the time is up; answers whether it settled.
template <typename T>
bool waitUntilReady(const Future<T>& future, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isReady() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return future.isReady();
}

// Lets queued deliveries run (the channels deliver on the event loop).
inline void drainEvents(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kelvo::test
