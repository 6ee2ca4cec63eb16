#pragma once
// Which guided flow the main window shows before its content at a start: the
// whole onboarding for someone who never finished it, the pages of the new
// release and the boundary statement for a returning user who has not seen
// them, or nothing; and what a finished flow records as seen.
#include <cstdint>
#include <optional>
#include <vector>

namespace moorwick {

class UserDefaults;

struct WelcomeStep {
    enum class Kind { whatsNew, intro, appIcon, boundaryConsensus, readiness };
    Kind kind = Kind::intro;
    int pageIndex = 0;  // only for whatsNew: the page of the current release, from 0

    static WelcomeStep whatsNew(int pageIndex) { return {Kind::whatsNew, pageIndex}; }
    static WelcomeStep intro() { return {Kind::intro, 0}; }
    static WelcomeStep appIcon() { return {Kind::appIcon, 0}; }
    static WelcomeStep boundaryConsensus() { return {Kind::boundaryConsensus, 0}; }
    static WelcomeStep readiness() { return {Kind::readiness, 0}; }
    bool operator==(const WelcomeStep&) const = default;
};

struct WelcomePresentationMode {
    enum class Kind { upgrade, fullOnboarding };
    Kind kind = Kind::fullOnboarding;
    std::vector<WelcomeStep> upgradeSteps;  // only for upgrade

    static WelcomePresentationMode upgrade(std::vector<WelcomeStep> steps) { return {Kind::upgrade, std::move(steps)}; }
    static WelcomePresentationMode fullOnboarding() { return {Kind::fullOnboarding, {}}; }
    // The steps the flow pages through: the carried ones, or the onboarding's four.
    std::vector<WelcomeStep> steps() const;
    bool operator==(const WelcomePresentationMode&) const = default;
};

namespace WelcomeLaunchPolicy {
inline constexpr const char* welcomeCompletedKey = "welcomeCompleted";
inline constexpr const char* whatsNewAcknowledgedVersionKey = "whatsNewAcknowledgedVersion";
inline constexpr const char* boundaryConsensusAcknowledgedVersionKey = "boundaryConsensusAcknowledgedVersion";
// The version of the boundary statement this build shows; any stored value above 0 counts as confirmed.
inline constexpr int64_t boundaryConsensusVersion = 1;

// Reads only; absent means the main content comes at once.
std::optional<WelcomePresentationMode> presentationMode(const UserDefaults& defaults, int64_t whatsNewVersion,
                                                        int64_t whatsNewPageCount);
void recordFullOnboardingCompleted(UserDefaults& defaults, int64_t whatsNewVersion);
void recordUpgradeCompleted(const std::vector<WelcomeStep>& steps, UserDefaults& defaults, int64_t whatsNewVersion);
}  // namespace WelcomeLaunchPolicy

}  // namespace moorwick
