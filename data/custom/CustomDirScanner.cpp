/*
 * Builds rows by reading the volume journal once, classifying each local path, and deriving the
 * external side's status from that result and from whether the destination exists. The scan of
 * many pairs works on an in-memory copy of the size cache and saves it at the end if it changed;
 * the scan of one pair measures directly and leaves the cache alone. A mutex protects the
 * remembered volume answers and the last journal error, and is released before any slow call.
 */
#include "data/custom/CustomDirScanner.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/DataPathTopology.hpp"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

constexpr double kVolumeStateTimeout = 15;

using volume_facts::standardized;

using path_target::exists;

using path_entry::isSymbolicLink;

// Where the link at `path` points, standardized; a relative destination
// counts from the link's folder. None when the link cannot be read.
std::optional<std::string> symlinkDestination(const std::string& path) {
    // readlink adds no terminating NUL and cuts a long target without an error. A completely
    // filled buffer is therefore treated as unreadable, so 4095 bytes is the longest target
    // accepted.
    std::string buffer(4096, '\0');
    const ssize_t size = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (size <= 0 || static_cast<size_t>(size) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(size));
    if (buffer.front() == '/') return standardized(buffer);
    return standardized(path_components::appending(path_components::parent(path), buffer));
}

std::string sizeText(int64_t bytes) { return LocalizedByteCountFormatter::string(bytes, byte_units::all); }

}  // namespace

// An empty function or a null cache pointer selects the default. The mount store and the cache are
// held by reference, so both must outlive the scanner.
CustomDirScanner::CustomDirScanner(ContainerMountStore& mountStore, DataDirReadIssue::MountPointTest isMountPoint,
                                   VolumeStateProvider volumeState, ToolDirectorySizeCacheStore* sizeCache)
    : mountStore_(mountStore),
      isMountPoint_(isMountPoint ? std::move(isMountPoint) : DataDirReadIssue::MountPointTest(&DataDirReadIssue::defaultIsMountPoint)),
      volumeStateProvider_(volumeState ? std::move(volumeState) : VolumeStateProvider([](const std::string& uuid) {
          return DiskUtility::volumePresenceAndLockState(uuid, kVolumeStateTimeout);
      })),
      sizeCache_(sizeCache ? *sizeCache : ToolDirectorySizeCacheStore::customDirectories()) {}

std::vector<CustomDirPair> CustomDirScanner::scan(const std::vector<CustomDirConfig>& configs, bool calculateSizes,
                                                  bool forceSizeRefresh) {
    // The epoch is read before the load, so a folder invalidated while the
    // sides are measured is not written back with its old size.
    const uint64_t epoch = calculateSizes ? sizeCache_.currentEpoch() : 0;
    const ToolDirectorySizeCacheStore::Snapshot loaded =
        calculateSizes ? sizeCache_.load() : ToolDirectorySizeCacheStore::Snapshot{};
    // A working copy: `loaded` stays as read, so the end of the scan can tell whether anything
    // changed.
    ToolDirectorySizeCacheStore::Snapshot snapshot = loaded;

    const Records records = readRecords();
    std::vector<CustomDirPair> rows;
    for (const auto& config : configs) {
        if (TaskContext::isTaskCancelled()) return {};
        // Sizes are switched off here because applyCachedSize fills them in below; passing true
        // would measure both sides before the cache was consulted.
        CustomDirPair pair = row(config, records, false);
        if (calculateSizes) {
            applyCachedSize(pair.local, snapshot, forceSizeRefresh);
            applyCachedSize(pair.external, snapshot, forceSizeRefresh);
        }
        rows.push_back(std::move(pair));
    }
    // Catches a cancellation that came during the last pair, before the cache is pruned and saved.
    if (TaskContext::isTaskCancelled()) return {};
    if (!calculateSizes) return rows;

    std::set<std::string> sides;
    for (const auto& pair : rows) sides.insert({pair.local.id(), pair.external.id()});
    // Drops the sizes of pairs that are not in this list. Calling with a partial list therefore
    // forgets the others, and an empty list clears the cache.
    std::erase_if(snapshot.entries, [&](const auto& entry) { return !sides.count(entry.first); });
    if (snapshot.entries != loaded.entries) sizeCache_.save(snapshot, epoch);
    return rows;
}

