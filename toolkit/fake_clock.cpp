/*
 * Keeps simulated uptime and a map of pending timers sorted by due time, then by start number;
 * advance() walks that map and moves uptime to each due time before running the callback. The map
 * and the timer's handle share one entry, so the handle stays usable after the timer has fired.
 * Wall time is uptime plus an offset, so it moves along with uptime but can also be shifted alone.
 */
#include "toolkit/fake_clock.h"

namespace kelvo {

struct FakeClock::Entry {
    qint64 due = 0;
    qint64 interval = 0;
    bool repeating = false;
    bool cancelled = false;
    quint64 seq = 0;
    std::function<void()> callback;
    // Null once a one-shot has fired or the clock is destroyed, so a late cancel() leaves the map
    // alone.
    FakeClock* clock = nullptr;
};

class FakeClock::Impl : public Timer::Impl {
public:
    explicit Impl(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    ~Impl() override { cancel(); }
    void cancel() override {
        if (entry_->cancelled) return;
        entry_->cancelled = true;
        entry_->callback = nullptr;
        // The key is rebuilt from due and seq, so neither may change while the entry is in the
        // map.
        if (entry_->clock) entry_->clock->due_.erase({entry_->due, entry_->seq});
    }
    bool isActive() const override { return !entry_->cancelled && entry_->clock; }

private:
    std::shared_ptr<Entry> entry_;
};

FakeClock::FakeClock(QDateTime start, qint64 uptimeStartMs)
    : uptime_(uptimeStartMs), wallOffsetMs_(start.toMSecsSinceEpoch() - uptimeStartMs) {}

FakeClock::~FakeClock() {
    for (auto& [key, e] : due_) e->clock = nullptr;
}

QDateTime FakeClock::now() const {
    return QDateTime::fromMSecsSinceEpoch(uptime_ + wallOffsetMs_, Qt::UTC);
}

void FakeClock::setWallTime(const QDateTime& t) { wallOffsetMs_ = t.toMSecsSinceEpoch() - uptime_; }

void FakeClock::insert(const std::shared_ptr<Entry>& e) {
    e->seq = ++sequence_;
    due_.emplace(Key{e->due, e->seq}, e);
}

std::unique_ptr<Timer::Impl> FakeClock::schedule(qint64 ms, bool repeating,
                                                 std::function<void()> callback) {
    auto e = std::make_shared<Entry>();
    e->due = uptime_ + qMax<qint64>(0, ms);
    // A repeating timer steps by at least 1 ms; a step of 0 would keep advance() looping at one
    // instant.
    e->interval = qMax<qint64>(repeating ? 1 : 0, ms);
    e->repeating = repeating;
    e->callback = std::move(callback);
    e->clock = this;
    insert(e);
    return std::make_unique<Impl>(e);
}

void FakeClock::advance(qint64 ms) {
    const qint64 target = uptime_ + qMax<qint64>(0, ms);
    while (!due_.empty() && due_.begin()->first.first <= target) {
        auto it = due_.begin();
        std::shared_ptr<Entry> e = it->second;
        due_.erase(it);
        uptime_ = qMax(uptime_, e->due);
        if (e->repeating) {
            // Steps from the old due time: due at 10 with interval 10, advance(35) from 0 fires at
            // 10, 20 and 30 and leaves 40 pending.
            e->due += e->interval;
            insert(e);
        } else {
            e->clock = nullptr;  // fired: no longer active
        }
        auto callback = e->callback;  // a copy: the callback may cancel its own timer
        if (callback) callback();
    }
    uptime_ = target;
}

int FakeClock::pendingTimers() const { return int(due_.size()); }

qint64 FakeClock::nextDueInMs() const {
    if (due_.empty()) return -1;
    return due_.begin()->first.first - uptime_;
}

}  // namespace kelvo
