#pragma once
// Which page the main window shows, which pages exist at a moment, where the
// running operation was started, and the rules of the appearance switch.
// Plain data and rules without widgets: the sidebar, the page stack and the
// operation banner read and change it.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

enum class MainTab { apps, dataDirs, customDirs, tasks, settings };
enum class DataDirsTab { toolDirs, appDirs };

struct MainNavigation {
    MainTab mainTab = MainTab::apps;
    DataDirsTab selectedDataDirsTab = DataDirsTab::appDirs;
    // Where the user was when the current busy period began.
    std::optional<MainTab> operationTab;
    std::optional<DataDirsTab> operationDataTab;
    bool hasOpenedDataDirs = false;
    bool hasOpenedCustomDirs = false;

    // Shows a page; the data and custom folder pages stay alive once opened.
    void select(MainTab tab);
    void selectDataDirs(DataDirsTab tab);
    // Start (true) and end (false) of a busy period.
    void busyChanged(bool busy);
    // An operation that blocks the interface runs on another page (or data sub-tab).
    bool showsOperationBanner(bool blocksInteraction) const;
    // The banner's "查看进度": back to where the operation was started.
    void showOperationPage();
    // The page toolbar exists on the list pages only.
    bool showsToolbar() const;
    // Whether a page is in the page stack now (built pages keep their state while hidden).
    bool pageIsPresent(MainTab tab) const;
};

// One entry of the primary navigation.
struct NavigationTab {
    std::string title;  // source text
    std::string symbol;
    MainTab tab;
    std::optional<DataDirsTab> dataTab;

    bool isSelected(const MainNavigation& navigation) const;
    void press(MainNavigation& navigation) const;
};

// The four screen tabs, in their order.
const std::vector<NavigationTab>& primaryNavigationTabs();

namespace appearance_switch {
// "system" → "light" → "dark" → "system"; anything else → "system".
std::string next(const std::string& stored);
std::string symbol(const std::string& stored);
// Source text of the appearance's name.
std::string title(const std::string& stored);
}  // namespace appearance_switch

}  // namespace moorwick
