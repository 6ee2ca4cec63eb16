/*
 * Keeps one process-wide bench and two callback lists under a single mutex, which is released
 * before callbacks run so that they may register more.
 */
#include "ui/kit/ScreenBench.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace moorwick::screen_bench {
namespace {

std::mutex mutex;
std::optional<Bench> bench;
std::vector<std::function<void()>> ends;
std::vector<std::function<void()>> lettingGo;

void registered(std::vector<std::function<void()>>& steps, std::function<void()> step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
}

void newestFirst(const std::vector<std::function<void()>>& steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

}  // namespace

void install(std::optional<Bench> b) {
    std::lock_guard lock(mutex);
    bench = std::move(b);
}

std::optional<Bench> installed() {
    std::lock_guard lock(mutex);
    return bench;
}

Bench required(const char* whose) {
    // This local copy hides the shared one, so check and return see the same bench even if another
    // thread installs meanwhile.
    auto bench = installed();
    if (!bench) throw std::runtime_error(std::string(whose) + " need the sandbox world's bench");
    return *bench;
}

void atEnd(std::function<void()> end) { registered(ends, std::move(end)); }

void endRuns() {
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex);
        // Emptied first: a second call repeats nothing, and an end registered meanwhile waits for
        // the next call.
        pending.swap(ends);
    }
    newestFirst(pending);
}

void whenLettingGo(std::function<void()> letGo) { registered(lettingGo, std::move(letGo)); }

void letGoRuns() {
    std::vector<std::function<void()>> all;
    {
        std::lock_guard lock(mutex);
        // Copied, not emptied: every later call runs these steps again, so each must bear
        // repeating.
        all = lettingGo;
    }
    newestFirst(all);
}

}  // namespace moorwick::screen_bench
