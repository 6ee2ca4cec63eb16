#pragma once
// A model's work for its interface thread, posted from any thread into a
// queue the test owns and run on the test's thread when the test says so.
// The fixture keeps the mutex and the queue itself: the same mutex often
// guards more of what its hooks record.
#include "tests/support/Eventually.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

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

}  // namespace moorwick::test
