#pragma once
// Measuring the rows of one application's data screen with as few walks as
// possible: rows nested inside another row that may share its walk are
// measured by the outer row's walk, rows the memory cache knows are answered
// from it, and every complete measurement of a cacheable row yields an entry
// for the application data cache, which the caller merges with the epoch it
// read before it began.
#include "data/model/DataDirItem.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "data/sizes/AppDataSizeCachePolicy.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct AppDataDetailSizing {
    struct RowResult {
        size_t index = 0;  // into `items`
        DirectorySizeResult result;
        // A split WeChat row's members, in member order; empty otherwise.
        std::vector<DirectorySizeResult> memberResults;
        std::optional<ToolDirectorySizeCacheStore::Entry> cacheEntry;
    };

    std::vector<DataDirItem> items;
    AppDataSizeCachePolicy policy;
    std::set<std::string> paused;  // standardized paths of paused mount folders
    bool forceRefresh = false;     // no cached size is used

    // Groups of indices into `items`, each measured by one call of measure:
    // the first index is the group's root, the others rows inside it.
    std::vector<std::vector<size_t>> groups(const std::vector<size_t>& indices) const;
    // The results of one group, in group order; fewer when the task is
    // cancelled (no further walk starts).
    std::vector<RowResult> measure(const std::vector<size_t>& group) const;
};

}  // namespace moorwick
