/*
 * Runs a stage's steps in an endless cycle, with a scheduler callback between one step and the
 * next. The scheduler is copied when a script is constructed, so replacing the default affects
 * later scripts but not existing ones. Callbacks hold a weak reference to a liveness token, which
 * stop() and the destructor invalidate.
 */
#include "ui/whats-new/DemoScript.hpp"

#include <QTimer>

#include <mutex>

namespace moorwick {

DemoAnimation DemoAnimation::spring(double response, double damping) {
    // Stands in for a spring with a plain easing curve: a response of 0.24 and damping of 0.62
    // give 240 ms with overshoot, while damping from 0.8 up gives none.
    return {int(response * 1000 + 0.5), damping < 0.8 ? QEasingCurve::OutBack : QEasingCurve::OutCubic};
}

namespace {
std::mutex schedulerMutex;
DemoScript::Scheduler& installedScheduler() {
    static DemoScript::Scheduler scheduler;
    return scheduler;
}
}  // namespace

DemoScript::Scheduler DemoScript::timers() {
    return [](int milliseconds, std::function<void()> work) { QTimer::singleShot(milliseconds, std::move(work)); };
}

DemoScript::Scheduler DemoScript::defaultScheduler() {
    std::lock_guard lock(schedulerMutex);
    return installedScheduler() ? installedScheduler() : timers();
}

void DemoScript::setDefaultScheduler(Scheduler scheduler) {
    std::lock_guard lock(schedulerMutex);
    installedScheduler() = std::move(scheduler);
}

DemoScript::DemoScript(QObject* owner, std::vector<DemoStep> cycle, TapSetter tap, Scheduler scheduler)
    : QObject(owner), cycle_(std::move(cycle)), tap_(std::move(tap)), scheduler_(std::move(scheduler)) {}

DemoScript::~DemoScript() { *alive_ = false; }

bool DemoScript::start(bool reduceMotion) {
    // Refusing an empty cycle also protects the modulo by its size in next() and runStep().
    if (reduceMotion || running_ || cycle_.empty()) return false;
    running_ = true;
    runStep(0);
    return true;
}

void DemoScript::stop() {
    // Callbacks already scheduled find the old token dead and do nothing.
    *alive_ = false;
    // A fresh token lets start() run again, from the first step, without reviving old callbacks.
    alive_ = std::make_shared<bool>(true);
    running_ = false;
}

double DemoScript::cycleWaitSeconds() const {
    double total = 0;
    for (const auto& step : cycle_) total += step.waitAfter;
    return total;
}

void DemoScript::next(size_t index, double seconds) {
    // Wraps round: in a cycle of four, step 3 is followed by step 0.
    const size_t following = (index + 1) % cycle_.size();
    std::weak_ptr<bool> alive = alive_;
    scheduler_(int(seconds * 1000 + 0.5), [this, alive, following] {
        // The check after every wait: a stage that is gone ends its script here.
        const auto token = alive.lock();
        if (!token || !*token) return;
        runStep(following);
    });
}

void DemoScript::runStep(size_t index) {
    const DemoStep& step = cycle_[index];
    if (step.kind == DemoStep::Kind::tap) {
        if (tap_) tap_(true, DemoAnimation::easeOut(0.13));
        ++changes_;
        std::weak_ptr<bool> alive = alive_;
        const size_t following = (index + 1) % cycle_.size();
        scheduler_(int(demoTapSeconds * 1000 + 0.5), [this, alive, following] {
            const auto token = alive.lock();
            // Cancelled during the press: the flag stays set and nothing follows.
            if (!token || !*token) return;
            if (tap_) tap_(false, DemoAnimation::easeOut(0.18));
            ++changes_;
            // The next step begins together with the release, not after its 0.18 s animation.
            runStep(following);
        });
        return;
    }
    if (step.apply) {
        step.apply(step.animation);
        ++changes_;
    }
    // Even a wait of 0 goes through the scheduler, so change steps do not call one another
    // recursively.
    next(index, step.waitAfter);
}

}  // namespace moorwick
