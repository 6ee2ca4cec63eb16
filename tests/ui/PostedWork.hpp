#pragma once
// A model's work for its interface thread, posted from any thread into a
// queue the test owns and run on the test's thread when the test says so:
// either a fixture's own mutex and queue (the same mutex often guards more of
// what its hooks record), or a `PostQueue` of their own.
#include "tests/support/Eventually.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace moorwick::test {

using PostedQueue = std::deque<std::function<void()>>;

// Runs what was posted so far (what that work posts waits for the next call); how many ran.
inline size_t runPosted(std::mutex& mutex, PostedQueue& posted) {
    PostedQueue work;
    {
        std::lock_guard lock(mutex);
        work.swap(posted);
    }
    for (auto& w : work) w();
    return work.size();
}

// Runs what is posted until `condition` holds; false once the wait's limit passed.
inline bool runPostedUntil(std::mutex& mutex, PostedQueue& posted, const std::function<bool()>& condition) {
    return eventually([&] {
        runPosted(mutex, posted);
        return condition();
    });
}

// A queue with a mutex of its own; a drain also runs what the work it runs posts.
class PostQueue {
public:
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Runs posted work until `done` holds.
    bool drainUntil(const std::function<bool()>& done) {
        return eventually([&] {
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard lock(mutex_);
                    if (queue_.empty()) break;
                    next = std::move(queue_.front());
                    queue_.pop_front();
                }
                next();
            }
            return done();
        });
    }

private:
    std::mutex mutex_;
    PostedQueue queue_;
};

}  // namespace moorwick::test
