#pragma once
// Work that must not hold up the interface: it runs on a thread of its own,
// and what follows it runs back on the interface thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace moorwick {

using BackgroundRunner = std::function<void(std::function<void()> work, std::function<void()> thenOnMain)>;

// The program's runner: a new thread for the work, the application's event
// loop for what follows.
void runInBackground(std::function<void()> work, std::function<void()> thenOnMain);
// Runs `step` on the interface thread (later, when called from another thread).
void runOnMainThread(std::function<void()> step);

// Work that may outlive the view that started it (a maintenance pass, a
// network check), held by whoever owns the services the work uses, so that
// it is waited for only when those services end, never when a view goes.
class BackgroundWork {
public:
    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    ~BackgroundWork() { waitForAll(); }

    void run(std::function<void()> work);
    void waitForAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;  // the list of workers only, never held across a join of one still running
    std::vector<Worker> workers_;
};

}  // namespace moorwick
