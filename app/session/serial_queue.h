#pragma once

#include <deque>
#include <functional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// Steps that run one after another: each starts when the previous one has finished, with or
// without failure. A step's failure rejects its own future and nothing else. clear() drops the
// steps that have not started; their futures reject.
class SerialQueue {
public:
    using Step = std::function<QCoro::Task<>()>;

    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue() { lifetime_.end(); }

    Future<void> enqueue(Step step) {
        Promise<void> done;
        Future<void> future = done.future();
        steps_.emplace_back(std::move(step), std::move(done));
        if (!running_)
            drain();
        return future;
    }
    void clear() { steps_.clear(); }
    bool idle() const { return !running_ && steps_.empty(); }

private:
    QCoro::Task<> drain() {
        const LifetimeToken alive = lifetime_.token();
        running_ = true;
        while (!steps_.empty()) {
            // The step and its promise live in this frame until the step has finished.
            auto [step, done] = std::move(steps_.front());
            steps_.pop_front();
            std::exception_ptr failure;
            try {
                co_await step();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!alive)
                co_return;
            if (failure)
                done.reject(failure);
            else
                done.resolve();
            if (!alive)
                co_return;
        }
        running_ = false;
    }

    std::deque<std::pair<Step, Promise<void>>> steps_;
    bool running_ = false;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::app
