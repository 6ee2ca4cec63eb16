// The settings page over real shared objects: its tabs are built when first
// chosen and then kept, showing it changes no setting, the background-agent
// switches each ask for one synchronization, a changed external folder reads
// the App Store state again, the notification switch asks for permission
// only when turned on, and every switch survives a new page.
#include "tests/ui/settings/SettingsFixture.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/settings/GeneralSections.hpp"
#include "ui/settings/MigrationSections.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <QScrollArea>
#include <QScrollBar>

#include <fstream>
#include <sstream>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Tab = AppStoreSettingsView::SettingsTab;

// Adds two helpers to the shared fixture: one lets queued events run, the other takes a snapshot
// of the settings file.
class SettingsPageFlowTest : public SettingsPageTest {
protected:
    // Several passes, because handling one event may queue another. This does not wait for
    // background threads; use waitUntil for those.
    void settle() {
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    }
    // Compares best as raw text: a write to any key shows up, even one the test did not think of.
    // A missing file gives an empty string.
    std::string storedSettings() {
        std::ifstream in(dir / "prefs.plist");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(SettingsPageFlowTest, TabsAreBuiltWhenFirstChosenAndKeepTheirState) {
    auto page = std::make_unique<AppStoreSettingsView>(pageServices());
    // Kept low on purpose, so that the migration page overflows and has something to scroll.
    page->resize(700, 300);
    page->show();
    settle();
    EXPECT_EQ(page->selectedTab(), Tab::general);
    // A tab that has not been built yet gives a null page, which is how the test tells the two
    // cases apart.
    EXPECT_NE(page->page(Tab::general), nullptr);
    EXPECT_EQ(page->page(Tab::migration), nullptr) << "built before it was chosen";
    EXPECT_EQ(page->page(Tab::logsAndAbout), nullptr) << "built before it was chosen";

    page->tabButton(Tab::migration)->click();
    settle();
    auto* migration = page->scrollArea(Tab::migration);
    ASSERT_NE(migration, nullptr);
    EXPECT_TRUE(migration->isVisible());
    EXPECT_FALSE(page->page(Tab::general)->isVisible()) << "only the chosen page shows";
    EXPECT_EQ(page->page(Tab::logsAndAbout), nullptr);
    // Scrolling to the end leaves a mark that a rebuilt page would not have.
    migration->verticalScrollBar()->setValue(migration->verticalScrollBar()->maximum());
    const int scrolled = migration->verticalScrollBar()->value();
    // With nothing to scroll the position would be 0 before and after, and the later comparison
    // would prove nothing.
    ASSERT_GT(scrolled, 0) << "the migration page should be taller than the window";

    page->tabButton(Tab::general)->click();
    page->tabButton(Tab::migration)->click();
    settle();
    // The same pointer means the scroll area was kept and not replaced by a new one.
    EXPECT_EQ(page->scrollArea(Tab::migration), migration) << "the page was built again";
    EXPECT_EQ(migration->verticalScrollBar()->value(), scrolled);

    // A new page (the settings tab chosen again) starts afresh on General.
    page = std::make_unique<AppStoreSettingsView>(pageServices());
    EXPECT_EQ(page->selectedTab(), Tab::general);
    EXPECT_EQ(page->page(Tab::migration), nullptr);
}

TEST_F(SettingsPageFlowTest, ShowingThePageChangesNoSetting) {
    // Stored before the snapshot, so the comparison starts from a file with a known entry in it.
    defaults->set("unrelated", std::string("x"));
    const std::string before = storedSettings();
    // Both sides of the 15.1 boundary: 15.0 shows the migration switches, while 15.1 and 26.0 do
    // not.
    for (auto version : {system_facts::OSVersion{15, 0, 0}, system_facts::OSVersion{15, 1, 0},
                         system_facts::OSVersion{26, 0, 0}}) {
        systemVersion = version;
        AppStoreSettingsView page(pageServices());
        page.show();
        // Goes through every tab, because a tab that is never chosen is never built and could not
        // write anything.
        for (Tab tab : {Tab::migration, Tab::logsAndAbout, Tab::general}) page.selectTab(tab);
        settle();
        EXPECT_EQ(storedSettings(), before) << "system " << version.major << "." << version.minor;
        // Still unset, not merely false: showing a switch must not store its default.
        EXPECT_FALSE(defaults->boolean("allowAppStoreMigration").has_value());
    }
}

TEST_F(SettingsPageFlowTest, EachAgentSwitchChangeAsksForOneSynchronization) {
    AppStoreSettingsView page(pageServices());
    page.show();
    settle();
    // A zero baseline lets the counts below be compared exactly.
    ASSERT_EQ(synchronizations, 0) << "showing the page synchronized the agents";
    auto* agents = page.backgroundAgents();
    struct Case {
        AppSwitch* control;
        const char* key;
    };
    int expected = 0;
    for (const Case& c : {Case{agents->diskMaintenance()->control(), settings_keys::diskMaintenanceEnabled},
                          Case{agents->updateGuardian()->control(), settings_keys::updateGuardianEnabled}}) {
        // Nothing is stored yet and both switches start on, so the first click turns one off and
        // the second turns it on again. Over the two switches the expected count goes 1, 2, 3, 4.
        for (bool on : {false, true}) {
            c.control->click();
            ++expected;
            EXPECT_EQ(defaults->boolean(c.key), on) << c.key;
            // Waiting until the synchronizer has no task left gives each click a run of its own,
            // with no overlap with the next one.
            EXPECT_TRUE(waitUntil([&] { return synchronizations == expected && !agentSync->hasTask(); }))
                << c.key << ": " << synchronizations << " runs, " << expected << " expected";
        }
    }
    // Switches that do not change what the agents watch ask for nothing.
    page.taskCenter()->clearOnQuitSwitch()->control()->click();
    // Lets queued calls run before the count is compared, so an unwanted request has a chance to
    // show.
    settle();
    // The fallback is true, so a value that was never stored fails the check as well.
    EXPECT_FALSE(defaults->boolean(settings_keys::clearCompletedTasksOnExit).value_or(true));
    EXPECT_EQ(synchronizations, expected);
}

TEST_F(SettingsPageFlowTest, AChosenExternalFolderReadsTheAppStoreStateAgain) {
    AppStoreSettingsView page(pageServices());
    page.show();
    settle();
    // The page has already settled, so a later rise comes from the folder change and not from the
    // page appearing.
    const int afterAppearance = appStoreReads;
    EXPECT_GE(afterAppearance, 0);
    EXPECT_EQ(appStore->state().kind, AppStoreExternalInstallSettings::State::Case::notSelected);
    const std::string external = dir / "Volumes/外置";
    // The folder is really created, since the state is worked out from a path on disk.
    std::filesystem::create_directories(external);
    defaults->set(settings_keys::externalDrivePath, external);
    // The value went straight into the defaults, past the page's store, so the store has to be
    // told which key changed.
    page.store().announce(settings_keys::externalDrivePath);
    settle();
    EXPECT_GT(appStoreReads, afterAppearance);
    EXPECT_NE(appStore->state().kind, AppStoreExternalInstallSettings::State::Case::notSelected);
    EXPECT_EQ(appStore->destinationPath().has_value(), true);
}

TEST_F(SettingsPageFlowTest, TheNotificationSwitchAsksForPermissionOnlyWhenTurnedOn) {
    // Stored as off beforehand, so that the first click is the one that turns it on.
    defaults->set(settings_keys::migrationNotificationsEnabled, false);
    AppStoreSettingsView page(pageServices());
    page.show();
    settle();
    auto* control = page.taskCenter()->notificationsSwitch()->control();
    ASSERT_FALSE(control->isChecked());
    control->click();
    EXPECT_TRUE(waitUntil([&] { return deliverer->requests == 1; }));
    control->click();
    settle();
    EXPECT_FALSE(defaults->boolean(settings_keys::migrationNotificationsEnabled).value_or(true));
    control->click();
    // Already decided: turning it on again asks nothing.
    for (int i = 0; i < 20; ++i) settle();
    // Some 200 event passes after the switch went on a second time, the count is still the 1 from
    // the first.
    EXPECT_EQ(deliverer->requests, 1);
}

TEST_F(SettingsPageFlowTest, SwitchesSurviveANewPage) {
    // Below 15.1, where the migration page offers its switches.
    systemVersion = {15, 0, 0};
    {
        AppStoreSettingsView page(pageServices());
        page.show();
        page.selectTab(Tab::migration);
        settle();
        auto* migration = page.migrationSection();
        ASSERT_NE(migration->appStoreSwitch(), nullptr) << "systems before 15.1 show the switches";
        EXPECT_FALSE(migration->showsBanner());
        migration->appStoreSwitch()->control()->click();
        EXPECT_TRUE(migration->showsBanner()) << "moved App Store applications cannot update themselves";
        migration->iosSwitch()->control()->click();
        // This switch starts on, so the click turns it off, while the two above go from off to on.
        // Both directions are therefore stored.
        page.taskCenter()->clearOnQuitSwitch()->control()->click();
    }
    // A second reader over the same file, made after the page is gone, so the values can only come
    // from what was written to disk.
    UserDefaults reread(dir / "prefs.plist");
    EXPECT_EQ(reread.boolean(settings_keys::allowAppStoreMigration), true);
    EXPECT_EQ(reread.boolean(settings_keys::allowIOSAppMigration), true);
    EXPECT_EQ(reread.boolean(settings_keys::clearCompletedTasksOnExit), false);
    AppStoreSettingsView page(pageServices());
    // The section exists only once its tab has been built, so the tab is chosen before the switch
    // is looked up.
    page.selectTab(Tab::migration);
    EXPECT_TRUE(page.migrationSection()->appStoreSwitch()->control()->isChecked());
    EXPECT_TRUE(page.migrationSection()->showsBanner());
    EXPECT_FALSE(page.taskCenter()->clearOnQuitSwitch()->control()->isChecked());

    // The stored choices stay as they are; only the reported system version differs for the next
    // page.
    systemVersion = {15, 1, 0};
    AppStoreSettingsView newer(pageServices());
    newer.selectTab(Tab::migration);
    EXPECT_EQ(newer.migrationSection()->appStoreSwitch(), nullptr) << "from 15.1 on no switch is shown";
    // The section itself remains without its switches, so code that uses it must expect a null
    // switch.
    EXPECT_NE(newer.migrationSection()->appStoreSection(), nullptr);
}

TEST_F(SettingsPageFlowTest, HoverFollowsThePointerAndTheDotShowsFromOtherTabs) {
    AppStoreSettingsView page(pageServices());
    // The pointer enters the second button before it leaves the first. Leaving clears the hover
    // only when that tab is still the hovered one, so the late leave of General changes nothing.
    page.pointerEntered(Tab::general);
    page.pointerEntered(Tab::migration);
    page.pointerLeft(Tab::general);
    EXPECT_EQ(page.hoveredTab(), Tab::migration) << "entering the next button first is not undone";
    page.pointerLeft(Tab::migration);
    EXPECT_EQ(page.hoveredTab(), std::nullopt);

    LaunchReadinessChecker::Item missing;
    missing.id = LaunchReadinessChecker::fullDiskAccessID;
    missing.level = LaunchReadinessChecker::Item::Level::failed;
    // Goes through the object the page was lent, so the page learns of the failed item without
    // running a check itself.
    permissionReadiness.update({missing});
    settle();
    EXPECT_FALSE(page.tabButton(Tab::general)->dot()->showsDot()) << "shown on its own tab";
    // The failed item has not changed; choosing another tab is enough to bring out the dot on
    // General.
    page.selectTab(Tab::logsAndAbout);
    EXPECT_TRUE(page.tabButton(Tab::general)->dot()->showsDot());
}

}  // namespace

// The page shown while the appearance switches takes the new one: its canvas,
// and the cards on it, which take their appearance from the canvas.
TEST_F(SettingsPageFlowTest, ThePageFollowsAnAppearanceSwitchWhileItIsShown) {
    AppStoreSettingsView page(pageServices());
    page.resize(700, 400);
    page.show();
    settle();
    // Dark comes first, so the switch to light starts from a page already drawn dark.
    for (const Appearance appearance : {Appearance::dark, Appearance::light}) {
        AppAppearance::apply(uiApplication(), appearance);
        settle();
        // The canvas colour is compared after being resolved for the same appearance, so the test
        // holds whatever the two colours are.
        EXPECT_EQ(page.palette().color(QPalette::Window), AppSettingsStyle::canvasBackground().resolve(appearance))
            << (appearance == Appearance::dark ? "in dark" : "in light");
        EXPECT_EQ(appearanceOf(page.readinessSection()), appearance) << "a card on the page";
        // Looked up through the localization, so the label is found by the text the page shows in
        // the language in use.
        const QString note = QString::fromStdString(localized("仅在应用运行时生效；退出后，访达中仍显示默认图标。"));
        // The note's colour is checked in its style sheet and waited for, since the label may be
        // restyled after the palette has changed.
        const QColor expected = SystemColors::secondaryLabel().resolve(appearance);
        for (const QLabel* label : page.findChildren<QLabel*>())
            if (label->text() == note)
                EXPECT_TRUE(waitUntil([&] { return label->styleSheet().contains(cssColor(expected)); }))
                    << "the icons' note is styled " << label->styleSheet().toStdString();
    }
}
