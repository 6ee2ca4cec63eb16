/*
 * Fills the window's settings from stored defaults and answers lookups over its lists. The static
 * readers turn stored values that do not fit into an empty list or none. Filtering works through
 * filterInputs(), which gathers lists, previews, search text, filters and sorts, so the two
 * filtered lists and the pruning of selections follow the same criteria.
 */
#include "ui/main-window/MainWindowState.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/defaults/UserDefaults.hpp"

namespace moorwick {

void MainWindowState::loadSettings(const UserDefaults& defaults) {
    auto sortOf = [&](const char* key) {
        auto raw = defaults.string(key);
        auto sort = raw ? app_list_sort::fromRawValue(*raw) : std::nullopt;
        return sort.value_or(AppListSort::nameAscending);
    };
    localAppSort = sortOf(main_window_keys::localSort);
    externalAppSort = sortOf(main_window_keys::externalSort);
    // Only a stored false turns this off; with nothing readable under the key it stays on.
    guardianEnabled = defaults.boolean(main_window_keys::guardianEnabled).value_or(true);
    customLocalScanPaths = storedScanPaths(defaults);
}

std::vector<std::string> MainWindowState::storedScanPaths(const UserDefaults& defaults) {
    std::vector<std::string> paths;
    auto value = defaults.object(main_window_keys::customLocalScanPaths);
    // A missing value and one that is no array both leave this null and give an empty list.
    const plist::Array* array = value ? value->arrayValue() : nullptr;
    if (!array) return paths;
    for (const auto& entry : *array) {
        const std::string* text = entry.stringValue();
        if (!text) return {};  // not a list of strings: none
        paths.push_back(*text);
    }
    return paths;
}

std::optional<std::string> MainWindowState::storedExternalDrive(const UserDefaults& defaults) {
    auto path = defaults.string(main_window_keys::externalDrivePath);
    // Emptiness is tested before the first character is read. Only an absolute path counts, so
    // "Volumes/Disk" gives none.
    if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
    return path;
}

// The pointer leads into this state's own vectors, so it must not be kept across a change to the
// lists or previews.
const AppItem* MainWindowState::listedApp(bool local, const std::string& id) const {
    for (const auto& app : local ? localApps : externalApps)
        if (app.id() == id) return &app;
    for (const auto& app : (local ? localScanState : externalScanState).preview)
        if (app.id() == id) return &app;
    return nullptr;
}

std::string MainWindowState::localAppsSubtitle(const std::string& applicationsFolder) const {
    if (customLocalScanPaths.empty()) return applicationsFolder;
    // With two extra folders the untranslated text is "/Applications + 2 个目录".
    return applicationsFolder + " + " + localizedFormat("%lld 个目录", {std::to_string(customLocalScanPaths.size())});
}

AppListFilterInputs MainWindowState::filterInputs() const {
    AppListFilterInputs in;
    // These are addresses of members, not copies; the inputs must be used while this state lives.
    in.localApps = &localApps;
    in.localPreview = &localScanState.preview;
    in.externalApps = &externalApps;
    in.externalPreview = &externalScanState.preview;
    in.searchText = searchText;
    in.connectionFilter = appConnectionFilter;
    in.localFilter = localAppFilter;
    in.localSort = localAppSort;
    in.externalSort = externalAppSort;
    return in;
}

std::vector<AppItem> MainWindowState::filteredLocalApps() const { return moorwick::filteredLocalApps(filterInputs()); }
std::vector<AppItem> MainWindowState::filteredExternalApps() const {
    return moorwick::filteredExternalApps(filterInputs());
}

void MainWindowState::pruneHiddenAppSelections() {
    selectedLocalApps = move_actions::prunedSelection(selectedLocalApps, filteredLocalApps());
    selectedExternalApps = move_actions::prunedSelection(selectedExternalApps, filteredExternalApps());
}

}  // namespace moorwick
