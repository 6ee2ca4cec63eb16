#pragma once
// The main window's state: the two lists with their scans, the selections,
// search and filters, sorts, the external folder and the stored settings
// behind them. Plain data on the interface thread; the window's members read
// and write it and derive what the panes show from it.
#include "apps/lists/AppListScanState.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppItem.hpp"
#include "ui/app-list/AppListFiltering.hpp"
#include "ui/app-list/MoveActions.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

namespace main_window_keys {
inline constexpr const char* localSort = "homeLocalAppSort";
inline constexpr const char* externalSort = "homeExternalAppSort";
inline constexpr const char* guardianEnabled = "applicationUpdateGuardianEnabled";
inline constexpr const char* customLocalScanPaths = "customLocalScanPaths";
inline constexpr const char* externalDrivePath = "ExternalDrivePath";
inline constexpr const char* appearance = "appAppearance";
}  // namespace main_window_keys

struct MainWindowState {
    static constexpr const char* localAppsPath = "/Applications";

    AppListScanState localScanState;
    AppListScanState externalScanState;
    bool isVisible = false;
    bool needsAppRescan = false;
    // The application the data screen shows (chosen from the repair sheet).
    std::optional<AppItem> selectedDataDirsApp;
    std::vector<AppItem> localApps;
    std::vector<AppItem> externalApps;
    std::map<std::string, AppSizeCacheStore::Entry> sizeCache;
    bool hasRestoredSizeCache = false;
    std::string searchText;
    AppConnectionFilter appConnectionFilter = AppConnectionFilter::all;
    std::optional<std::string> externalDrivePath;
    std::vector<std::string> customLocalScanPaths;
    std::set<std::string> selectedLocalApps;
    std::set<std::string> selectedExternalApps;
    LocalAppFilter localAppFilter = LocalAppFilter::all;
    AppListSort localAppSort = AppListSort::nameAscending;
    AppListSort externalAppSort = AppListSort::nameAscending;
    bool guardianEnabled = true;

    // Reads the stored settings (sorts, guardian switch, extra scan folders);
    // values of another type or unknown texts read as the defaults.
    void loadSettings(const UserDefaults& defaults);
    static std::vector<std::string> storedScanPaths(const UserDefaults& defaults);
    static std::optional<std::string> storedExternalDrive(const UserDefaults& defaults);

    // The application of a row of one list: among its scanned rows first,
    // then in the preview of a scan under way; none when neither has it.
    const AppItem* listedApp(bool local, const std::string& id) const;
    // What the local list's header says it scans: the applications folder,
    // and how many extra folders beside it.
    std::string localAppsSubtitle(const std::string& applicationsFolder) const;
    AppListFilterInputs filterInputs() const;
    std::vector<AppItem> filteredLocalApps() const;
    std::vector<AppItem> filteredExternalApps() const;
    // Drops selections of rows that search and filters now hide.
    void pruneHiddenAppSelections();
};

}  // namespace moorwick
