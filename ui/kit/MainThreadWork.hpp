#pragma once
// Work that must not hold up the interface: it runs on a thread of its own,
// and what follows it runs back on the interface thread.
#include <condition_variable>
#include <deque>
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
// Its threads are kept and reused: a new one starts only while every one it
// has is busy, so a long wait (the network) never holds up the next work.
class BackgroundWork {
public:
    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    // Waits for the queued and the running work, then ends the threads.
    ~BackgroundWork();

    void run(std::function<void()> work);
    // Returns once nothing is queued or running; never called from the work itself.
    void waitForAll();

private:
    void serve();

    std::mutex mutex_;  // the queue and the counts only, never held while work runs
    std::condition_variable wake_;  // work was queued, or the threads are to end
    std::condition_variable idle_;  // nothing is queued or running any more
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t waiting_ = 0;  // threads waiting for work
    size_t running_ = 0;
    bool ending_ = false;
};

}  // namespace moorwick
