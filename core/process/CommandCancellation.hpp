#pragma once
// Cancellation of the job that runs on the current thread, as the command
// runners see it. A job binds its token (and, when it runs under a job control,
// the control's cancelled test) to its thread with a Scope; worker threads that
// act for the job bind the same values again. A command runner registers a
// handler that the token calls the moment the job is cancelled.
#include "platform/Error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace moorwick {

class CommandCancellation {
public:
    CommandCancellation() = default;
    CommandCancellation(const CommandCancellation&) = delete;
    CommandCancellation& operator=(const CommandCancellation&) = delete;

    // Marks the token cancelled (once) and calls every registered handler.
    void cancel();
    bool isCancelled() const;

    // Handlers run on the thread that cancels, without the token's lock held.
    // A handler added to a cancelled token runs at once.
    uint64_t addHandler(std::function<void()> handler);
    void removeHandler(uint64_t id);

    // What the current thread is bound to.
    static std::shared_ptr<CommandCancellation> current();
    static std::function<bool()> currentExternalCheck();
    // Whether the job on this thread must stop: its token, then its external check.
    static bool currentIsCancelled();

    // Binds a token and an optional external check to this thread for the
    // scope's life, restoring what was bound before.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<CommandCancellation> token, std::function<bool()> externalCheck = {});
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CommandCancellation> previousToken_;
        std::function<bool()> previousCheck_;
    };

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    uint64_t nextID_ = 1;
    std::map<uint64_t, std::function<void()>> handlers_;
};

// The error a cancelled job ends with.
class CommandCancelledError : public Error {
public:
    CommandCancelledError();
};

bool isCancellationError(const Error& error);

}  // namespace moorwick
