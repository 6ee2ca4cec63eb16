/*
 * Moves an index through a list of steps fixed at construction and ends the flow once. The primary
 * button's path is advance(), which goes one step on or, on the last, calls finish(). That writes
 * to the settings what this kind of flow showed, logs a line chosen from the steps and then calls
 * the completion.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/onboarding/WelcomeFlow.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"

#include <algorithm>

namespace moorwick {

// steps_ is built from mode_, not from the moved parameter, so mode_ must stay declared before it.
// The settings are held by reference and must outlive the flow.
WelcomeFlow::WelcomeFlow(WelcomePresentationMode mode, UserDefaults& defaults, int64_t whatsNewRevision,
                         std::function<void()> onComplete)
    : mode_(std::move(mode)), steps_(mode_.steps()), defaults_(defaults), revision_(whatsNewRevision),
      onComplete_(std::move(onComplete)) {}

WelcomeStep WelcomeFlow::currentStep() const {
    if (step_ >= 0 && step_ < int(steps_.size())) return steps_[size_t(step_)];
    return WelcomeStep::intro();
}

const char* WelcomeFlow::primaryButtonTitle() const {
    if (!isLastStep()) return textKey("继续");
    // Tested before the step's kind, so the onboarding's title does not depend on which step is
    // last.
    if (mode_.kind == WelcomePresentationMode::Kind::fullOnboarding) return textKey("开始使用");
    if (currentStep().kind == WelcomeStep::Kind::boundaryConsensus) return textKey("确认并进入 Moorwick");
    return textKey("进入 Moorwick");
}

std::string WelcomeFlow::indicatorAccessibilityLabel() const {
    return localizedFormat("%lld / %lld", {std::to_string(step_ + 1), std::to_string(steps_.size())});
}

void WelcomeFlow::advance() {
    if (!canAdvance() || finished_) return;
    // The cast to int matters for an empty list: 0 >= -1 finishes, where an unsigned size would
    // wrap.
    if (step_ >= int(steps_.size()) - 1) {
        finish();
        return;
    }
    ++step_;
}

void WelcomeFlow::goBack() {
    // The confirmation is kept when going back, so acknowledged_ still lets the flow pass the
    // statement again.
    if (step_ > 0) --step_;
}

const char* WelcomeFlow::completionLogMessage(const WelcomePresentationMode& mode) {
    if (mode.kind == WelcomePresentationMode::Kind::fullOnboarding) return "已完成欢迎引导与边界共识确认";
    const auto& steps = mode.upgradeSteps;
    auto has = [&](WelcomeStep::Kind kind) {
        return std::any_of(steps.begin(), steps.end(), [kind](const WelcomeStep& s) { return s.kind == kind; });
    };
    if (!has(WelcomeStep::Kind::whatsNew)) return "升级老用户已确认边界与共识";
    if (has(WelcomeStep::Kind::boundaryConsensus)) return "升级老用户已完成新版本说明与边界共识确认";
    return "升级老用户已确认新版本说明";
}

void WelcomeFlow::finish() {
    if (finished_) return;
    // Set before the calls below, so a completion that calls finish() again does not record or log
    // twice.
    finished_ = true;
    if (mode_.kind == WelcomePresentationMode::Kind::upgrade)
        WelcomeLaunchPolicy::recordUpgradeCompleted(mode_.upgradeSteps, defaults_, revision_);
    else
        WelcomeLaunchPolicy::recordFullOnboardingCompleted(defaults_, revision_);
    AppLogger::shared().log(LogText::own(completionLogMessage(mode_)), LogLevel::info);
    if (onComplete_) onComplete_();
}

}  // namespace moorwick
