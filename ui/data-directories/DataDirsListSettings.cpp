/*
 * Carries the user's choices about the data screen's lists into the shared DataDirsState, which
 * the functions of data_dirs_listing read back when they build rows. Choices that survive a
 * restart also go into UserDefaults, and load has to run before the state reflects them. The
 * statistics filter goes further and works out which rows to reveal from the other filters then in
 * force. Notification comes last in each setter, so a redraw that reads the state finds the new
 * values.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-directories/DataDirsListSettings.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "ui/data-directories/DataDirsStatistics.hpp"

namespace moorwick {

// State and defaults are held by reference and must outlive this object. Both functions are called
// without a test, so neither may be empty.
DataDirsListSettings::DataDirsListSettings(DataDirsState& state, UserDefaults& defaults, std::function<void()> changed,
                                           std::function<data_dirs_listing::Context()> context)
    : state_(state), defaults_(defaults), changed_(std::move(changed)), context_(std::move(context)) {}

// Runs without calling changed_; a switch that was never stored counts as off.
void DataDirsListSettings::load() {
    auto& d = defaults_;
    state_.showZeroByteDirectories = d.boolean(data_dirs_keys::showZeroByte).value_or(false);
    state_.showLockedDirectoryStructure = d.boolean(data_dirs_keys::showLockedStructure).value_or(false);
    state_.showNonMigratableDirectories = d.boolean(data_dirs_keys::showNonMigratable).value_or(false);
    state_.showNonMigratableToolDirectories = d.boolean(data_dirs_keys::showNonMigratableTools).value_or(false);
    // Kept as raw text and not checked here; appListSortMode of the listing reads an unknown text
    // as size.
    state_.appListSortModeRaw = d.string(data_dirs_keys::appListSortMode).value_or(textKey("按大小"));
}

// A switch of the list: shown at once, kept for the next start.
void DataDirsListSettings::setSwitch(bool DataDirsState::*field, const char* key, bool value) {
    state_.*field = value;
    defaults_.set(key, value);
    changed_();
}

void DataDirsListSettings::setShowZeroByteDirectories(bool show) {
    setSwitch(&DataDirsState::showZeroByteDirectories, data_dirs_keys::showZeroByte, show);
}

void DataDirsListSettings::setShowLockedDirectoryStructure(bool show) {
    setSwitch(&DataDirsState::showLockedDirectoryStructure, data_dirs_keys::showLockedStructure, show);
}

void DataDirsListSettings::setShowNonMigratableDirectories(bool show) {
    setSwitch(&DataDirsState::showNonMigratableDirectories, data_dirs_keys::showNonMigratable, show);
}

void DataDirsListSettings::setShowNonMigratableToolDirectories(bool show) {
    setSwitch(&DataDirsState::showNonMigratableToolDirectories, data_dirs_keys::showNonMigratableTools, show);
}

void DataDirsListSettings::setAppListSortMode(AppDataAppListSortMode mode) {
    state_.appListSortModeRaw = app_data_app_list_sort_mode::rawValue(mode);
    defaults_.set(data_dirs_keys::appListSortMode, state_.appListSortModeRaw);
    changed_();
}

void DataDirsListSettings::setAppDataSortMode(AppDataSortMode mode) {
    state_.selectedAppDataSortMode = mode;
    changed_();
}

void DataDirsListSettings::setPriorityFilter(DataDirPriority priority, bool on) {
    if (on) state_.selectedPriorityFilters.insert(priority);
    else state_.selectedPriorityFilters.erase(priority);
    changed_();
}

void DataDirsListSettings::setStatusFilter(const std::string& status, bool on) {
    // The set holds keys as filterKey gives them. Removing the last one leaves it empty, which
    // lets every status through again.
    if (on) state_.selectedStatusFilters.insert(status);
    else state_.selectedStatusFilters.erase(status);
    changed_();
}

void DataDirsListSettings::setTypeFilter(DataDirType type, bool on) {
    if (on) state_.selectedTypeFilters.insert(type);
    else state_.selectedTypeFilters.erase(type);
    changed_();
}

void DataDirsListSettings::setDirectorySearchText(const std::string& text) {
    state_.directorySearchText = text;
    changed_();
}

void DataDirsListSettings::setToolDirsSearchText(const std::string& text) {
    state_.toolDirsSearchText = text;
    changed_();
}

void DataDirsListSettings::setAppSearchText(const std::string& text) {
    state_.appSearchText = text;
    changed_();
}

void DataDirsListSettings::selectToolRow(const std::string& id) {
    state_.selectedItemID = id;
    changed_();
}

void DataDirsListSettings::selectSummaryFilter(DataDirTree::SummaryFilter filter) {
    // Choosing the active filter again turns it off: linked chosen twice ends at none, while
    // mounted chosen after linked replaces it directly.
    state_.summaryFilter = state_.summaryFilter == filter ? std::nullopt : std::optional(filter);
    if (state_.summaryFilter) {
        // These rows are gathered without regard to the summary filter, which revealedItemIDs
        // receives separately.
        const auto base = data_dirs_listing::summaryBaseLibraryItems(state_, context_());
        // The random id makes a repeated request differ from the last one even when it names the
        // same rows.
        state_.directoryRevealRequest =
            DataDirTree::RevealRequest{uuid_text::random(), data_dirs_statistics::revealedItemIDs(base, filter)};
    } else {
        state_.directoryRevealRequest.reset();
    }
    changed_();
}

void DataDirsListSettings::clearAppDataFilters() {
    // Search texts and the visibility switches stay as they are.
    state_.summaryFilter.reset();
    state_.directoryRevealRequest.reset();
    state_.selectedPriorityFilters.clear();
    state_.selectedStatusFilters.clear();
    state_.selectedTypeFilters.clear();
    changed_();
}

}  // namespace moorwick
