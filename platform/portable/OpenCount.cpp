/*
 * Keeps the living counters in a list and adds one to each whose file name ends the path noted.
 */
#include "platform/portable/OpenCount.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace moorwick {
namespace {

std::mutex countersLock;
std::vector<OpenCount*> counters;  // guarded by countersLock
std::atomic<bool> counting{false};

}  // namespace

OpenCount::OpenCount(std::string name) : suffix_("/" + std::move(name)) {
    std::lock_guard lock(countersLock);
    counters.push_back(this);
    counting = true;
}

OpenCount::~OpenCount() {
    std::lock_guard lock(countersLock);
    counters.erase(std::find(counters.begin(), counters.end(), this));
    // note() reads this flag without the lock, so it goes false only when the last counter is
    // gone.
    counting = !counters.empty();
}

size_t OpenCount::count() const {
    std::lock_guard lock(countersLock);
    return count_;
}

void OpenCount::note(const std::string& path) {
    // Nobody counts outside the tests that do: one relaxed load.
    if (!counting.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(countersLock);
    for (OpenCount* counter : counters) {
        const std::string& suffix = counter->suffix_;
        // The slash in the suffix makes the name match from the start of a component: "/b.json"
        // fits "/x/b.json" but not "/x/ab.json".
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++counter->count_;
    }
}

}  // namespace moorwick
