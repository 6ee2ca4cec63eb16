// Which flow a start shows, from the three stored values, and what a
// finished flow records: the onboarding once, the release's pages once per
// revision, the boundary statement until it is confirmed.
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
namespace P = WelcomeLaunchPolicy;

namespace {

// Page indices count from 0. A count of 0 gives an empty list.
std::vector<WelcomeStep> pages(int count) {
    std::vector<WelcomeStep> steps;
    for (int i = 0; i < count; ++i) steps.push_back(WelcomeStep::whatsNew(i));
    return steps;
}

// Takes the steps by value, so the caller's list stays as it is. The step is appended because the
// statement is expected after the release's pages.
std::vector<WelcomeStep> plus(std::vector<WelcomeStep> steps, WelcomeStep last) {
    steps.push_back(last);
    return steps;
}

}  // namespace

TEST(WelcomeLaunchPolicy, DecidesTheFlowFromWhatWasSeen) {
    // An empty optional stands for a key that was not written, which is a different case from a
    // stored 0 or false. An empty "expected" means that the start shows no flow.
    struct Case {
        const char* what;
        std::optional<bool> completed;
        std::optional<int64_t> whatsNewSeen, boundarySeen;
        int64_t revision, pageCount;
        std::optional<WelcomePresentationMode> expected;
    };
    const auto upgrade = WelcomePresentationMode::upgrade;
    // An unfinished onboarding wins over the other values. After it, pages are due when the
    // revision is above the one seen and there are pages to show: 2 after 1 shows them, 1 after 4
    // does not. The statement is due when its stored value is missing or below 1, and it comes
    // last if both are due.
    const Case cases[] = {
        {"first start", {}, {}, {}, 1, 6, WelcomePresentationMode::fullOnboarding()},
        {"onboarding not finished, later revision", false, 5, 1, 9, 6, WelcomePresentationMode::fullOnboarding()},
        {"new release, statement confirmed", true, 0, 1, 1, 6, upgrade(pages(6))},
        {"new release, statement never confirmed", true, 0, {}, 1, 6,
         upgrade(plus(pages(6), WelcomeStep::boundaryConsensus()))},
        {"release seen, statement missing", true, 1, {}, 1, 6, upgrade({WelcomeStep::boundaryConsensus()})},
        {"release seen, statement at 0", true, 1, 0, 1, 6, upgrade({WelcomeStep::boundaryConsensus()})},
        {"release seen, statement below 0", true, 1, -3, 1, 6, upgrade({WelcomeStep::boundaryConsensus()})},
        {"everything seen", true, 1, 1, 1, 6, std::nullopt},
        {"seen a later revision", true, 4, 1, 1, 6, std::nullopt},
        {"revision 0", true, 0, 1, 0, 6, std::nullopt},
        {"no pages", true, 0, 1, 1, 0, std::nullopt},
        {"revision 2 after 1", true, 1, 1, 2, 3, upgrade(pages(3))},
    };
    for (const auto& c : cases) {
        // A new directory for each row, so no stored value carries over from the row before.
        test::TempDir dir;
        UserDefaults defaults(dir / "prefs.plist");
        // Written only if the row has a value; otherwise the key stays absent, as on a first
        // start.
        if (c.completed) defaults.set(P::welcomeCompletedKey, *c.completed);
        if (c.whatsNewSeen) defaults.set(P::whatsNewAcknowledgedVersionKey, *c.whatsNewSeen);
        if (c.boundarySeen) defaults.set(P::boundaryConsensusAcknowledgedVersionKey, *c.boundarySeen);
        EXPECT_EQ(P::presentationMode(defaults, c.revision, c.pageCount), c.expected) << c.what;
    }
}

TEST(WelcomeLaunchPolicy, AFinishedOnboardingHidesTheCurrentReleaseButNotTheNext) {
    test::TempDir dir;
    UserDefaults defaults(dir / "prefs.plist");
    // Finishing the onboarding at revision 1 also counts as having seen that release and confirmed
    // the statement. Revision 1 therefore shows nothing, while revision 2 brings its pages without
    // the statement.
    P::recordFullOnboardingCompleted(defaults, 1);
    EXPECT_EQ(defaults.boolean(P::welcomeCompletedKey), true);
    EXPECT_EQ(defaults.integer(P::boundaryConsensusAcknowledgedVersionKey), 1);
    EXPECT_EQ(defaults.integer(P::whatsNewAcknowledgedVersionKey), 1);
    EXPECT_EQ(P::presentationMode(defaults, 1, 6), std::nullopt);
    EXPECT_EQ(P::presentationMode(defaults, 2, 6), WelcomePresentationMode::upgrade(pages(6)));

    // A build without a release leaves the acknowledged revision alone.
    UserDefaults other(dir / "other.plist");
    other.set(P::whatsNewAcknowledgedVersionKey, int64_t{3});
    // Revision 0 stands for a build without a release. Recording it would lower the stored 3 and
    // bring back pages the user has already seen.
    P::recordFullOnboardingCompleted(other, 0);
    EXPECT_EQ(other.integer(P::whatsNewAcknowledgedVersionKey), 3);
}

TEST(WelcomeLaunchPolicy, AFinishedUpgradeRecordsOnlyWhatItShowed) {
    // The expected values are optional because a step that was not shown must leave its key
    // absent, not set it to 0.
    struct Case {
        const char* what;
        std::vector<WelcomeStep> steps;
        int64_t revision;
        std::optional<int64_t> whatsNew, boundary;
    };
    // The two numbers are independent: at revision 2 the pages record 2, whereas the statement
    // records its own version, 1. Pages of revision 0 record nothing.
    const Case cases[] = {
        {"pages and statement", plus(pages(2), WelcomeStep::boundaryConsensus()), 2, 2, 1},
        {"statement only", {WelcomeStep::boundaryConsensus()}, 2, std::nullopt, 1},
        {"pages of revision 0", pages(2), 0, std::nullopt, std::nullopt},
        {"nothing", {}, 2, std::nullopt, std::nullopt},
        {"steps that record nothing", {WelcomeStep::intro(), WelcomeStep::appIcon(), WelcomeStep::readiness()}, 2,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        UserDefaults defaults(dir / "prefs.plist");
        // Decides from the list of steps what to write, so a flow with the statement alone must
        // not mark the release as seen.
        P::recordUpgradeCompleted(c.steps, defaults, c.revision);
        EXPECT_EQ(defaults.integer(P::whatsNewAcknowledgedVersionKey), c.whatsNew) << c.what;
        EXPECT_EQ(defaults.integer(P::boundaryConsensusAcknowledgedVersionKey), c.boundary) << c.what;
        // An upgrade leaves the onboarding key untouched, whichever steps it had.
        EXPECT_EQ(defaults.boolean(P::welcomeCompletedKey), std::nullopt) << c.what << ": the onboarding was not shown";
    }
}
