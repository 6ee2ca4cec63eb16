#pragma once
// The two search-exclusion tasks the main window runs: the status
// of every application of the external folder, and the pass that moves each
// one that waits into the non-indexed library, one after another. Both start
// from one snapshot: the external folder scanned against each local folder,
// and the managed portals found among the local folders' items.
#include "apps/model/AppItem.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/search/AppSearchExclusionService.hpp"

#include <functional>
#include <string>
#include <vector>

namespace moorwick {

class AppSearchRecordStore;

namespace search_exclusion_pass {

struct Snapshot {
    std::vector<AppItem> rows;
    std::vector<AppPortalMaintenance::Entry> entries;
};

// The external rows gathered so far and a further folder's rows: a row seen
// again keeps its place, taking the new one when its status ranks higher;
// running marks add up.
std::vector<AppItem> mergeExternalApps(std::vector<AppItem> gathered, const std::vector<AppItem>& next);

Snapshot snapshot(const std::string& root, const std::vector<std::string>& localDirectories);

// The inspection of the snapshot.
AppSearchExclusionReport status(const std::string& root, const std::vector<std::string>& localDirectories,
                                const AppSearchRecordStore& store);

// Moves one application: the relocation service's exclusion (throws).
using Exclude = std::function<AppSearchExclusionService::Result(const AppItem& row, const std::string& root,
                                                                const std::vector<std::string>& localEntries)>;

// Processes every row whose entry is pending or warns of the Dock (or that
// has none); stops with "操作已停止，可从当前记录继续。" once `cancelled`
// answers true or an exclusion was cancelled.
AppSearchExclusionReport exclusion(const std::string& root, const std::vector<std::string>& localDirectories,
                                   const AppSearchRecordStore& store, const std::function<bool()>& cancelled,
                                   const Exclude& exclude);

}  // namespace search_exclusion_pass
}  // namespace moorwick
