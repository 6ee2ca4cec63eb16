#pragma once
// How the data screen's two lists are shown: the stored switches (zero-byte,
// locked and non-migratable folders, the application list's order), and the
// ones of a visit (the folder order, the priority, status and type filters,
// the search texts, the selected tool row, the statistics line's
// navigation). Each setter writes the screen's state (a stored one at once
// into the user defaults too) and asks the views to draw again. Interface
// thread only.
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsState.hpp"

#include <functional>
#include <string>

namespace moorwick {

class UserDefaults;

class DataDirsListSettings {
public:
    // `context` is the listing's of now (the split switch of the selected application).
    DataDirsListSettings(DataDirsState& state, UserDefaults& defaults, std::function<void()> changed,
                         std::function<data_dirs_listing::Context()> context);

    // The stored switches, read into the state.
    void load();
    void setShowZeroByteDirectories(bool show);
    void setShowLockedDirectoryStructure(bool show);
    void setShowNonMigratableDirectories(bool show);
    void setShowNonMigratableToolDirectories(bool show);
    void setAppListSortMode(AppDataAppListSortMode mode);
    void setAppDataSortMode(AppDataSortMode mode);
    void setPriorityFilter(DataDirPriority priority, bool on);
    void setStatusFilter(const std::string& status, bool on);
    void setTypeFilter(DataDirType type, bool on);
    void setDirectorySearchText(const std::string& text);
    void setToolDirsSearchText(const std::string& text);
    void setAppSearchText(const std::string& text);
    void selectToolRow(const std::string& id);
    // The statistics line's navigation label: narrows and reveals, or clears.
    void selectSummaryFilter(DataDirTree::SummaryFilter filter);
    // The application-data filters and the navigation, all cleared.
    void clearAppDataFilters();

private:
    void setSwitch(bool DataDirsState::*field, const char* key, bool value);

    DataDirsState& state_;
    UserDefaults& defaults_;
    std::function<void()> changed_;
    std::function<data_dirs_listing::Context()> context_;
};

}  // namespace moorwick
