/*
 * Keeps one context per thread, answers cancellation from it, and builds derived copies that take
 * effect only once a thread binds them.
 */
#include "core/jobs/TaskContext.hpp"

#include "core/jobs/CancellationError.hpp"

#include <algorithm>
#include <chrono>

namespace moorwick {

TaskContext& TaskContext::current() {
    thread_local TaskContext context;
    return context;
}

bool TaskContext::isTaskCancelled() {
    const auto& c = current().cancellation;
    return c && c->isCancelled();
}

void TaskContext::checkCancellation() {
    if (isTaskCancelled()) throw CancellationError();
}

void TaskContext::sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    // Checked before the loop too, so a sleep of zero seconds is still a checkpoint.
    checkCancellation();
    while (clock::now() < end) {
        // Nothing wakes the sleeper on a cancel, so it waits 10 ms at most before looking again: a
        // 25 ms sleep takes at least three slices.
        auto slice = std::min<clock::duration>(end - clock::now(), std::chrono::milliseconds(10));
        std::this_thread::sleep_for(slice);
        checkCancellation();
    }
}

TaskContext TaskContext::child(const TaskContext& parent) {
    TaskContext c = parent;
    c.cancellation = TaskCancellation::make(parent.cancellation);
    return c;
}

TaskContext TaskContext::uncancellable() {
    TaskContext c = capture();
    c.cancellation.reset();
    c.control.reset();
    c.externalCancellationCheck = nullptr;
    return c;
}

}  // namespace moorwick
