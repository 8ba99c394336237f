#pragma once

#include <QObject>
#include <QThread>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/errors.h"
#include "toolkit/future.h"

namespace kelvo::app {

// One thread that runs jobs strictly in the order they were handed in; each job's result comes
// back to the thread that owns the worker as a settled Future. Hashing and disk work of a
// transfer run here, so the event loop never waits on them. Destroying the worker waits for the
// running job and skips the rest (their futures are rejected as abandoned).
//
// The worker thread has no event loop: it takes jobs from the worker's own queue, so stopping it
// never depends on an event being delivered (there is none once the application is going away).
// Each job's promise stays with the worker and is settled or dropped only on the owner's thread;
// the event that tells the owner a job is done carries no promise, so an event Qt throws away
// undelivered resumes no waiter.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    template <typename F>
    auto run(F job) -> Future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_unique<TaskOf<R, F>>(std::move(job));
        Future<R> future = task->promise.future();
        post(std::move(task));
        return future;
    }

private:
    // One job with its promise: work() runs on the worker thread, settle() on the owner's.
    struct Task {
        virtual ~Task() = default;
        virtual void work() noexcept = 0;
        virtual void settle() = 0;
        virtual void abandon() noexcept = 0;
    };
    using Tasks = std::vector<std::unique_ptr<Task>>;

    template <typename R, typename F>
    struct TaskOf final : Task {
        explicit TaskOf(F f) : job(std::move(f)) {}
        void work() noexcept override {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    value.emplace();
                } else {
                    value.emplace(job());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        void settle() override {
            if (failure)
                promise.reject(failure);
            else if constexpr (std::is_void_v<R>)
                promise.resolve();
            else
                promise.resolve(std::move(*value));
        }
        void abandon() noexcept override {
            failure =
                std::make_exception_ptr(Refusal(QStringLiteral("The operation was abandoned.")));
        }
        F job;
        Promise<R> promise;
        std::optional<detail::StoredValue<R>> value;
        std::exception_ptr failure;
    };

    struct Shared;
    void post(std::unique_ptr<Task> task);

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<QThread> thread_;
    QObject* home_ = nullptr;  // lives on the owner's thread
};

}  // namespace kelvo::app
