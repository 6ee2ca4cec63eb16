#pragma once
// Turns the saved custom folder pairs into the rows of the custom folder
// screen: what lies at each local path (an ordinary folder, a link and where
// it points, a recorded data volume and whether it is mounted, present,
// locked or missing), whether the external destination exists, and the sizes
// of both sides, from the custom folder size cache while a side is unchanged.
// The screen makes a new scanner for every refresh; its answers about
// volumes last as long as it does.
#include "core/volumes/DiskUtility.hpp"
#include "data/custom/CustomDirEntry.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "records/ContainerMountRecord.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class ContainerMountStore;

class CustomDirScanner {
public:
    using VolumeStateProvider = std::function<DiskUtility::VolumePresenceAndLockState(const std::string& volumeUUID)>;

    // `isMountPoint` absent: the mount table. `volumeState` absent: asks the
    // disk tool with a 15-second time-out. `sizeCache` absent: the custom
    // folder size cache of the user.
    explicit CustomDirScanner(ContainerMountStore& mountStore, DataDirReadIssue::MountPointTest isMountPoint = {},
                              VolumeStateProvider volumeState = {}, ToolDirectorySizeCacheStore* sizeCache = nullptr);

    // One row per pair, in order. With `calculateSizes`, sizes come from the
    // cache where a side's identity is unchanged (never with
    // `forceSizeRefresh`) and are measured otherwise; the cache keeps only
    // the sides of these pairs. A cancelled task gets no rows and no cache write.
    std::vector<CustomDirPair> scan(const std::vector<CustomDirConfig>& configs, bool calculateSizes,
                                    bool forceSizeRefresh);
    // The row of one pair; with `calculateSizes` both sides are measured (no cache).
    CustomDirPair scan(const CustomDirConfig& config, bool calculateSizes);

    // The presence and lock state of a volume, asked once per scanner (by
    // the UUID in any letter case).
    DiskUtility::VolumePresenceAndLockState volumeState(const std::string& volumeUUID);

    // Why the journal of data volumes could not be read during the last
    // scan; none when it was read. While it cannot be read the local sides
    // show CustomDirStatus::unreadable: a volume may be recorded for them.
    std::optional<std::string> journalError() const;

private:
    // The journal's volume records; none when the journal cannot be read.
    using Records = std::optional<std::vector<ContainerMountRecord>>;

    Records readRecords();
    CustomDirPair row(const CustomDirConfig& config, const Records& records, bool calculateSizes);
    std::pair<std::string, std::optional<std::string>> inspectLocal(const std::string& local,
                                                                    const std::string& expectedExternal,
                                                                    const Records& records);
    void applyCachedSize(CustomDirEntry& side, ToolDirectorySizeCacheStore::Snapshot& snapshot, bool forceRefresh);
    bool applySize(CustomDirEntry& side);

    ContainerMountStore& mountStore_;
    DataDirReadIssue::MountPointTest isMountPoint_;
    VolumeStateProvider volumeStateProvider_;
    ToolDirectorySizeCacheStore& sizeCache_;

    // Guards the two fields below only; never held while asking a volume or the disk.
    mutable std::mutex mutex_;
    std::map<std::string, DiskUtility::VolumePresenceAndLockState> volumeStateCache_;  // by upper-case UUID
    std::optional<std::string> journalError_;
};

}  // namespace moorwick
