#include "data/sizes/AppDataSizeCachePolicy.hpp"

#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>

namespace moorwick {
namespace {

std::string cacheKey(const std::string& path) { return journal_path::standardized(path); }

// `path` is `folder` or lies inside it, as texts.
bool liesAtOrBelow(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

AppDataSizeCachePolicy::AppDataSizeCachePolicy(const std::optional<ContainerMountInspection>& inspection,
                                               const std::set<std::string>& pausedMountDirectories,
                                               const DataDirReadIssue::MountPointTest& isMountPoint) {
    allowCaching = inspection.has_value() && !inspection->validationError.has_value();
    for (const auto& paused : pausedMountDirectories) {
        uncacheablePaths.insert(cacheKey(paused));
        uncacheablePaths.insert(canonicalSizePath(paused));
    }
    if (!inspection) return;
    // A transfer whose retained copy still exists and that was not rolled
    // back is unfinished: its folders change under any measurement.
    for (const auto& transfer : inspection->transfers) {
        if (transfer.retainedCopyRemovedAt || transfer.rollbackCompletedAt) continue;
        uncacheablePaths.insert(cacheKey(transfer.originalPath));
        uncacheablePaths.insert(cacheKey(transfer.activePath));
        if (transfer.backupPath) uncacheablePaths.insert(cacheKey(*transfer.backupPath));
        if (transfer.stagingPath) uncacheablePaths.insert(cacheKey(*transfer.stagingPath));
    }
    for (const auto& cleanup : inspection->cleanups) {
        uncacheablePaths.insert(cacheKey(cleanup.localPath));
        uncacheablePaths.insert(cacheKey(cleanup.mountRecord.mountPointPath));
        if (cleanup.restoreStagingPath) uncacheablePaths.insert(cacheKey(*cleanup.restoreStagingPath));
    }
    for (const auto& mount : inspection->mounts) {
        const std::string mountPoint = cacheKey(mount.mountPointPath);
        const bool mounted =
            isMountPoint ? isMountPoint(mountPoint) : DataDirReadIssue::defaultIsMountPoint(mountPoint);
        mountStates.push_back({mountPoint, ascii_case::uppercased(mount.volumeUUID), mounted});
    }
    for (const auto& link : inspection->managedLinks)
        managedLinks.push_back({cacheKey(link.originalPath), cacheKey(link.destinationPath)});
}

bool AppDataSizeCachePolicy::isCacheable(const DataDirItem& item) const {
    if (!allowCaching) return false;
    // A split WeChat row is the sum of its members, cached one by one.
    if (!item.weChatSplitMembers.empty()) return false;
    if (item.isUserDirectoryLink()) return false;
    // A data volume that is not mounted leaves only its empty mount point.
    if (DataDirStatus::isMountStatus(item.status) && item.status != DataDirStatus::mounted) return false;
    const std::string& target = item.linkedDestination ? *item.linkedDestination : item.path;
    const std::string paths[] = {cacheKey(item.path), cacheKey(target), canonicalSizePath(target)};
    for (const auto& path : paths)
        for (const auto& uncacheable : uncacheablePaths)
            if (sizePathsOverlap(path, uncacheable)) return false;
    return true;
}

std::string AppDataSizeCachePolicy::topologyFingerprint(const DataDirItem& item) const {
    const std::string root = cacheKey(item.path);
    std::vector<std::string> parts;
    for (const auto& mount : mountStates)
        if (liesAtOrBelow(mount.path, root))
            parts.push_back("M:" + mount.path + ":" + mount.volumeUUID + ":" + (mount.isMounted ? "1" : "0"));
    for (const auto& link : managedLinks)
        if (liesAtOrBelow(link.sourcePath, root)) parts.push_back("L:" + link.sourcePath + "->" + link.destinationPath);
    std::sort(parts.begin(), parts.end());
    std::string fingerprint;
    for (const auto& part : parts) {
        if (!fingerprint.empty()) fingerprint += ";";
        fingerprint += part;
    }
    return fingerprint;
}

}  // namespace moorwick
