/*
 * Checks how the App Store's preferred-volume setting is read, and how that value is combined with
 * the volume of a chosen folder to give a state and a guidance prompt. The preference tests work
 * on the com.apple.appstored domain itself and clear what they stored at the end. The settings
 * test uses a probe whose two callables return local variables, so it changes those and calls
 * refresh before looking at the new state.
 */
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace moorwick;
using Pref = AppStoreExternalInstallPreference;
using C = AppStoreExternalInstallSettings::State::Case;

namespace {

const std::string uuidA = "11111111-2222-3333-4444-555555555555";
const std::string uuidB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// The rows fall into three outcomes: no value or an empty dictionary means disabled, a value that
// cannot be understood gives the default Pref, and a valid volume UUID means enabled. One entry of
// the wrong type spoils the whole dictionary, and a missing name is replaced by the UUID.
TEST(AppStorePreference, ReadsThePreferredVolume) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::optional<plist::Value> value;
        Pref expected;
    } cases[] = {
        {"absent", std::nullopt, {Pref::Case::disabled}},
        {"empty", plist::Dictionary{}, {Pref::Case::disabled}},
        {"another type", plist::Value("Ext"), {}},
        {"not a UUID", plist::Dictionary{{"volumeID", "nope"}, {"name", "Ext"}}, {}},
        {"a number inside", plist::Dictionary{{"volumeID", uuidA}, {"size", int64_t{3}}}, {}},
        {"named", plist::Dictionary{{"volumeID", uuidA}, {"name", "Ext"}}, {Pref::Case::enabled, uuidA, "Ext"}},
        {"unnamed", plist::Dictionary{{"volumeID", uuidA}}, {Pref::Case::enabled, uuidA, uuidA}},
    };
    ApplicationPreferences store("com.apple.appstored");
    for (const auto& c : cases) {
        // An empty optional clears the key, so the first row really tests an absent value. The
        // same call after the loop leaves the domain without a value for later tests.
        store.setValue(Pref::key, c.value);
        EXPECT_EQ(Pref::read(), c.expected) << c.what;
    }
    store.setValue(Pref::key, std::nullopt);
}

TEST(AppStorePreference, AnUnreadablePreferenceIsUnknownAndLeftAsItIsOutOfTheLog) {
    ApplicationPreferences store("com.apple.appstored");
    const std::string file = store.userDomainPath();
    // Pending log lines are drained first, otherwise a line still in the queue would be missed by
    // the size comparison. A log file that does not exist counts as size 0.
    auto logSize = [] {
        AppLogger::shared().drain();
        std::error_code error;
        const auto size = std::filesystem::file_size(AppLogger::shared().logFilePath(), error);
        return error ? uintmax_t{0} : size;
    };
    // Starts like a binary property list but has no valid body, so parsing must fail after the
    // header.
    const std::string torn = "bplist00 torn in the middle";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> unchanged;
    } cases[] = {
        {"a folder in its place", [&] { std::filesystem::create_directories(file); },
         [&] { EXPECT_TRUE(std::filesystem::is_directory(file)); }},
        {"a torn file", [&] { test::writeFile(file, torn); },
         [&] {
             EXPECT_EQ(test::readFile(file), torn) << "the App Store's file is never set aside or rewritten";
             EXPECT_FALSE(std::filesystem::exists(file + UserDefaults::damagedSuffix));
         }},
    };
    for (const auto& c : cases) {
        // The first row leaves a directory at this path, which has to go before the next row can
        // write a file there.
        std::filesystem::remove_all(file);
        c.make();
        const auto before = logSize();
        EXPECT_EQ(Pref::read(), Pref{}) << c.what << ": unknown";
        EXPECT_EQ(Pref::read(), Pref{}) << c.what;
        EXPECT_EQ(logSize(), before) << c.what << ": read on every refresh, nothing is logged";
        c.unchanged();
    }
    std::filesystem::remove_all(file);
    // With nothing at the path the answer is disabled rather than unknown: absence is a definite
    // answer, an unreadable file is not.
    EXPECT_EQ(Pref::read(), Pref{Pref::Case::disabled});
}

