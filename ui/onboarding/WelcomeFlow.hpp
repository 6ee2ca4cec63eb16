#pragma once
// The state of the guided flow, without widgets: which step is shown, what
// the action bar offers on it (the indicator or the note, the back button,
// the primary button's title and whether it may be pressed, the
// confirmation box), and the finish that records what was seen, logs it
// and hands the window back.
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"

#include <functional>
#include <string>

namespace moorwick {

class UserDefaults;

class WelcomeFlow {
public:
    WelcomeFlow(WelcomePresentationMode mode, UserDefaults& defaults, int64_t whatsNewRevision,
                std::function<void()> onComplete);

    const WelcomePresentationMode& mode() const { return mode_; }
    const std::vector<WelcomeStep>& steps() const { return steps_; }
    int step() const { return step_; }
    // The step at the index; the welcome page for an index outside the list.
    WelcomeStep currentStep() const;
    bool isLastStep() const { return step_ + 1 == int(steps_.size()); }

    bool boundaryAcknowledged() const { return acknowledged_; }
    void setBoundaryAcknowledged(bool acknowledged) { acknowledged_ = acknowledged; }
    bool showsConfirmation() const { return currentStep().kind == WelcomeStep::Kind::boundaryConsensus; }
    // A flow of one step shows the note instead of the indicator.
    bool showsPageIndicator() const { return steps_.size() >= 2; }
    bool showsBackButton() const { return steps_.size() >= 2 && step_ >= 1; }
    bool canAdvance() const { return !showsConfirmation() || acknowledged_; }
    // The source text of the primary button.
    const char* primaryButtonTitle() const;
    // "2 / 4" in the interface language.
    std::string indicatorAccessibilityLabel() const;

    // On, or finished on the last step; nothing while the statement is not confirmed.
    void advance();
    void goBack();
    // Records, logs and calls the completion; once.
    void finish();
    bool isFinished() const { return finished_; }
    // The log line of a finished flow.
    static const char* completionLogMessage(const WelcomePresentationMode& mode);

private:
    WelcomePresentationMode mode_;
    std::vector<WelcomeStep> steps_;
    UserDefaults& defaults_;
    int64_t revision_;
    std::function<void()> onComplete_;
    int step_ = 0;
    bool acknowledged_ = false;
    bool finished_ = false;
};

}  // namespace moorwick
