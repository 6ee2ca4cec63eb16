// The rules of the main window's navigation without widgets: which page is
// selected, which pages exist, when the operation banner shows and where its
// button leads, and the appearance switch.
#include "ui/main-window/MainNavigation.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

// Drives MainNavigation directly, with no window or event loop. busyChanged(true) notes the page
// and sub-tab selected at that moment as the operation's origin, later selections move away from
// it, and the queries and showOperationPage() are checked against that note. The order of calls
// therefore matters: a page selected after the busy period starts is not the origin. Each test
// builds its own objects, so no selection carries over.
TEST(MainNavigationTest, TheBannerShowsOnlyWhileABlockingOperationRunsElsewhere) {
    struct Case {
        const char* name;
        MainTab startedOn;
        std::optional<DataDirsTab> startedOnData;
        MainTab lookingAt;
        DataDirsTab lookingAtData;
        bool blocks;
        bool shows;
    };
    const Case cases[] = {
        {"same page", MainTab::apps, std::nullopt, MainTab::apps, DataDirsTab::appDirs, true, false},
        {"another page", MainTab::apps, std::nullopt, MainTab::customDirs, DataDirsTab::appDirs, true, true},
        {"not blocking", MainTab::apps, std::nullopt, MainTab::customDirs, DataDirsTab::appDirs, false, false},
        {"other data sub-tab", MainTab::dataDirs, DataDirsTab::toolDirs, MainTab::dataDirs, DataDirsTab::appDirs, true, true},
        {"same data sub-tab", MainTab::dataDirs, DataDirsTab::toolDirs, MainTab::dataDirs, DataDirsTab::toolDirs, true, false},
    };
    for (const auto& c : cases) {
        MainNavigation n;
        n.mainTab = c.startedOn;
        if (c.startedOnData) n.selectedDataDirsTab = *c.startedOnData;
        // Has to stand between the two pairs of assignments. In "other data sub-tab" it notes
        // toolDirs, then appDirs is looked at: the main tab is dataDirs both times, and the
        // sub-tab alone makes the banner show.
        n.busyChanged(true);
        n.mainTab = c.lookingAt;
        n.selectedDataDirsTab = c.lookingAtData;
        EXPECT_EQ(n.showsOperationBanner(c.blocks), c.shows) << c.name;
    }

    // The end of the busy period forgets where it began.
    MainNavigation n;
    n.busyChanged(true);
    n.select(MainTab::customDirs);
    n.busyChanged(false);
    // Passing true while customDirs is selected and the work began on apps leaves the forgotten
    // origin as the only reason for no banner.
    EXPECT_FALSE(n.showsOperationBanner(true));
    EXPECT_FALSE(n.operationTab.has_value());
}

TEST(MainNavigationTest, TheBannerButtonReturnsToThePageAndSubTabOfTheOperation) {
    MainNavigation n;
    n.selectDataDirs(DataDirsTab::toolDirs);
    n.busyChanged(true);
    // Stays on the same main tab, so the return must restore the sub-tab too.
    n.selectDataDirs(DataDirsTab::appDirs);
    n.showOperationPage();
    EXPECT_EQ(n.mainTab, MainTab::dataDirs);
    EXPECT_EQ(n.selectedDataDirsTab, DataDirsTab::toolDirs);

    MainNavigation apps;
    // Nothing was selected before this, so the origin is the page a new object starts on, apps.
    apps.busyChanged(true);
    apps.select(MainTab::customDirs);
    apps.showOperationPage();
    EXPECT_EQ(apps.mainTab, MainTab::apps);
}

TEST(MainNavigationTest, OpenedListPagesStayWhileTasksAndSettingsAreMadeAnew) {
    MainNavigation n;
    EXPECT_TRUE(n.pageIsPresent(MainTab::apps));
    EXPECT_FALSE(n.pageIsPresent(MainTab::dataDirs)) << "not before it was first shown";
    n.select(MainTab::dataDirs);
    // Leaves the data page, so its presence below comes from having been opened, not from being
    // selected.
    n.select(MainTab::settings);
    EXPECT_TRUE(n.pageIsPresent(MainTab::dataDirs));
    EXPECT_TRUE(n.pageIsPresent(MainTab::settings));
    EXPECT_FALSE(n.pageIsPresent(MainTab::customDirs));
    EXPECT_FALSE(n.showsToolbar()) << "no toolbar on the settings";
    n.select(MainTab::apps);
    EXPECT_FALSE(n.pageIsPresent(MainTab::settings));
    EXPECT_TRUE(n.pageIsPresent(MainTab::dataDirs));
    EXPECT_TRUE(n.showsToolbar());
}

TEST(MainNavigationTest, TheDataTabsShareOnePageAndDifferBySubTab) {
    const auto& tabs = primaryNavigationTabs();
    // Stops the test on a wrong count, because the fixed indexes below would read past a shorter
    // list.
    ASSERT_EQ(tabs.size(), 4u);
    MainNavigation n;
    tabs[1].press(n);  // application data
    tabs[2].press(n);  // tool folders
    EXPECT_EQ(n.mainTab, MainTab::dataDirs);
    EXPECT_FALSE(tabs[1].isSelected(n));
    EXPECT_TRUE(tabs[2].isSelected(n));
    EXPECT_FALSE(tabs[0].isSelected(n));
}

TEST(MainNavigationTest, TheAppearanceSwitchCyclesAndReadsUnknownValuesAsLight) {
    EXPECT_EQ(appearance_switch::next("dark"), "system");
    std::string value = "system";
    // Starting from system, the third step must arrive at system again.
    for (int i = 0; i < 3; ++i) value = appearance_switch::next(value);
    EXPECT_EQ(value, "system");
    EXPECT_EQ(appearance_switch::next("written by another version"), "system");
    EXPECT_EQ(appearance_switch::symbol("written by another version"), "sun.max");
    // The title for an unknown value says "follow the system", in line with what next gives for
    // the same text.
    EXPECT_EQ(appearance_switch::title("written by another version"), "跟随系统");
}
