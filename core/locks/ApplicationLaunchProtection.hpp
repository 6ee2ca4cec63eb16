#pragma once
// Runs a data operation while it holds the exclusive launch lock of one
// application, so the application cannot start from its portal meanwhile.
// Nested operations for the same application (in this task, its workers, or
// work moved to another thread through `detached`) do not take the lock again.
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace moorwick {

class ApplicationLaunchProtection {
public:
    // The key of (lock folder, identifier): standardized folder path, a line feed, the identifier.
    static std::string key(const std::string& directory, const std::string& identifier);

    // True when there is nothing to protect, or an enclosing run holds the lock.
    static bool contains(const std::optional<std::string>& identifier, const std::string& directory);

    // Runs `operation` under the application's exclusive launch lock. When the
    // lock cannot be taken the operation does not run: the failure is logged
    // and DataOperationSafetyFailure.inspection is thrown.
    template <typename Operation>
    static auto run(const std::optional<std::string>& identifier, const std::string& directory, Operation&& operation)
        -> decltype(operation());

    // Runs `operation` on a fresh thread that inherits nothing of the caller's
    // context except the launch locks it holds, and waits for it.
    template <typename Operation>
    static auto detached(Operation&& operation) -> decltype(operation());

private:
    // Takes the lock or throws; the returned object holds it.
    static std::shared_ptr<void> take(const std::string& identifier, const std::string& directory);
};

template <typename Operation>
auto ApplicationLaunchProtection::run(const std::optional<std::string>& identifier, const std::string& directory,
                                      Operation&& operation) -> decltype(operation()) {
    if (!identifier) return operation();
    const std::string k = key(directory, *identifier);
    if (TaskContext::current().heldLaunchLocks.count(k)) return operation();
    // Declared before the binding so that the binding ends first and the lease is released after it.
    std::shared_ptr<void> lease = take(*identifier, directory);
    auto held = TaskContext::current().heldLaunchLocks;
    held.insert(k);
    TaskBinding<std::set<std::string>> binding(&TaskContext::heldLaunchLocks, std::move(held));
    return operation();
}

template <typename Operation>
auto ApplicationLaunchProtection::detached(Operation&& operation) -> decltype(operation()) {
    using Result = decltype(operation());
    TaskContext context;
    context.heldLaunchLocks = TaskContext::current().heldLaunchLocks;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        std::thread worker = startThread(std::move(context), [&] {
            try {
                operation();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        std::thread worker = startThread(std::move(context), [&] {
            try {
                result.emplace(operation());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

}  // namespace moorwick
