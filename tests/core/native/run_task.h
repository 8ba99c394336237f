/*
 * Lets plain synchronous tests use coroutines: a small wrapper coroutine awaits the task and
 * records how it ended in shared state, while the caller handles events in short slices until that
 * state says done or the deadline passes.
 */
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <qcoro/qcorotask.h>

#include "tests/support/await.h"

namespace kelvo::test {

// Runs a task to its end on the event loop and hands back its value, rethrowing its failure.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 5000) {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    // Task and outcome come in as parameters, so they live in the coroutine frame; captures would
    // die with the lambda if the wait times out first.
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                out->value.emplace();
            } else {
                out->value.emplace(co_await std::move(t));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        // Set last, so whoever sees it finds the value or the error already stored.
        out->done = true;
    };
    auto started = runner(std::move(task), outcome);
    QDeadlineTimer deadline(timeoutMs);
    while (!outcome->done && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    if (!outcome->done)
        throw std::runtime_error("the task did not finish in time");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

}  // namespace kelvo::test
