/*
 * Clears the owner-immutable flag from items in the cache folders named after bundle identifiers.
 * The public call turns a folder or a single bundle into application paths, the private overload
 * reads each identifier and derives two cache paths, and unlockCache handles one cache. It first
 * records all items, then compares each locked one with its record shortly before clearing the
 * flag. Failures are thrown, and items unlocked before one stay unlocked.
 */
#include "apps/relocation/AppUpdateCache.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/DataPathIdentity.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

// True when resolving links changes where the path leads; both sides are standardized, so a mere
// difference in spelling does not count.
bool reachedThroughLink(const std::string& path) {
    return volume_facts::standardizedPath(path) !=
           volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

// An item as the walk found it: the status selects the locked ones, and the identity is compared
// again before the change.
struct CacheEntry {
    std::string path;
    NodeStatus status;
    DataPathIdentity identity;
};

bool isLocked(const NodeStatus& s) { return file_flags::isImmutable(s.flags); }

}  // namespace

int AppUpdateCache::unlockCaches(const std::string& url, bool isFolder,
                                 const std::function<void()>& recheckAdmission) const {
    std::vector<std::string> apps;
    if (isFolder) {
        auto listed = folder_names::list(url);
        if (!listed) throw lastPosixError(url);
        std::vector<std::string> names;
        for (auto& name : *listed)
            if (path_components::pathExtension(name) == "app") names.push_back(std::move(name));
        // Sorting makes the order of work, and so which failure is thrown first, independent of
        // the listing order.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) apps.push_back(path_components::appending(url, name));
    } else {
        apps.push_back(url);
    }
    int sum = 0;
    for (const auto& app : apps) sum += unlockCaches(app, recheckAdmission);
    return sum;
}

int AppUpdateCache::unlockCaches(const std::string& app, const std::function<void()>& recheckAdmission) const {
    auto bytes = small_file::read(app + "/Contents/Info.plist");
    if (!bytes) return 0;
    std::optional<std::string> identifier;
    auto info = plist::Value::tryParse(*bytes);
    if (!info) return 0;
    if (info->isDictionary()) identifier = info->string("CFBundleIdentifier");
    // The identifier becomes a folder name under the caches directory, so ".." or a value with a
    // slash would lead out of it. Such a bundle counts 0 instead of failing the whole call.
    if (!identifier || identifier->empty() || *identifier == "." || *identifier == ".." ||
        identifier->find('/') != std::string::npos || path_components::pathExtension(app) != "app")
        return 0;
    int count = unlockCache(path_components::appending(directory, *identifier), *identifier, recheckAdmission);
    count += unlockCache(path_components::appending(directory, *identifier + ".ShipIt"), *identifier, recheckAdmission);
    return count;
}

int AppUpdateCache::unlockCache(const std::string& cache, const std::string& identifier,
                                const std::function<void()>& recheckAdmission) const {
    if (reachedThroughLink(cache)) return 0;
    struct stat st {};
    if (::lstat(cache.c_str(), &st) != 0) {
        // A cache that does not exist is an ordinary case and counts 0; other lstat failures are
        // thrown.
        if (errno == ENOENT) return 0;
        throw lastPosixError(cache);
    }
    if (!S_ISDIR(st.st_mode)) return 0;
    std::vector<CacheEntry> entries;
    for (const auto& item : SignatureSnapshot::itemsWithInfo(cache)) {
        CacheEntry entry;
        entry.path = item.url;
        if (NodeStatus::ofChild(AT_FDCWD, item.url, entry.status) != 0) throw lastPosixError(item.url);
        entry.identity = DataPathIdentity::capture(item.url);
        entries.push_back(std::move(entry));
    }
    // With nothing locked, this leaves before recheckAdmission is called or anything is logged.
    if (std::none_of(entries.begin(), entries.end(), [](const CacheEntry& e) { return isLocked(e.status); })) return 0;
    const DataPathIdentity cacheIdentity = DataPathIdentity::capture(cache);
    for (const auto& entry : entries) {
        if (!isLocked(entry.status)) continue;
        const uint32_t kind = entry.status.mode & S_IFMT;
        // Flags belong to the inode, so clearing them through one name of a hard-linked file would
        // unlock its other names too. The link count is tested for regular files only, because
        // directories commonly have more than one link.
        const bool singly = entry.status.uid == ::getuid() &&
                            (kind == S_IFDIR || kind == S_IFLNK || (kind == S_IFREG && entry.status.linkCount == 1));
        if (!singly) {
            AppLogger::shared().logContext("缓存项目无法单独解锁，保留此项目的锁",
                                           {{"bundle_id", identifier}, {"path", entry.path}}, LogLevel::warn);
            continue;
        }
        // Called before each unlock, as conditions may change while the loop runs; it returns
        // nothing, so it can stop the work only by throwing.
        if (recheckAdmission) recheckAdmission();
        if (reachedThroughLink(cache) || !cacheIdentity.matchesFilesystemObject(DataPathIdentity::capture(cache)) ||
            !entry.identity.matchesFilesystemObject(DataPathIdentity::capture(entry.path)))
            throw CodeSigningQueries::SigningError::applicationChanged();
        NodeStatus now;
        if (NodeStatus::ofChild(AT_FDCWD, entry.path, now) != 0) throw lastPosixError(entry.path);
        if (file_flags::setOwnerImmutable(entry.path, false) != 0) throw lastPosixError(entry.path);
    }
    AppLogger::shared().logContext("已解除应用缓存的更新保护锁", {{"bundle_id", identifier}, {"cache", cache}}, LogLevel::info);
    return 1;
}

}  // namespace moorwick
