#include "toolkit/clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <limits>

namespace kelvo {
namespace {

class QtTimerImpl : public Timer::Impl {
public:
    QtTimerImpl(qint64 ms, bool repeating, std::function<void()> callback)
        : timer_(new QTimer()), callback_(std::make_shared<std::function<void()>>(std::move(callback))) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeating);
        auto cb = callback_;
        QObject::connect(timer_, &QTimer::timeout, timer_, [cb]() {
            auto keep = cb;  // the callback may cancel and destroy this timer
            if (*keep) (*keep)();
        });
        timer_->start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    }
    ~QtTimerImpl() override { cancel(); }

    void cancel() override {
        if (!timer_) return;
        *callback_ = nullptr;
        timer_->stop();
        if (QCoreApplication::closingDown() || !QCoreApplication::instance()) {
            // The closing application holds its posted-event list while it destroys what was
            // queued; a coroutine resumed from there must not post (deleteLater would deadlock).
            delete timer_.data();
        } else {
            timer_->deleteLater();  // may be inside its own timeout signal
        }
        timer_.clear();
    }
    bool isActive() const override { return timer_ && timer_->isActive(); }

private:
    QPointer<QTimer> timer_;
    std::shared_ptr<std::function<void()>> callback_;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 uptimeMs() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

protected:
    std::unique_ptr<Timer::Impl> schedule(qint64 ms, bool repeating,
                                          std::function<void()> callback) override {
        return std::make_unique<QtTimerImpl>(ms, repeating, std::move(callback));
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace kelvo
