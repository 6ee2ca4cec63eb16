#pragma once
// Measuring how many bytes a data folder (or a single file) occupies, with
// the memory cache, folders whose automatic remount the user paused, and the
// system folders at the root of a mounted data volume; and forgetting every
// cached size a change on disk can have made wrong.
#include "data/model/DataDirReadIssue.hpp"
#include "data/model/DirectorySizeResult.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

struct DataDirItem;

// The walk a measurement runs: the folder and the folders to leave out.
using DirectorySizeWalk =
    std::function<DirectorySizeResult(const std::string& path, const std::set<std::string>& skippingDirectories)>;

// Two standardized paths overlap when either is "/", they are equal, or one
// lies inside the other. Every size cache uses this one test.
bool sizePathsOverlap(const std::string& first, const std::string& second);

// The standardized path with the symbolic links of its existing part
// resolved: where a measurement of `path` really counts.
std::string canonicalSizePath(const std::string& path);

// The size of `at`. `useCache`: a cached size may be returned;
// `pausedMountDirectories`: standardized paths of paused mount folders;
// `isMountPoint` absent: the mount table; `allowWriteToCache`: a complete
// result may be kept in the memory cache; `startedAtEpoch` absent: the memory
// cache's epoch now; `walk` absent: DirectorySizeTraversal. Never throws:
// every problem becomes a read issue or a zero size. A link given as `at`
// measures 0 bytes (pass its destination for the size behind it).
DirectorySizeResult measureDirectorySize(const std::string& at, bool useCache = true,
                                         const std::set<std::string>& pausedMountDirectories = {},
                                         const DataDirReadIssue::MountPointTest& isMountPoint = {},
                                         bool allowWriteToCache = true,
                                         std::optional<uint64_t> startedAtEpoch = std::nullopt,
                                         const DirectorySizeWalk& walk = {});

// The size of one row: a split WeChat row is the sum of its members; a
// user-directory link counts nothing; a link is measured at its destination.
DirectorySizeResult measureDataDirectorySize(const DataDirItem& item, bool useCache,
                                             const std::set<std::string>& pausedMountDirectories,
                                             bool allowWriteToCache);

// After every change of a folder on disk: forgets what the tool folder and
// application data caches and the memory cache hold for it and for the
// folders containing it, and keeps measurements that were running from
// being stored.
void invalidateSizeCache(const std::string& path);

// Whether a paused mount folder lies at or below `at` (the set's paths are
// compared as they are, `at` standardized).
bool directoryIncludesPausedMount(const std::string& at, const std::set<std::string>& pausedMountDirectories);

}  // namespace moorwick
