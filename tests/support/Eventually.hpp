#pragma once
// Waiting in a test for something another thread or process makes happen.
// The limit is generous on purpose: it only ends a test that would otherwise
// hang; on a loaded machine the wait simply lasts longer.
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace moorwick::test {

constexpr std::chrono::seconds eventuallyLimit{90};

// Whether `condition` became true before the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = eventuallyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits on `changed` with `lock` held until `predicate` holds; false once the
// limit passed, instead of hanging the test.
template <typename Lock, typename Predicate>
bool eventuallyUnder(std::condition_variable& changed, Lock& lock, Predicate predicate,
                     std::chrono::steady_clock::duration limit = eventuallyLimit) {
    return changed.wait_for(lock, limit, std::move(predicate));
}

// Whether the future became ready before the limit.
template <typename Future>
bool eventuallyReady(const Future& future, std::chrono::steady_clock::duration limit = eventuallyLimit) {
    return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace moorwick::test
