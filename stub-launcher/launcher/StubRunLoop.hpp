#pragma once
// The launcher's main thread: blocks submitted from any thread run here one
// at a time, in order, and the events of the launcher's channel are served
// between them. Nothing else runs on it.
#include "platform/events/AppleEvents.hpp"

#include <deque>
#include <functional>
#include <mutex>

namespace moorwick::stub {

class StubRunLoop {
public:
    StubRunLoop();
    ~StubRunLoop();
    StubRunLoop(const StubRunLoop&) = delete;
    StubRunLoop& operator=(const StubRunLoop&) = delete;

    // Submits a block to the main thread; safe from any thread.
    void post(std::function<void()> block);
    // Serves the channel's events with `handler` while the loop runs.
    void serve(AppleEventServer* server, AppleEventServer::Handler handler);
    // Runs until stop() is called; returns the wait's error number when the
    // wait failed or could not be set up instead (0 after a stop).
    int run();
    void stop();
    bool stopped() const { return stopped_; }

private:
    // Self-pipe: a post from any thread wakes the poll.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int wakeError_ = 0;  // why the pipe could not be made
    std::mutex mutex_;  // guards blocks_ and the pipe's descriptors against their closing
    std::deque<std::function<void()>> blocks_;
    AppleEventServer* server_ = nullptr;
    AppleEventServer::Handler handler_;
    bool stopped_ = false;
};

}  // namespace moorwick::stub
