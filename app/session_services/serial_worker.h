#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include "toolkit/errors.h"
#include "toolkit/future.h"

namespace kelvo::app {

// One thread that runs jobs strictly in the order they were handed in; each job's result comes
// back to the thread that owns the worker as a settled Future. Hashing and disk work of a
// transfer run here, so the event loop never waits on them. Destroying the worker waits for the
// running job and skips the rest (their futures are rejected as abandoned).
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    template <typename F>
    auto run(F job) -> Future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        Promise<R> promise;
        Future<R> future = promise.future();
        post([job = std::move(job), promise = std::move(promise), home = home_,
              stopping = stopping_]() mutable {
            std::shared_ptr<R> value;
            std::exception_ptr failure;
            // The promise travels back with the result, so it is settled or dropped only on
            // the owner's thread.
            if (stopping->load()) {
                QMetaObject::invokeMethod(home, [p = std::move(promise)]() mutable {
                    p.rejectWith(Refusal(QStringLiteral("The operation was abandoned.")));
                });
                return;
            }
            if constexpr (std::is_void_v<R>) {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                QMetaObject::invokeMethod(home, [promise = std::move(promise), failure]() mutable {
                    if (failure)
                        promise.reject(failure);
                    else
                        promise.resolve();
                });
            } else {
                try {
                    value = std::make_shared<R>(job());
                } catch (...) {
                    failure = std::current_exception();
                }
                QMetaObject::invokeMethod(home,
                                          [promise = std::move(promise), failure, value]() mutable {
                                              if (failure)
                                                  promise.reject(failure);
                                              else
                                                  promise.resolve(std::move(*value));
                                          });
            }
        });
        return future;
    }

private:
    void post(std::function<void()> job);

    QThread thread_;
    QObject* worker_ = nullptr;  // lives on thread_
    QObject* home_ = nullptr;    // lives on the owner's thread
    std::shared_ptr<std::atomic_bool> stopping_ = std::make_shared<std::atomic_bool>(false);
};

}  // namespace kelvo::app
