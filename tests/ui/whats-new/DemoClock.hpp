#pragma once
// A clock the stage tests step by hand: the demonstration scripts schedule
// their waits on it instead of the interface's timers.
#include "ui/whats-new/DemoScript.hpp"

#include <functional>
#include <map>

namespace moorwick::test {

class DemoClock {
public:
    DemoClock() {
        DemoScript::setDefaultScheduler([this](int ms, std::function<void()> work) {
            pending_.emplace(now_ + ms, std::move(work));
        });
    }
    ~DemoClock() { DemoScript::setDefaultScheduler({}); }
    // Runs everything due within the next `seconds`, in time order.
    void advance(double seconds) {
        const long long until = now_ + (long long)(seconds * 1000 + 0.5);
        while (!pending_.empty() && pending_.begin()->first <= until) {
            auto it = pending_.begin();
            now_ = it->first;
            auto work = std::move(it->second);
            pending_.erase(it);
            work();
        }
        now_ = until;
    }
    size_t pending() const { return pending_.size(); }

private:
    long long now_ = 0;
    std::multimap<long long, std::function<void()>> pending_;
};

}  // namespace moorwick::test
