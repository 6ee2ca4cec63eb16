#pragma once
// Measuring the folders of a batch plan for the data screen's application
// list: everything the caches answer is reported at once, the rest is walked
// at most two at a time, the folders of the applications the screen wants
// first ahead of the others, and the changed applications are reported in
// batches at most four times a second. Fresh sizes go back to the persistent
// application data cache.
#include "data/discovery/AppDataBatchPlan.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct AppItem;
class ToolDirectorySizeCacheStore;

namespace batch_size_measurement {

inline constexpr uint64_t batchIntervalNanoseconds = 250'000'000;
inline constexpr size_t measurementWindow = 2;

// What the run uses of the world, replaceable by tests: the walk of one row
// (measureDataDirectorySize) and the monotonic clock.
struct Seams {
    std::function<DirectorySizeResult(const DataDirItem& row, bool useCache,
                                      const std::set<std::string>& pausedMountDirectories, bool allowWriteToCache)>
        measure;
    std::function<uint64_t()> uptimeNanoseconds;
};

// Runs on the caller's thread; the walks run on threads of their own under
// the caller's task, so cancelling it stops them. Never throws; every result
// goes through `onBatchUpdate`, which the run waits for.
void run(const DataDirScanner::AppDataBatchPlan& plan, const std::vector<AppItem>& apps,
         const std::set<std::string>& priorityAppIDs, bool forceRefresh, ToolDirectorySizeCacheStore& cacheStore,
         const DataDirScanner::PathTest& isMountPoint, const DataDirScanner::BatchUpdate& onBatchUpdate,
         const Seams& seams = {});

}  // namespace batch_size_measurement

}  // namespace moorwick
