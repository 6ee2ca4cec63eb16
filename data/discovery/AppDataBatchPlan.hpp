#pragma once
// The data folders of many applications found in one pass over the Library:
// for every application the folders whose sizes make up its total, and one
// row per distinct folder to measure, so that a folder several applications
// claim is measured once. Built by DataDirScanner::buildAppDataBatchPlan,
// measured by DataDirScanner::measureAppDataBatch.
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/sizes/AppDataSizeCachePolicy.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct DataDirScanner::AppDataMeasurementTarget {
    DataDirItem item;  // the application's own row for the folder
    // Its bytes count as migrated bytes of the application (else as local bytes).
    bool isMigrated = false;
    // Where its size is measured and looked up: the standardized measured
    // path, "|", and "mount" or "plain" (the memory size cache's key).
    std::string measurementKey;

    bool operator==(const AppDataMeasurementTarget&) const = default;
};

struct DataDirScanner::AppDataBatchPlan {
    // By application key (the standardized path of the application); every
    // application that is not a suite folder has an entry, maybe empty.
    std::map<std::string, std::vector<AppDataMeasurementTarget>> targetsByAppID;
    // The row measured for each measurement key.
    std::map<std::string, DataDirItem> uniqueTargets;
    // Applications whose totals are incomplete whatever the measurement finds.
    std::set<std::string> readIssueAppIDs;
    // Standardized mount points of recorded data volumes that are paused.
    std::set<std::string> pausedMountDirectories;
    AppDataSizeCachePolicy sizeCachePolicy = AppDataSizeCachePolicy::empty();
};

}  // namespace moorwick
