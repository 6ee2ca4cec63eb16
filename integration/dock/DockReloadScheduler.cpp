/*
 * Runs an action on a worker thread once requests have stopped coming for a set delay. `schedule`
 * moves the due time and wakes the worker, which sleeps until that time, clears it and runs the
 * action without holding the mutex. The due time and the stop flag are the shared state, and both
 * are accessed under that mutex.
 */
#include "integration/dock/DockReloadScheduler.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/processes/ChildProcess.hpp"

#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick {

// The worker starts inside the initializer list and uses the mutex, the condition variable and the
// due time at once. `thread_` therefore has to stay the last member declared, so that the others
// exist before it.
DockReloadScheduler::DockReloadScheduler(double delaySeconds, std::function<void()> action)
    : delay_(delaySeconds), action_(std::move(action)), thread_([this] { run(); }) {}

// A reload that is still waiting is dropped, as the loop tests `stopping_` before the due time. An
// action already running is waited for by the join.
DockReloadScheduler::~DockReloadScheduler() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

DockReloadScheduler& DockReloadScheduler::shared() {
    static auto* scheduler = new DockReloadScheduler(defaultDelay, &DockReloadScheduler::restartDock);
    return *scheduler;
}

void DockReloadScheduler::schedule() {
    {
        std::lock_guard guard(mutex_);
        // Overwrites the earlier due time. With a delay of 0.4 s, requests at 0.0, 0.3 and 0.6 s
        // lead to one run at about 1.0 s. The steady clock keeps changes of the system time out of
        // this.
        due_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay_);
    }
    wake_.notify_all();
}

bool DockReloadScheduler::isPending() const {
    std::lock_guard guard(mutex_);
    return due_.has_value();
}

void DockReloadScheduler::run() {
    std::unique_lock guard(mutex_);
    while (!stopping_) {
        if (!due_) {
            wake_.wait(guard);
            continue;
        }
        // Waking does not mean the time has come: the wait may end early, or a new request may
        // have moved the due time. Each wake goes back to the top and tests everything again.
        if (std::chrono::steady_clock::now() < *due_) {
            wake_.wait_until(guard, *due_);
            continue;
        }
        // Back to idle before the restart: a request during the restart
        // schedules the next one.
        due_.reset();
        // Released so that `schedule` and `isPending` do not block while the action runs.
        // Exceptions are caught before the lock is taken again, because one that left the thread
        // function would end the process.
        guard.unlock();
        try {
            action_();
        } catch (const Error& e) {
            LogDetails details = AppLogger::errorDetails(e, "error");
            AppLogger::shared().logContext("无法重载当前用户的 Dock", details, LogLevel::error);
        } catch (const std::exception& e) {
            AppLogger::shared().logContext("无法重载当前用户的 Dock", {{"error_description", std::string(e.what())}},
                                           LogLevel::error);
        }
        guard.lock();
    }
}

void DockReloadScheduler::restartDock() {
    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    auto child = std::make_shared<ChildProcess>(ChildProcess::start(
        "/usr/bin/pkill", {"-x", "-u", std::to_string(::getuid()), "Dock"}, options));
    // Status 0 (a Dock was ended) and 1 (none ran) are the expected answers.
    std::thread([child] {
        // Reaps the command on a thread of its own, so the scheduler's worker is free at once. The
        // captured pointer keeps the child object alive until then.
        child->supervise({});
        if (!child->statusKnown()) return;
        const int status = child->waitStatus();
        // A signal is mapped above the normal exit codes: a command ended by signal 9 gives 128 +
        // 9 = 137 and is logged like any other failure.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code >= 2) AppLogger::shared().logContext("Dock 重载命令失败", {{"status", std::to_string(code)}}, LogLevel::warn);
    }).detach();
}

}  // namespace moorwick
