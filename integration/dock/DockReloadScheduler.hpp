#pragma once
// Restarts the Dock once after a burst of requests: every request pushes the
// restart back to `delay` seconds after itself, so that redirecting the tiles
// of several applications in a row costs one restart.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace moorwick {

class DockReloadScheduler {
public:
    static constexpr double defaultDelay = 0.4;

    // `action` may throw; its failure is logged.
    DockReloadScheduler(double delaySeconds, std::function<void()> action);
    ~DockReloadScheduler();
    DockReloadScheduler(const DockReloadScheduler&) = delete;
    DockReloadScheduler& operator=(const DockReloadScheduler&) = delete;

    // The scheduler with the Dock restart; created on first use, never released.
    static DockReloadScheduler& shared();
    // Ends the current user's process named exactly "Dock", which the system
    // starts again and which then reads its list anew. Does not wait for the
    // command; a status of 2 or more is logged when it ends.
    static void restartDock();

    // Returns at once, from any thread.
    void schedule();
    bool isPending() const;

private:
    void run();

    const std::chrono::duration<double> delay_;
    const std::function<void()> action_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> due_;  // the pending reload
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moorwick
