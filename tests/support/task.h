#pragma once

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/errors.h"
#include "toolkit/future.h"

namespace kelvo::test {

// Runs a task and hands back a future of its outcome, so a test can move a FakeClock while it
// is still running and then wait for it with waitUntilReady.
template <typename T>
Future<T> startTask(QCoro::Task<T> task) {
    Promise<T> promise;
    Future<T> future = promise.future();
    [](QCoro::Task<T> t, Promise<T> p) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                p.resolve();
            } else {
                p.resolve(co_await std::move(t));
            }
        } catch (...) {
            p.reject(std::current_exception());
        }
    }(std::move(task), promise);
    return future;
}

// The ApiException a settled future failed with, or none when it succeeded or failed otherwise.
template <typename T>
std::optional<ApiException> apiFailure(const Future<T>& future) {
    try {
        future.get();
    } catch (const ApiException& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace kelvo::test
