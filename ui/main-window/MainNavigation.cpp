/*
 * Holds the rules for moving between pages and for remembering where an operation began. Page
 * changes made by the methods go through select(), which also marks the pages that stay alive.
 * busyChanged() records the origin that the banner test and the way back rely on.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/MainNavigation.hpp"

namespace moorwick {

// The flags are only ever raised by these methods, so a page once opened stays present after the
// user leaves it.
void MainNavigation::select(MainTab tab) {
    mainTab = tab;
    if (tab == MainTab::dataDirs) hasOpenedDataDirs = true;
    if (tab == MainTab::customDirs) hasOpenedCustomDirs = true;
}

void MainNavigation::selectDataDirs(DataDirsTab tab) {
    selectedDataDirsTab = tab;
    select(MainTab::dataDirs);
}

// A second start without an end overwrites the origin with the page shown at that moment.
void MainNavigation::busyChanged(bool busy) {
    if (busy) {
        operationTab = mainTab;
        operationDataTab = mainTab == MainTab::dataDirs ? std::optional(selectedDataDirsTab) : std::nullopt;
    } else {
        operationTab.reset();
        operationDataTab.reset();
    }
}

// Started in the application sub-tab and viewed from the tool sub-tab, the page is the same but
// the sub-tabs differ, so the banner shows. Started on the apps page and viewed there, it does
// not.
bool MainNavigation::showsOperationBanner(bool blocksInteraction) const {
    if (!blocksInteraction || !operationTab) return false;
    if (*operationTab != mainTab) return true;
    return mainTab == MainTab::dataDirs && operationDataTab != selectedDataDirsTab;
}

// The sub-tab is restored before the page. With no origin recorded, nothing changes.
void MainNavigation::showOperationPage() {
    if (operationDataTab) selectedDataDirsTab = *operationDataTab;
    if (operationTab) select(*operationTab);
}

bool MainNavigation::showsToolbar() const {
    return mainTab == MainTab::apps || mainTab == MainTab::dataDirs || mainTab == MainTab::customDirs;
}

bool MainNavigation::pageIsPresent(MainTab tab) const {
    switch (tab) {
        case MainTab::apps: return true;
        // The comparison with mainTab also covers a page that was set directly, without select()
        // raising its flag.
        case MainTab::dataDirs: return mainTab == tab || hasOpenedDataDirs;
        case MainTab::customDirs: return mainTab == tab || hasOpenedCustomDirs;
        case MainTab::tasks:
        case MainTab::settings: return mainTab == tab;
    }
    return false;
}

// Two entries share the data page, so the sub-tab tells them apart. An entry without one matches
// on the page alone.
bool NavigationTab::isSelected(const MainNavigation& navigation) const {
    if (navigation.mainTab != tab) return false;
    return !dataTab || navigation.selectedDataDirsTab == *dataTab;
}

void NavigationTab::press(MainNavigation& navigation) const {
    if (dataTab) navigation.selectDataDirs(*dataTab);
    else navigation.select(tab);
}

// Order matters: the sidebar creates its buttons from this list and reports a press by position.
const std::vector<NavigationTab>& primaryNavigationTabs() {
    static const std::vector<NavigationTab> tabs{
        {textKey("应用迁移"), "cube", MainTab::apps, std::nullopt},
        {textKey("应用数据"), "cylinder", MainTab::dataDirs, DataDirsTab::appDirs},
        {textKey("工具目录"), "wrench.and.screwdriver", MainTab::dataDirs, DataDirsTab::toolDirs},
        {textKey("目录迁移"), "folder.badge.gearshape", MainTab::customDirs, std::nullopt},
    };
    return tabs;
}

namespace appearance_switch {

// Automatic, then light, then dark, then automatic again. On a light desktop
// the first press changes nothing on screen but the switch's own symbol (the
// half-filled circle becomes the sun): the order is the one the switch has
// always had, so a user's habit of pressing it twice for dark keeps working.
std::string next(const std::string& stored) {
    if (stored == "system") return "light";
    if (stored == "light") return "dark";
    return "system";
}

std::string symbol(const std::string& stored) {
    if (stored == "system") return "circle.lefthalf.filled";
    if (stored == "dark") return "moon";
    return "sun.max";
}

std::string title(const std::string& stored) {
    if (stored == "light") return textKey("浅色");
    if (stored == "dark") return textKey("深色");
    return textKey("跟随系统");
}

}  // namespace appearance_switch

}  // namespace moorwick
