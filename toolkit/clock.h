#pragma once

#include <QDateTime>
#include <coroutine>
#include <functional>
#include <memory>

namespace kelvo {

class Clock;

// A started timer. Destroying or cancelling it stops it, so a timer kept as a member never fires
// into a destroyed owner. Move-only.
class Timer {
public:
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };

    Timer() = default;
    explicit Timer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            impl_ = std::move(other.impl_);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel() {
        if (impl_) impl_->cancel();
        impl_.reset();
    }
    bool isActive() const { return impl_ && impl_->isActive(); }

private:
    std::unique_ptr<Impl> impl_;
};

// The one source of time for product code: wall time, monotonic uptime and timers. Product code
// never reads a system clock or starts a Qt timer itself, so tests can run it on FakeClock.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time in UTC.
    virtual QDateTime now() const = 0;
    qint64 nowMs() const { return now().toMSecsSinceEpoch(); }
    // Monotonic time since an arbitrary fixed point, in milliseconds; never goes back.
    virtual qint64 uptimeMs() const = 0;

    [[nodiscard]] Timer singleShot(qint64 ms, std::function<void()> callback) {
        return Timer(schedule(ms, false, std::move(callback)));
    }
    [[nodiscard]] Timer repeating(qint64 intervalMs, std::function<void()> callback) {
        return Timer(schedule(intervalMs, true, std::move(callback)));
    }

    // co_await clock.sleep(ms): resumes on the event loop after ms (at least one turn of it).
    class SleepAwaiter {
    public:
        SleepAwaiter(Clock& clock, qint64 ms) : clock_(clock), ms_(ms) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            timer_ = clock_.singleShot(ms_, [h]() { h.resume(); });
        }
        void await_resume() const noexcept {}

    private:
        Clock& clock_;
        qint64 ms_;
        Timer timer_;  // lives in the awaiting frame, so the wait always completes or dies with it
    };
    SleepAwaiter sleep(qint64 ms) { return SleepAwaiter(*this, ms); }

    // The real clock of the process.
    static Clock& system();

protected:
    virtual std::unique_ptr<Timer::Impl> schedule(qint64 ms, bool repeating,
                                                  std::function<void()> callback) = 0;
};

}  // namespace kelvo
