/*
 * Keeps a cancelled flag and its handlers under one mutex, and binds a token and a check to each
 * thread through thread-local variables. Code can poll with currentIsCancelled or be called back
 * by cancel.
 */
#include "core/process/CommandCancellation.hpp"

#include <vector>

namespace moorwick {
namespace {

thread_local std::shared_ptr<CommandCancellation> boundToken;
thread_local std::function<bool()> boundCheck;

}  // namespace

void CommandCancellation::cancel() {
    std::vector<std::function<void()>> toCall;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Copied so they run after the lock is released; a handler calling isCancelled or
        // removeHandler would otherwise deadlock on mutex_.
        for (auto& [id, handler] : handlers_) toCall.push_back(handler);
    }
    for (auto& handler : toCall) handler();
}

bool CommandCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

uint64_t CommandCancellation::addHandler(std::function<void()> handler) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        // Tested under the lock that cancel sets the flag in, so a handler is either stored before
        // cancel copies the map or run below.
        if (!cancelled_) {
            handlers_.emplace(id, std::move(handler));
            return id;
        }
    }
    handler();
    return id;
}

// A cancel that has already copied the handlers can still call this one after it is erased.
void CommandCancellation::removeHandler(uint64_t id) {
    std::lock_guard lock(mutex_);
    handlers_.erase(id);
}

std::shared_ptr<CommandCancellation> CommandCancellation::current() { return boundToken; }

std::function<bool()> CommandCancellation::currentExternalCheck() { return boundCheck; }

bool CommandCancellation::currentIsCancelled() {
    if (boundToken && boundToken->isCancelled()) return true;
    return boundCheck && boundCheck();
}

CommandCancellation::Scope::Scope(std::shared_ptr<CommandCancellation> token, std::function<bool()> externalCheck)
    : previousToken_(std::move(boundToken)), previousCheck_(std::move(boundCheck)) {
    boundToken = std::move(token);
    boundCheck = std::move(externalCheck);
}

// Must run on the thread that built the Scope, inner scopes first, because it overwrites that
// thread's bindings.
CommandCancellation::Scope::~Scope() {
    boundToken = std::move(previousToken_);
    boundCheck = std::move(previousCheck_);
}

CommandCancelledError::CommandCancelledError()
    : Error(error_domain::cocoa, cocoa_code::userCancelled, "操作已取消。") {}

// Goes by the code, not the class, so other Errors carrying it count too.
bool isCancellationError(const Error& error) { return error.isCocoa(cocoa_code::userCancelled); }

}  // namespace moorwick