TEST(AppStoreSettings, StatesGuidanceAndDismissal) {
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    Pref preference{Pref::Case::enabled, uuidA, "Big Disk"};
    std::optional<std::string> volume = uuidA;
    std::string asked;
    // Both callables capture by reference, so later assignments to preference and volume reach the
    // settings object, and asked records the path it looked up.
    AppStoreExternalInstallSettings::Probe probe{[&] { return preference; },
                                                 [&](const std::string& path) {
                                                     asked = path;
                                                     return volume;
                                                 }};
    AppStoreExternalInstallSettings settings(defaults, probe, true);
    EXPECT_EQ(settings.state().kind, C::notSelected);

    settings.refresh(std::string("/Volumes/Ext/Library/Apps"));
    // The path is cut back to the volume root before Applications is added, so
    // /Volumes/Ext/Library/Apps and /Volumes/Ext lead to the same destination.
    EXPECT_EQ(settings.destinationPath(), "/Volumes/Ext/Applications");
    EXPECT_EQ(asked, "/Volumes/Ext") << "the volume root decides, not the folder";
    EXPECT_EQ(settings.state().kind, C::ready);
    EXPECT_FALSE(settings.shouldPresentGuidance());

    // Guidance is due only when the preference is known to be wrong for the chosen volume, as with
    // uuidA preferred and uuidB chosen, or disabled. An unknown preference or a volume without a
    // UUID proves neither, so the user is not asked.
    struct Case {
        Pref preference;
        std::optional<std::string> volume;
        C state;
        bool guidance;
    } cases[] = {
        {{Pref::Case::enabled, uuidA, "Big Disk"}, uuidB, C::differentVolume, true},
        {{Pref::Case::disabled}, uuidA, C::notConfigured, true},
        {{Pref::Case::unknown}, uuidA, C::unknown, false},
        {{Pref::Case::enabled, uuidA, "Big Disk"}, std::nullopt, C::unavailable, false},
    };
    for (const auto& c : cases) {
        preference = c.preference;
        volume = c.volume;
        settings.refresh(std::string("/Volumes/Ext"));
        EXPECT_EQ(settings.state().kind, c.state);
        EXPECT_EQ(settings.shouldPresentGuidance(), c.guidance);
    }

    preference = {Pref::Case::enabled, uuidA, "Big Disk"};
    volume = uuidB;
    settings.refresh(std::string("/Volumes/Ext"));
    auto request = settings.makeGuidanceRequest([] {}, [] {});
    ASSERT_TRUE(request.detail);
    // The detail names both sides of the mismatch: the preferred volume by its stored name and the
    // chosen one by the last part of its path.
    EXPECT_NE(request.detail->find("“Big Disk”"), std::string::npos);
    EXPECT_NE(request.detail->find("“Ext”"), std::string::npos);
    ASSERT_EQ(request.actions.size(), 2u);
    EXPECT_EQ(request.actions[1].style, WarningActionStyle::preferred);
    // Cancelling alone silences the guidance. There is no refresh in between, and the mismatch
    // itself still exists.
    request.onCancel();
    EXPECT_FALSE(settings.shouldPresentGuidance()) << "dismissed for good";

    settings.refresh(std::nullopt);
    EXPECT_EQ(settings.state().kind, C::notSelected);
    EXPECT_FALSE(settings.destinationPath());
    EXPECT_NE(settings.makeGuidanceRequest({}, {}).intro->find("“”"), std::string::npos) << "an empty volume name";

    // The last argument is false here, and that outranks whatever the probe returns. The
    // destination path is worked out all the same.
    AppStoreExternalInstallSettings old(defaults, probe, false);
    old.refresh(std::string("/Volumes/Ext"));
    EXPECT_EQ(old.state().kind, C::unsupported);
    EXPECT_EQ(old.destinationPath(), "/Volumes/Ext/Applications");
}

}  // namespace
