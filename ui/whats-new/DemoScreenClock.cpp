/*
 * Replaces the scripts' timers with a simulated clock: begin() installs it, advance() runs the due
 * work in time order, and settle() then waits in real time for animations.
 */
#include "ui/whats-new/DemoScreenClock.hpp"

#include "ui/whats-new/DemoScript.hpp"

#include <QApplication>
#include <QElapsedTimer>

#include <map>

namespace moorwick::demo_screen_clock {

namespace {
struct Clock {
    long long now = 0;
    std::multimap<long long, std::function<void()>> pending;
};
Clock& clock() {
    static Clock c;
    return c;
}
}  // namespace

void begin() {
    clock() = Clock{};
    DemoScript::setDefaultScheduler([](int ms, std::function<void()> work) {
        clock().pending.emplace(clock().now + ms, std::move(work));
    });
}

// The time counts from begin(), not from the last call. Work run here can add more: a callback due
// at 500 that waits 190 runs at 690 in the same call if that is within the limit.
void advance(double seconds) {
    const long long until = (long long)(seconds * 1000 + 0.5);
    auto& c = clock();
    while (!c.pending.empty() && c.pending.begin()->first <= until) {
        auto it = c.pending.begin();
        c.now = it->first;
        auto work = std::move(it->second);
        c.pending.erase(it);
        work();
    }
    c.now = until;
    DemoScript::setDefaultScheduler({});
}

void settle(QWidget* widget) {
    // The animations run on real time: the longest of a step is under 0.8 s.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 900) QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (widget) widget->update();
}

}  // namespace moorwick::demo_screen_clock
