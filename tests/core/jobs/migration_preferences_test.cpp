/*
 * Checks how migration preferences are written to and read back from a defaults file, and the raw
 * form they take there. Each test has its own temporary folder, so no stored value reaches another
 * test.
 */
#include "core/jobs/MigrationPreferences.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

TEST(MigrationPreferences, PartialWeChatFlagsByStandardizedPath) {
    test::TempDir dir;
    UserDefaults defaults(dir / "prefs.plist");
    EXPECT_FALSE(MigrationPreferences::isPartialWeChatMigrationEnabled("/Applications/WeChat.app", defaults));
    // Dropping "." and resolving "Other/.." leaves "/Applications/WeChat.app", the key that the
    // reads and the later write use.
    MigrationPreferences::setPartialWeChatMigrationEnabled(true, "/Applications/./Other/../WeChat.app", defaults);
    EXPECT_TRUE(MigrationPreferences::isPartialWeChatMigrationEnabled("/Applications/WeChat.app", defaults));
    MigrationPreferences::setPartialWeChatMigrationEnabled(false, "/Applications/WeChat.app", defaults);
    auto stored = defaults.object("partialWeChatMigrationApps");
    ASSERT_TRUE(stored && stored->isDictionary());
    EXPECT_EQ(stored->dictionaryValue()->at("/Applications/WeChat.app").boolValue(), false) << "false is stored, not removed";
}

TEST(MigrationPreferences, NonBooleanDictionaryReadsAsEmpty) {
    test::TempDir dir;
    UserDefaults defaults(dir / "prefs.plist");
    // One value that is not a boolean spoils the whole dictionary: "/A.app" reads as off although
    // it is stored as true. The next write starts from empty, so one entry is left and not three.
    plist::Dictionary bad{{"/A.app", plist::Value(true)}, {"/B.app", plist::Value("yes")}};
    defaults.set("partialWeChatMigrationApps", plist::Value(bad));
    EXPECT_FALSE(MigrationPreferences::isPartialWeChatMigrationEnabled("/A.app", defaults));
    MigrationPreferences::setPartialWeChatMigrationEnabled(true, "/C.app", defaults);
    EXPECT_EQ(defaults.object("partialWeChatMigrationApps")->dictionaryValue()->size(), 1u);
}

TEST(MigrationPreferences, DismissedRepairAppsStoredSorted) {
    test::TempDir dir;
    UserDefaults defaults(dir / "prefs.plist");
    MigrationPreferences::setDismissedSignatureRepairApps({"/b.app", "/a.app"}, defaults);
    // Read through the raw key to see the order in the array, which the set compared below could
    // not show.
    auto stored = defaults.object("signatureRepairDismissedApps");
    ASSERT_TRUE(stored && stored->isArray());
    EXPECT_EQ(*stored->arrayValue()->at(0).stringValue(), "/a.app");
    EXPECT_EQ(MigrationPreferences::dismissedSignatureRepairApps(defaults), (std::set<std::string>{"/a.app", "/b.app"}));
}
