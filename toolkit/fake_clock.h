#pragma once

#include <map>
#include <memory>

#include "toolkit/clock.h"

namespace kelvo {

// A clock for tests: time stands still until advance() moves it. Due timers fire in order of
// their due time, timers due at the same time in the order they were started, and timers started
// by a firing timer fire within the same advance when they fall due inside it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC),
                       qint64 uptimeStartMs = 1'000'000);
    ~FakeClock() override;

    QDateTime now() const override;
    qint64 uptimeMs() const override { return uptime_; }

    // Moves time forward by ms, firing every timer that falls due on the way.
    void advance(qint64 ms);
    // Fires timers that are due now (after a zero-delay start, say) without moving time.
    void flush() { advance(0); }
    // Changes wall time only (a user changing the system clock); uptime and timers stay.
    void setWallTime(const QDateTime& t);

    int pendingTimers() const;
    // Time until the next due timer, or -1 when none is pending.
    qint64 nextDueInMs() const;

protected:
    std::unique_ptr<Timer::Impl> schedule(qint64 ms, bool repeating,
                                          std::function<void()> callback) override;

private:
    struct Entry;
    class Impl;
    using Key = std::pair<qint64, quint64>;  // due uptime, start sequence

    void insert(const std::shared_ptr<Entry>& e);

    qint64 uptime_;
    qint64 wallOffsetMs_;
    quint64 sequence_ = 0;
    std::map<Key, std::shared_ptr<Entry>> due_;
};

}  // namespace kelvo
