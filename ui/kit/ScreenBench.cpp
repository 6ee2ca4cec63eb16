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
    auto bench = installed();
    if (!bench) throw std::runtime_error(std::string(whose) + " need the sandbox world's bench");
    return *bench;
}

void atEnd(std::function<void()> end) {
    std::lock_guard lock(mutex);
    ends.push_back(std::move(end));
}

void endRuns() {
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex);
        pending.swap(ends);
    }
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) (*it)();
}

void whenLettingGo(std::function<void()> letGo) {
    std::lock_guard lock(mutex);
    lettingGo.push_back(std::move(letGo));
}

void letGoRuns() {
    std::vector<std::function<void()>> all;
    {
        std::lock_guard lock(mutex);
        all = lettingGo;
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)();
}

}  // namespace moorwick::screen_bench