// Reads the journal again, so this call also replaces the answer of journalError().
CustomDirPair CustomDirScanner::scan(const CustomDirConfig& config, bool calculateSizes) {
    return row(config, readRecords(), calculateSizes);
}

CustomDirScanner::Records CustomDirScanner::readRecords() {
    Records records;
    std::optional<std::string> failure;
    try {
        records = mountStore_.recordsStrict();
    } catch (const Error& error) {
        failure = error.description();
        AppLogger::shared().logContext("自定义目录扫描无法读取数据卷记录",
                                       [&] {
                                           auto details = AppLogger::errorDetails(error);
                                           details.insert(details.begin(),
                                                          {"error_code", std::string("DATA-DIR-SCAN-READ-FAILED")});
                                           return details;
                                       }(),
                                       LogLevel::error);
    }
    // Stored after success as well as failure, so a good read clears an earlier error. The lock
    // starts here, after the journal has been read.
    std::lock_guard lock(mutex_);
    journalError_ = failure;
    return records;
}

std::optional<std::string> CustomDirScanner::journalError() const {
    std::lock_guard lock(mutex_);
    return journalError_;
}

CustomDirPair CustomDirScanner::row(const CustomDirConfig& config, const Records& records, bool calculateSizes) {
    const std::string local = standardized(config.localPath);
    const std::string external = config.externalDestinationPath();
    auto [status, linked] = inspectLocal(local, external, records);
    // A link that leads elsewhere (targetConflict) is not linked: if the expected destination
    // exists, the external side then shows awaitingReconnect and has no linkedDestination.
    const bool isLinked = status == CustomDirStatus::linked;
    // Behind a link to a drive that is not connected, the external side is
    // where that drive is, not a folder gone missing.
    const std::string externalStatus = status == CustomDirStatus::driveMissing ? CustomDirStatus::driveMissing
                                       : !exists(external)                     ? CustomDirStatus::notFound
                                       : isLinked                              ? CustomDirStatus::linked
                                                                               : CustomDirStatus::awaitingReconnect;
    CustomDirPair pair{config,
                       {config, CustomDirEntryKind::local, local, status, std::nullopt, 0, linked},
                       {config, CustomDirEntryKind::external, external, externalStatus, std::nullopt, 0,
                        isLinked ? std::optional<std::string>(local) : std::nullopt}};
    if (calculateSizes) {
        applySize(pair.local);
        applySize(pair.external);
    }
    return pair;
}

// Returns the local status and, when it can be read, the link's destination. The order matters:
// volume records come before the look at the path itself, because an unmounted volume's mount
// folder would otherwise pass for an ordinary local folder.
std::pair<std::string, std::optional<std::string>> CustomDirScanner::inspectLocal(const std::string& local,
                                                                                 const std::string& expectedExternal,
                                                                                 const Records& records) {
    if (!records) return {CustomDirStatus::unreadable, std::nullopt};
    // The first record with this mount point settles the status, as every path below returns.
    for (const auto& record : *records) {
        if (!DataPathTopology::isSamePath(record.mountPointPath, local)) continue;
        // Tested before the volume is asked about, so a mounted volume needs no call to the disk
        // tool.
        if (isMountPoint_(local)) return {CustomDirStatus::mounted, std::nullopt};
        const auto state = volumeState(record.volumeUUID);
        if (!state.isOnline) return {CustomDirStatus::volumeMissing, std::nullopt};
        // A record that does not say whether it is encrypted counts as unencrypted, so even a
        // locked volume then shows awaitingMount.
        if (record.isEncrypted.value_or(false) && state.isLocked) return {CustomDirStatus::awaitingUnlock, std::nullopt};
        return {CustomDirStatus::awaitingMount, std::nullopt};
    }
    if (isSymbolicLink(local)) {
        const auto destination = symlinkDestination(local);
        if (!destination) return {CustomDirStatus::orphanedLink, std::nullopt};
        if (!exists(*destination)) {
            // The drive the link leads to is pulled: the data is there, out of reach.
            if (DataOperationSafety::absentDriveName(*destination)) return {CustomDirStatus::driveMissing, destination};
            return {CustomDirStatus::orphanedLink, destination};
        }
        // One link step is compared, as text, with the expected destination. A link that reaches
        // it through a second link is a targetConflict.
        return {*destination == standardized(expectedExternal) ? CustomDirStatus::linked : CustomDirStatus::targetConflict,
                destination};
    }
    return {exists(local) ? CustomDirStatus::local : CustomDirStatus::notFound, std::nullopt};
}

