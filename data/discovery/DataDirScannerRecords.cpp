// The data migration journal in a scan: read once before any folder is
// looked at, merged into the rows after the folder search, so that a folder
// moved by link shows as linked, an interrupted move or restore shows the
// operation it belongs to, and a folder whose journal state contradicts the
// disk is marked as a conflict.
#include "data/discovery/DataDirScanner.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <unistd.h>

namespace moorwick {

namespace {

// The slash is part of the comparison, so a neighbour that only shares the leading letters does
// not match: with root /a/b, the path /a/b/c matches and /a/bc does not.
bool isAtOrBelow(const std::string& path, const std::string& root) {
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// The strict form, in which the root itself does not count. A record that names the home folder as
// a whole therefore fails the home test in belongs.
bool isBelow(const std::string& path, const std::string& root) {
    return path.compare(0, root.size() + 1, root + "/") == 0;
}

// A folder reached through a link has two spellings. Callers test the standardized one and this
// one, and must resolve both sides of a comparison, or a linked parent would make equal folders
// look different.
std::string resolvedRecordPath(const std::string& path) {
    return path_components::resolvingExistingSymlinks(journal_path::standardized(path));
}

// A bundle identifier becomes a folder name only when it is one.
bool isUsableFolderName(const std::string& name) {
    // The name is appended to Library/Containers/, so ".." would name Library itself and claim
    // unrelated folders, and a slash would reach into another folder's tree.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An empty identifier counts as none, so callers fall back to judging the record by where its
// folder lies.
bool hasIdentifier(const std::optional<std::string>& identifier) { return identifier && !identifier->empty(); }

// These two reasons must outlive the transfer pass of mergeRecoveryRecords, which otherwise
// replaces a row's decision with the milder retainedOriginal. A row without a policy or a reason
// does not block.
bool isBlockingReason(const std::optional<DataPathPolicy::Decision>& policy) {
    return policy && policy->reason &&
           (*policy->reason == DataPathPolicy::Reason::runtimeConflict ||
            *policy->reason == DataPathPolicy::Reason::readFailure);
}

}  // namespace

// Rebuilds the mount index, the paused set and the inspection from one journal read. It has to run
// before mergeRecoveryRecords, which returns at once while recoveryInspection_ is empty. With a
// bundle ID, only that app's mounts are indexed; without one, all recorded mounts are, and no
// pause is added to the read issues.
void DataDirScanner::refreshMountRecords(const std::optional<std::string>& bundleID) {
    mountRecordsByPath_.clear();
    pausedMountDirectories_.clear();
    recoveryInspection_.reset();
    std::optional<ContainerMountStoreError> failure;
    try {
        recoveryInspection_ = mountStore_->recordsForInspection();
    } catch (const ContainerMountStoreError& error) {
        // The store's own error is kept as it is. The handlers below wrap other errors into the
        // same type, because validationError holds only that one.
        failure = error;
    } catch (const Error& error) {
        failure = ContainerMountStoreError::unreadable(journalFilePath(), error);
    } catch (const std::exception& error) {
        // A plain exception has no error code of its own, so EIO is supplied and its text is kept
        // as the message.
        failure = ContainerMountStoreError::unreadable(journalFilePath(), Error(error_domain::posix, EIO, error.what()));
    }
    if (failure) {
        // A journal that cannot be read is not an empty one: it may record a
        // volume or a link at any folder that now looks local. Its failure
        // stands as the refusal of an inspection without records, so every
        // step after this one treats the journal as broken (container rows
        // become conflicts, nothing is cached) instead of as saying nothing.
        recoveryInspection_ = ContainerMountStore::Inspection{};
        recoveryInspection_->validationError = *failure;
    }
    const auto& inspection = *recoveryInspection_;
    // The store can also return records together with a validation error. The error is reported,
    // and the mounts are still indexed below so that their folders remain known as mount points.
    if (inspection.validationError) recordJournalIssue(*inspection.validationError);

    for (const auto& record : inspection.mounts) {
        std::string mountPoint = journal_path::standardized(record.mountPointPath);
        std::string resolvedMountPoint = resolvedRecordPath(mountPoint);
        // This comes before the indexing, so in a scan for one app another app's mount cannot be
        // found through the map.
        if (bundleID && !recordBelongsToApp(record, *bundleID)) continue;
        mountRecordsByPath_[mountPoint] = record;
        // Filed under the resolved spelling too, so a lookup succeeds whichever way the folder was
        // reached. Where no link is involved, both keys are equal and the entry is simply written
        // again.
        mountRecordsByPath_[resolvedMountPoint] = record;
        // A journal that breaks its own rules is not asked which volumes the user paused.
        if (inspection.validationError) continue;
        // A recorded mount point with nothing mounted on it counts as paused without asking the
        // store. The store is consulted only while something is mounted there.
        bool paused = !isMountPoint_(mountPoint);
        if (!paused) {
            try {
                paused = mountStore_->isManuallyUnmounted(record);
            } catch (const std::exception&) {
                // If the store cannot answer, the mounted volume is treated as running, since a
                // pause would have to be shown by the record.
                paused = false;
            }
        }
        if (!paused) continue;
        pausedMountDirectories_.insert(mountPoint);
        // Only the parent is resolved and the last name is kept. If /a/l links to /b, the mount
        // point /a/l/m is also filed as /b/m, while a link at m itself is not followed.
        pausedMountDirectories_.insert(journal_path::standardized(path_components::appending(
            path_components::resolvingExistingSymlinks(path_components::parent(mountPoint)),
            path_components::lastComponent(mountPoint))));
        if (!bundleID) continue;
        // The issue is given the paused set, so both spellings have to be inserted before it is
        // built.
        DataDirReadIssue issue(mountPoint, ManualMountPauseError::paused(), pausedMountDirectories_, isMountPoint_);
        if (issue.isExpectedMountPause()) readIssues_.push_back(issue);
    }
}

void DataDirScanner::recordJournalIssue(const Error& error) {
    // Unlike a folder that vanished during a scan, a journal that cannot be
    // read is never "nothing recorded": every failure, a missing file in the
    // error's chain included, is shown.
    DataDirReadIssue issue(journalFilePath(), error, pausedMountDirectories_, isMountPoint_);
    // One entry per journal path: a second failure, even with a different error, is neither listed
    // nor logged while the first is still in readIssues_.
    if (std::any_of(readIssues_.begin(), readIssues_.end(),
                    [&](const DataDirReadIssue& known) { return known.url() == issue.url(); }))
        return;
    readIssues_.push_back(issue);
    LogDetails details{{"error_code", "DATA-DIR-SCAN-READ-FAILED"}};
    for (auto& detail : AppLogger::errorDetails(error, "error")) details.push_back(std::move(detail));
    AppLogger::shared().logContext("应用数据目录读取失败，空间统计不完整", details, LogLevel::error);
    AppLogger::shared().logContext("路径状态[path]", AppLogger::pathStateDetails(issue.url()), LogLevel::error);
}

// A recorded identifier settles the matter alone, so a record naming another app is refused even
// if its mount point lies in this app's container. Only a record without one is judged by
// location, where Library/Containers/<id>/Data belongs to <id>.
bool DataDirScanner::recordBelongsToApp(const ContainerMountRecord& record, const std::string& bundleID) const {
    if (hasIdentifier(record.bundleIdentifier)) return *record.bundleIdentifier == bundleID;
    if (!isUsableFolderName(bundleID)) return false;
    std::string container =
        journal_path::standardized(path_components::appending(homeDir_, "Library/Containers/" + bundleID));
    std::string mountPoint = journal_path::standardized(record.mountPointPath);
    // The second test resolves both sides, which catches a container or mount point that is
    // reached through a link.
    return isAtOrBelow(mountPoint, container) || isAtOrBelow(resolvedRecordPath(mountPoint), resolvedRecordPath(container));
}

bool DataDirScanner::belongs(const std::optional<std::string>& recordedBundle, const std::string& folder,
                             const std::string& bundleID) const {
    std::string standardized = journal_path::standardized(folder);
    // The home test comes before the identifier, so even a record that names this app is ignored
    // when its folder lies outside the home folder in both spellings.
    if (!isBelow(standardized, homeDir_) && !isBelow(resolvedRecordPath(standardized), resolvedRecordPath(homeDir_))) return false;
    if (hasIdentifier(recordedBundle)) return *recordedBundle == bundleID;
    if (!isUsableFolderName(bundleID)) return false;
    return isAtOrBelow(standardized,
                       journal_path::standardized(path_components::appending(homeDir_, "Library/Containers/" + bundleID)));
}

// Leaves the status alone and replaces the policy, so the row still shows what was found on disk
// but can no longer be moved. The role is evaluated afresh, and the runtimeConflict reason makes
// isBlockingReason true for later steps.
void DataDirScanner::markConflict(DataDirItem& item) const {
    DataPathPolicy policy(homeDir_, partialWeChatMigrationEnabled_, weChatContainerIdentifier_);
    item.pathPolicy = DataPathPolicy::Decision{policy.evaluate(item.path).role, DataPathPolicy::Reason::runtimeConflict, false, false, false};
    item.isMigratable = false;
    item.nonMigratableReason = localized("此路径存在链接或挂载冲突，请先检查现有数据。");
}

// An unreadable transfer cannot say what it was doing, only which paths it holds. A row
// overlapping one of them becomes a conflict, and the first hit ends the search.
void DataDirScanner::markIfHeldByUnreadable(DataDirItem& item) const {
    if (!recoveryInspection_ || recoveryInspection_->unreadableTransfers.empty()) return;
    const std::string path = journal_path::standardized(item.path);
    const std::string resolved = resolvedRecordPath(path);
    for (const auto& record : recoveryInspection_->unreadableTransfers)
        for (const auto& held : record.heldPaths) {
            const std::string h = journal_path::standardized(held);
            for (const auto* p : {&path, &resolved})
                if (isAtOrBelow(*p, h) || isAtOrBelow(h, *p)) {
                    markConflict(item);
                    return;
                }
        }
}

// A starting row for a folder the journal knows but the folder search did not return. The local
// status is a placeholder: both passes of mergeRecoveryRecords overwrite it with what inspectItem
// finds.
DataDirItem DataDirScanner::newRecordRow(const std::string& folder, DataDirType type, const std::string& appName) const {
    DataDirItem item;
    item.name = data_dir_type::localizedTitle(type) + ": " + path_components::lastComponent(folder);
    item.path = folder;
    item.type = type;
    item.priority = DataDirPriority::critical;
    item.description = localized("容器内部数据目录");
    item.associatedAppName = appName;
    item.status = DataDirStatus::local;
    item.isMigratable = true;
    return item;
}

// Finds the folders whose data has demonstrably come home, keyed by standardized path. Each check
// drops the folder on doubt, because a folder listed here may be offered for moving again.
std::map<std::string, DataTransferRecord> DataDirScanner::completedRestores(
    const ContainerMountStore::Inspection& inspection) const {
    // The groups hold pointers into inspection.transfers, so they are valid only as long as that
    // inspection is.
    std::map<std::string, std::vector<const DataTransferRecord*>> groups;
    for (const auto& transfer : inspection.transfers)
        groups[journal_path::standardized(transfer.originalPath)].push_back(&transfer);

    std::map<std::string, DataTransferRecord> restores;
    for (const auto& [path, transfers] : groups) {
        // A single transfer that has not completed its switch rules out the folder, however many
        // others have.
        if (!std::all_of(transfers.begin(), transfers.end(),
                         [](const DataTransferRecord* t) { return t->isDataSwitchComplete(); }))
            continue;
        // A link or mount still recorded for the path means the journal regards the data as living
        // elsewhere.
        if (std::any_of(inspection.managedLinks.begin(), inspection.managedLinks.end(),
                        [&](const ManagedDataLinkRecord& link) { return link.originalPath == path; }) ||
            std::any_of(inspection.mounts.begin(), inspection.mounts.end(),
                        [&](const ContainerMountRecord& mount) { return mount.mountPointPath == path; }))
            continue;
        std::vector<const DataTransferRecord*> current;
        for (const auto* transfer : transfers) {
            // Follows the chain of operations back to front: if B names A as its prior operation
            // and C names B, then A and B are superseded and C alone is current.
            bool superseded = std::any_of(transfers.begin(), transfers.end(), [&](const DataTransferRecord* other) {
                return other != transfer && other->priorOperationID == transfer->operationID;
            });
            if (!superseded) current.push_back(transfer);
        }
        // Two unconnected chains leave two current transfers and a closed loop leaves none. In
        // neither case is there one last word on the folder.
        if (current.size() != 1) continue;
        const DataTransferRecord& restore = *current.front();
        // The last operation must be a restore that ended at the original path, with an identity
        // recorded for what it put there.
        if (restore.direction != DataTransferRecord::Direction::restore || restore.activePath != path ||
            restore.destinationPath != path || !restore.destinationIdentity)
            continue;
        try {
            // The folder on disk must be the very object the restore produced. One that was
            // replaced under the same name does not match, and one whose identity cannot be
            // captured is skipped.
            if (!restore.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(path))) continue;
        } catch (const std::exception&) {
            continue;
        }
        if (defaultIsMountPoint(path) || isSymbolicLinkPath(path)) continue;
        restores.emplace(path, restore);
    }
    return restores;
}

// Links are merged first and transfers second, so the transfer pass sees the rows and conflicts
// the link pass stored. Without a bundle ID or an inspection the rows stay untouched.
void DataDirScanner::mergeRecoveryRecords(ItemMap& items, const std::optional<std::string>& bundleID,
                                          const std::string& appName,
                                          const std::optional<std::string>& externalRootPath) {
    if (!bundleID || !recoveryInspection_) return;
    const ContainerMountStore::Inspection inspection = *recoveryInspection_;
    const std::string& app = *bundleID;
    DataPathPolicy policy(homeDir_, partialWeChatMigrationEnabled_, weChatContainerIdentifier_);
    std::map<std::string, DataTransferRecord> restores;
    // A journal with a validation error confirms no restore, so the map stays empty and mayMove
    // below is false for its transfers.
    if (!inspection.validationError) restores = completedRestores(inspection);

    // Returns a copy, so changes reach the map only through the assignment at the end of the pass.
    auto rowFor = [&](const std::string& folder, DataDirType type) {
        auto existing = items.find(folder);
        return existing != items.end() ? existing->second : newRecordRow(folder, type, appName);
    };

    for (const auto& link : inspection.managedLinks) {
        std::string folder = journal_path::standardized(link.originalPath);
        auto type = data_dir_type::fromRawValue(link.dataDirType);
        if (!type || !belongs(link.bundleIdentifier, folder, app)) continue;
        std::string destination = journal_path::standardized(link.destinationPath);
        Inspection found = inspectItem(folder, *type);
        DataDirItem row = rowFor(folder, *type);
        row.hasManagedLinkRecord = true;
        row.linkedDestination = destination;
        // The record counts as linked only if the link on disk leads to the recorded destination;
        // a link to another place goes to the conflict branch.
        if (found.linkedDestination && journal_path::standardized(*found.linkedDestination) == destination) {
            row.status = DataDirStatus::linked;
            row.autoMountPaused = isAutoMountPaused(row.path);
            // Must follow the status assignment, since it may turn linked into needsNormalization.
            learnAndNormalize(row, destination, externalRootPath);
        } else {
            row.status = found.status;
            // An absent folder contradicts nothing and keeps its notFound status. Anything else
            // found here disagrees with the record.
            if (found.status != DataDirStatus::notFound) markConflict(row);
        }
        try {
            // A correct link is not enough: if another object now stands at the destination, the
            // row is a conflict too.
            if (!link.destinationIdentity.matchesFilesystemObject(DataPathIdentity::capture(destination)))
                markConflict(row);
        } catch (const std::exception&) {
            // A destination that cannot be examined (a drive not connected) proves nothing either way.
        }
        items[journal_path::standardized(row.path)] = row;
    }

    for (const auto& transfer : inspection.transfers) {
        std::string folder = journal_path::standardized(transfer.originalPath);
        auto type = data_dir_type::fromRawValue(transfer.dataDirType);
        if (!type || !belongs(transfer.bundleIdentifier, folder, app)) continue;
        DataDirItem row;
        // A row already present keeps the status the search or the link pass gave it; only a new
        // row is inspected here.
        if (auto existing = items.find(folder); existing != items.end()) {
            row = existing->second;
        } else {
            row = newRecordRow(folder, *type, appName);
            Inspection found = inspectItem(folder, *type);
            row.status = found.status;
            row.linkedDestination = found.linkedDestination;
            row.autoMountPaused = isAutoMountPaused(row.path);
            if (found.status == DataDirStatus::linked && found.linkedDestination)
                learnAndNormalize(row, *found.linkedDestination, externalRootPath);
        }
        auto restore = restores.find(folder);
        // With a confirmed restore, all transfers of the folder report its ID: after move 1 and
        // restore 2, both passes over the row set 2.
        row.recoveryOperationID = restore != restores.end() ? restore->second.operationID : transfer.operationID;
        if (transfer.mode == DataTransferRecord::Mode::mount) row.hasMountTransferRecord = true;
        row.hasCompletedRestore = restore != restores.end();
        // A finished transfer must not soften a conflict or read failure already on the row, for
        // instance one left by an earlier unfinished transfer of the same folder.
        if (transfer.isDataSwitchComplete() && !isBlockingReason(row.pathPolicy)) {
            auto decision = policy.evaluate(row.path);
            // Moving again needs a confirmed restore, a policy that permits it and a folder that
            // is local now. A finished move whose folder is a link fails this and only shows the
            // retained original.
            bool mayMove = restore != restores.end() && decision.canMigrate && row.status == DataDirStatus::local;
            row.pathPolicy =
                DataPathPolicy::Decision{decision.role, DataPathPolicy::Reason::retainedOriginal, mayMove, false, false};
            row.isMigratable = mayMove;
            row.nonMigratableReason = localized("原件仍保留，清理后才会释放空间。");
        } else {
            markConflict(row);
        }
        items[journal_path::standardized(row.path)] = row;
    }
}

}  // namespace moorwick
