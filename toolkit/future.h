/*
 * Carries one result from the code that produces it to callbacks and coroutines waiting for it.
 * Copies of a promise share one core, while futures hold only the state, so a waiting future does
 * not keep the promise side alive. Settling stores the value or error first, then runs the
 * callbacks and resumes the coroutines inside the settling call itself. A second attempt to settle
 * returns false and changes nothing.
 */
#pragma once

#include <QString>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "toolkit/errors.h"

namespace kelvo {

// A one-shot result that a callback completes and a coroutine awaits. A promise that is dropped
// without being settled rejects its future, so no awaiting coroutine is left suspended forever.
template <typename T>
class Future;

namespace detail {

// An optional cannot hold void, so monostate takes its place and a filled value means success for
// void futures too.
template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct FutureState {
    std::optional<StoredValue<T>> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    std::vector<std::function<void()>> callbacks;

    bool settled() const { return value.has_value() || error != nullptr; }

    // Both lists move into locals first, so each waiter is woken once and the loops do not touch
    // the state again.
    void wake() {
        auto waiters_ = std::move(waiters);
        auto callbacks_ = std::move(callbacks);
        for (auto& cb : callbacks_) cb();
        for (auto h : waiters_) h.resume();
    }
};

// The destructor runs when the last promise copy goes. Copying the core is forbidden, so one
// copy's end cannot reject a state that another still means to settle.
template <typename T>
struct PromiseCore {
    std::shared_ptr<FutureState<T>> state = std::make_shared<FutureState<T>>();
    PromiseCore() = default;
    PromiseCore(const PromiseCore&) = delete;
    PromiseCore& operator=(const PromiseCore&) = delete;
    ~PromiseCore() {
        if (!state->settled()) {
            state->error = std::make_exception_ptr(Refusal(QStringLiteral("The operation was abandoned.")));
            state->wake();
        }
    }
};

}  // namespace detail

template <typename T>
class Promise {
public:
    Promise() : core_(std::make_shared<detail::PromiseCore<T>>()) {}

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool resolve(U value) {
        auto st = core_->state;  // the promise may be dropped by a resumed waiter
        if (st->settled()) return false;
        st->value.emplace(std::move(value));
        st->wake();
        return true;
    }

    template <typename U = T>
        requires std::is_void_v<U>
    bool resolve() {
        auto st = core_->state;
        if (st->settled()) return false;
        st->value.emplace();
        st->wake();
        return true;
    }

    // The error must not be null, because settled() reads a null error as still pending.
    bool reject(std::exception_ptr error) {
        auto st = core_->state;
        if (st->settled()) return false;
        st->error = std::move(error);
        st->wake();
        return true;
    }

    template <typename E>
    bool rejectWith(E error) {
        return reject(std::make_exception_ptr(std::move(error)));
    }

    bool settled() const { return core_->state->settled(); }
    Future<T> future() const { return Future<T>(core_->state); }

private:
    std::shared_ptr<detail::PromiseCore<T>> core_;
};

template <typename T>
class Future {
public:
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

    bool isReady() const { return state_->settled(); }

    // Runs fn once the future settles (at once when it already has).
    void then(std::function<void()> fn) const {
        if (state_->settled())
            fn();
        else
            state_->callbacks.push_back(std::move(fn));
    }

    bool await_ready() const noexcept { return state_->settled(); }
    // Reached only when await_ready() said false; the coroutine then stays suspended until wake()
    // resumes it.
    void await_suspend(std::coroutine_handle<> h) { state_->waiters.push_back(h); }
    // Returns a copy and leaves the stored value in place, since several waiters may read the same
    // state.
    T await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }

    // The settled value without awaiting; throws the rejection. Only valid when isReady().
    T get() const {
        if (!state_->settled()) throw std::logic_error("Future::get before it settled");
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace kelvo
