#pragma once
// The scripted timeline of a demonstration stage: a cycle of steps, each a
// state change made under one animation (a curve and a duration) and a wait
// after it, or a tap of the demo pointer; repeated until the stage goes. A
// script whose stage starts with reduced motion never runs. The waits go
// through a scheduler, the interface's timers unless a test steps the time
// itself; a script that is gone makes no further change.
#include <QEasingCurve>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace moorwick {

// The animation a state change is made under; 0 ms: without animation.
struct DemoAnimation {
    int milliseconds = 0;
    QEasingCurve curve = QEasingCurve::Linear;
    static DemoAnimation none() { return {}; }
    static DemoAnimation easeInOut(double seconds) { return {int(seconds * 1000 + 0.5), QEasingCurve::InOutQuad}; }
    static DemoAnimation easeOut(double seconds) { return {int(seconds * 1000 + 0.5), QEasingCurve::OutQuad}; }
    // A spring that settles within its response time (damping below 1 overshoots a little).
    static DemoAnimation spring(double response, double damping);
};

struct DemoStep {
    enum class Kind { change, tap };
    Kind kind = Kind::change;
    // The state change; empty for a step that only waits.
    std::function<void(const DemoAnimation&)> apply;
    DemoAnimation animation;
    double waitAfter = 0;  // seconds

    static DemoStep change(std::function<void(const DemoAnimation&)> apply, DemoAnimation animation, double waitAfter) {
        return {Kind::change, std::move(apply), animation, waitAfter};
    }
    static DemoStep wait(double seconds) { return {Kind::change, {}, {}, seconds}; }
    // One tap on the stage's tapping flag: pressed at once (ease-out 0.13 s),
    // released 0.19 s later (ease-out 0.18 s) unless the script is gone.
    static DemoStep tap() { return {Kind::tap, {}, {}, 0}; }
};

// How long a tap holds the script: the press to the start of the release.
inline constexpr double demoTapSeconds = 0.19;

class DemoScript : public QObject {
public:
    // Runs `work` after `milliseconds` on the interface thread.
    using Scheduler = std::function<void(int milliseconds, std::function<void()> work)>;
    // Sets the tapping flag under the given animation.
    using TapSetter = std::function<void(bool tapping, const DemoAnimation& animation)>;

    // The default scheduler: the interface's single-shot timers.
    static Scheduler timers();
    // The scheduler new stages get (tests put in one whose time they step).
    static Scheduler defaultScheduler();
    static void setDefaultScheduler(Scheduler scheduler);

    DemoScript(QObject* owner, std::vector<DemoStep> cycle, TapSetter tap = {}, Scheduler scheduler = defaultScheduler());
    ~DemoScript() override;
    // Starts the cycle unless motion is reduced now; false when it did not start.
    bool start(bool reduceMotion);
    void stop();
    bool isRunning() const { return running_; }
    // Seconds of waiting in one cycle, taps left out.
    double cycleWaitSeconds() const;
    // How many state changes the script has made.
    int changesMade() const { return changes_; }

private:
    void runStep(size_t index);
    void next(size_t index, double seconds);

    std::vector<DemoStep> cycle_;
    TapSetter tap_;
    Scheduler scheduler_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool running_ = false;
    int changes_ = 0;
};

}  // namespace moorwick
