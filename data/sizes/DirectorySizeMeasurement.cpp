#include "data/sizes/DirectorySizeMeasurement.hpp"

#include "data/model/DataDirItem.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace moorwick {
namespace {

// `path` is `folder` or lies inside it (both standardized).
bool isAtOrInside(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::vector<std::string> pausedMountsAtOrInside(const std::string& folder, const std::set<std::string>& paused) {
    std::vector<std::string> found;
    for (const auto& mount : paused)
        if (isAtOrInside(mount, folder)) found.push_back(mount);
    return found;
}

// The folders that are expected to be empty and locked because their
// automatic remount is paused: they are left out of the walk, each with its
// issue.
std::vector<DataDirReadIssue> pausedMountIssues(const std::vector<std::string>& relevant,
                                                const std::set<std::string>& paused,
                                                const DataDirReadIssue::MountPointTest& isMountPoint) {
    std::vector<DataDirReadIssue> issues;
    for (const auto& mount : relevant) {
        if (!paused.count(journal_path::standardized(mount))) continue;
        DataDirReadIssue issue(mount, ManualMountPauseError::paused(), paused, isMountPoint);
        if (issue.isExpectedMountPause()) issues.push_back(std::move(issue));
    }
    return issues;
}

DirectorySizeResult walkWithTraversal(const std::string& path, const std::set<std::string>& skipping) {
    return DirectorySizeTraversal::measure(path, skipping).root;
}

}  // namespace

bool sizePathsOverlap(const std::string& first, const std::string& second) {
    if (first == "/" || second == "/") return true;
    return isAtOrInside(first, second) || isAtOrInside(second, first);
}

std::string canonicalSizePath(const std::string& path) {
    const std::string standard = journal_path::standardized(path);
    const std::string resolved = path_components::resolvingExistingSymlinks(standard);
    return resolved.empty() ? standard : journal_path::standardized(resolved);
}

bool directoryIncludesPausedMount(const std::string& at, const std::set<std::string>& pausedMountDirectories) {
    return !pausedMountsAtOrInside(journal_path::standardized(at), pausedMountDirectories).empty();
}

DirectorySizeResult measureDirectorySize(const std::string& at, bool useCache,
                                         const std::set<std::string>& pausedMountDirectories,
                                         const DataDirReadIssue::MountPointTest& isMountPoint, bool allowWriteToCache,
                                         std::optional<uint64_t> startedAtEpoch, const DirectorySizeWalk& walk) {
    auto& cache = MemoryDirectorySizeCache::shared();
    const std::string path = journal_path::standardized(at);
    const bool mountPoint = isMountPoint ? isMountPoint(at) : DataDirReadIssue::defaultIsMountPoint(at);
    const std::string key = MemoryDirectorySizeCache::key(path, mountPoint);
    const auto relevantPaused = pausedMountsAtOrInside(path, pausedMountDirectories);

    if (useCache && relevantPaused.empty()) {
        if (auto bytes = cache.lookup(key)) return DirectorySizeResult{*bytes, {}};
    }
    // A forced measurement drops the old size even when the new one is not kept.
    cache.remove(key);
    // Where the measurement really counts, taken before it begins (a cache
    // hit needs no look at the links on the way).
    const std::string canonicalPath = canonicalSizePath(path);
    const uint64_t epoch = startedAtEpoch ? *startedAtEpoch : cache.currentEpoch();
    const bool mayStore = allowWriteToCache && relevantPaused.empty();

    auto pausedIssues = pausedMountIssues(relevantPaused, pausedMountDirectories, isMountPoint);
    for (const auto& issue : pausedIssues)
        if (issue.url() == path) return DirectorySizeResult{0, std::move(pausedIssues)};

    struct stat st{};
    // A path with a NUL byte names nothing the system could look at; one
    // with a trailing slash would be looked at through a link.
    const std::string examined = path_components::withoutTrailingSlashes(at);
    const int statError =
        at.find('\0') != std::string::npos ? EINVAL : ::lstat(examined.c_str(), &st) == 0 ? 0 : errno;
    if (statError != 0) {
        Error error = posixError(statError, at);
        return DirectorySizeResult{0, {DataDirReadIssue(at, error, pausedMountDirectories, isMountPoint)}};
    }
    if (S_ISREG(st.st_mode)) {
        if (mayStore) cache.store(st.st_size, key, path, canonicalPath, epoch);
        return DirectorySizeResult{st.st_size, {}};
    }
    if (!S_ISDIR(st.st_mode)) return DirectorySizeResult{};

    std::set<std::string> skipping;
    for (const auto& issue : pausedIssues) skipping.insert(issue.url());
    // The search index, trash and markers at a data volume's root are the
    // volume's, not the folder's.
    if (mountPoint)
        for (const auto& name : DataOperationSafety::volumeSystemArtifacts())
            skipping.insert(journal_path::standardized(path_components::appending(path, name)));

    DirectorySizeResult result = walk ? walk(at, skipping) : walkWithTraversal(at, skipping);
    for (auto& issue : pausedIssues) result.readIssues.push_back(std::move(issue));
    if (mayStore && result.readIssues.empty() && result.bytes > 0)
        cache.store(result.bytes, key, path, canonicalPath, epoch);
    return result;
}

DirectorySizeResult measureDataDirectorySize(const DataDirItem& item, bool useCache,
                                             const std::set<std::string>& pausedMountDirectories,
                                             bool allowWriteToCache) {
    DirectorySizeResult total;
    auto add = [&](const DataDirItem& member) {
        // A link the system keeps into the user's home belongs to the user.
        if (member.isUserDirectoryLink() || !member.weChatSplitMembers.empty()) return;
        const std::string& target = member.linkedDestination ? *member.linkedDestination : member.path;
        DirectorySizeResult result = measureDirectorySize(target, useCache, pausedMountDirectories, {}, allowWriteToCache);
        total.bytes += result.bytes;
        for (auto& issue : result.readIssues) total.readIssues.push_back(std::move(issue));
    };
    if (item.weChatSplitMembers.empty()) add(item);
    else
        for (const auto& member : item.weChatSplitMembers) add(member);
    return total;
}

void invalidateSizeCache(const std::string& path) {
    ToolDirectorySizeCacheStore::shared().invalidate(path);
    ToolDirectorySizeCacheStore::appDataDirectories().invalidate(path);
    MemoryDirectorySizeCache::shared().invalidate(path);
}

}  // namespace moorwick