DiskUtility::VolumePresenceAndLockState CustomDirScanner::volumeState(const std::string& volumeUUID) {
    const std::string key = ascii_case::uppercased(volumeUUID);
    {
        std::lock_guard lock(mutex_);
        if (auto found = volumeStateCache_.find(key); found != volumeStateCache_.end()) return found->second;
    }
    // Asked without the lock, so a slow answer does not block other callers. If two threads miss
    // the same UUID together, both ask; emplace keeps the first answer stored and both return that
    // one.
    const auto state = volumeStateProvider_(volumeUUID);
    std::lock_guard lock(mutex_);
    return volumeStateCache_.emplace(key, state).first->second;
}

// Fills in a side's size from the snapshot if its identity still matches, otherwise by measuring.
// Only the snapshot is changed here; scan() decides whether it reaches the stored cache.
void CustomDirScanner::applyCachedSize(CustomDirEntry& side, ToolDirectorySizeCacheStore::Snapshot& snapshot,
                                       bool forceRefresh) {
    const std::string key = side.id();
    std::optional<std::string> identity;
    if (!TaskContext::isTaskCancelled() && exists(side.url))
        identity = ToolDirectorySizeCacheStore::identity(side.dataDirItem(), std::nullopt);
    // No identity means the side is absent, cannot be identified, or the task was cancelled. An
    // entry erased because of cancellation is not lost from the stored cache, since scan() returns
    // without saving once it sees the cancellation.
    if (!identity) {
        snapshot.entries.erase(key);
        return;
    }
    if (!forceRefresh) {
        if (auto cached = snapshot.entries.find(key); cached != snapshot.entries.end() && cached->second.identity == *identity) {
            side.sizeBytes = cached->second.bytes;
            side.size = sizeText(side.sizeBytes);
            return;
        }
    }
    // Erased before measuring, so each early return below leaves no entry instead of an outdated
    // one.
    snapshot.entries.erase(key);
    // An incomplete measurement still shows on the row but is not cached, so the next scan that
    // calculates sizes measures it again.
    if (!applySize(side) || TaskContext::isTaskCancelled()) return;
    // The folder changed while it was measured: its size belongs to neither state.
    const auto after = ToolDirectorySizeCacheStore::identity(side.dataDirItem(), std::nullopt);
    if (!after || *after != *identity) return;
    const std::string source = standardized(side.url);
    snapshot.entries[key] = {*after, source, standardized(path_components::resolvingExistingSymlinks(source)),
                             side.sizeBytes, std::chrono::system_clock::now()};
}

// True only for a complete measurement. With read issues the side still gets the bytes counted so
// far and a text marked as incomplete, while false keeps that number out of the cache. An absent
// folder leaves the side untouched.
bool CustomDirScanner::applySize(CustomDirEntry& side) {
    if (!exists(side.url)) return false;
    const DirectorySizeResult measured = measureDirectorySize(side.url, false, {}, {}, true, std::nullopt);
    side.sizeBytes = measured.bytes;
    side.size = sizeText(measured.bytes);
    if (!measured.readIssues.empty()) *side.size += localized("（统计不完整）");
    return measured.readIssues.empty();
}

}  // namespace moorwick
