/*
 * Decides from three stored settings which guided flow a start shows, and writes those settings
 * when a flow ends. presentationMode() only reads; the two record functions set the values that
 * make its next answer empty or shorter. Both sides use the same keys, so a change to a condition
 * here needs the matching change in what is recorded.
 */
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"

#include "platform/defaults/UserDefaults.hpp"

#include <algorithm>

namespace moorwick {

std::vector<WelcomeStep> WelcomePresentationMode::steps() const {
    if (kind == Kind::upgrade) return upgradeSteps;
    // The order is the paging order: the statement is the third page and readiness the last.
    return {WelcomeStep::intro(), WelcomeStep::appIcon(), WelcomeStep::boundaryConsensus(), WelcomeStep::readiness()};
}

namespace WelcomeLaunchPolicy {

namespace {
// The platform's ordinary getters: an absent value reads as false or 0.
bool boolean(const UserDefaults& defaults, const char* key) { return defaults.boolean(key).value_or(false); }
int64_t integer(const UserDefaults& defaults, const char* key) { return defaults.integer(key).value_or(0); }
}  // namespace

std::optional<WelcomePresentationMode> presentationMode(const UserDefaults& defaults, int64_t whatsNewVersion,
                                                        int64_t whatsNewPageCount) {
    // Unfinished onboarding outranks the rest: the two version numbers are not looked at.
    if (!boolean(defaults, welcomeCompletedKey)) return WelcomePresentationMode::fullOnboarding();
    std::vector<WelcomeStep> steps;
    // With 2 acknowledged, a release numbered 3 and four pages, the steps are pages 0 to 3. A
    // version or page count below 1 adds none.
    if (whatsNewVersion >= 1 && whatsNewPageCount >= 1 &&
        integer(defaults, whatsNewAcknowledgedVersionKey) < whatsNewVersion)
        for (int64_t page = 0; page < whatsNewPageCount; ++page) steps.push_back(WelcomeStep::whatsNew(int(page)));
    if (integer(defaults, boundaryConsensusAcknowledgedVersionKey) > 0) {
        if (steps.empty()) return std::nullopt;
        return WelcomePresentationMode::upgrade(std::move(steps));
    }
    // The statement follows the release's pages, and stands alone when there are none, so an
    // upgrade flow has at least one step.
    steps.push_back(WelcomeStep::boundaryConsensus());
    return WelcomePresentationMode::upgrade(std::move(steps));
}

void recordFullOnboardingCompleted(UserDefaults& defaults, int64_t whatsNewVersion) {
    defaults.set(welcomeCompletedKey, true);
    defaults.set(boundaryConsensusAcknowledgedVersionKey, boundaryConsensusVersion);
    // A new user does not see the current release's pages after the onboarding.
    if (whatsNewVersion > 0) defaults.set(whatsNewAcknowledgedVersionKey, whatsNewVersion);
}

void recordUpgradeCompleted(const std::vector<WelcomeStep>& steps, UserDefaults& defaults, int64_t whatsNewVersion) {
    auto has = [&](WelcomeStep::Kind kind) {
        return std::any_of(steps.begin(), steps.end(), [kind](const WelcomeStep& s) { return s.kind == kind; });
    };
    // Only what the steps contained is recorded: a flow of the statement alone leaves the
    // acknowledged release as it was.
    if (has(WelcomeStep::Kind::whatsNew) && whatsNewVersion > 0)
        defaults.set(whatsNewAcknowledgedVersionKey, whatsNewVersion);
    if (has(WelcomeStep::Kind::boundaryConsensus))
        defaults.set(boundaryConsensusAcknowledgedVersionKey, boundaryConsensusVersion);
}

}  // namespace WelcomeLaunchPolicy
}  // namespace moorwick
