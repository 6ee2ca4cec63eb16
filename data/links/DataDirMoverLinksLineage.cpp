// Which retained copies belong together, and the proof that the live data is
// exactly where the newest record says before any of them may go. Nothing
// here deletes: the removers of each mode do, and re-check their own records.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "data/links/RetainedLineage.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <map>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using Direction = DataTransferRecord::Direction;
using Mode = DataTransferRecord::Mode;

const DataTransferRecord* findRecord(const std::vector<DataTransferRecord>& transfers, const std::string& id) {
    auto found = std::find_if(transfers.begin(), transfers.end(),
                              [&](const DataTransferRecord& r) { return r.operationID == id; });
    return found == transfers.end() ? nullptr : &*found;
}

bool identityMatches(const DataPathIdentity& recorded, const std::string& path,
                     const std::optional<std::string>& volumeUUID = std::nullopt) {
    return recorded.matchesFilesystemObject(DataPathIdentity::capture(path, volumeUUID));
}

bool isVolumeMountPoint(const std::string& path) {
    auto mountPoint = DiskUtility::mountedVolumePath(path);
    if (!mountPoint) return false;
    const auto forms = DiskUtility::equivalentPaths(path);
    return std::find(forms.begin(), forms.end(), *mountPoint) != forms.end();
}

using data_dir_mover_support::samePlace;

}  // namespace

std::vector<DataTransferRecord> DataDirMover::retainedLineage(const std::string& operationID) {
    auto lineage = retainedLineageIn(store().transfers(), operationID);
    // A member that cannot be read would be missing from the chain.
    store().requireNotHeldByUnreadable(lineage.empty() ? std::string() : lineage.back().originalPath, Mode::symlink,
                                       operationID);
    return lineage;
}

std::vector<DataTransferRecord> retainedLineageIn(const std::vector<DataTransferRecord>& transfers,
                                                  const std::string& operationID) {
    const DataTransferRecord* current = findRecord(transfers, operationID);
    if (!current) return {};
    const std::string path = current->originalPath;
    std::set<std::string> visited{current->operationID};
    std::vector<DataTransferRecord> lineage;
    for (;;) {
        // A member whose copy is already gone needs no baseline: nothing of it
        // will be verified again, but it still links the chain.
        if (current->originalPath != path || !current->isDataSwitchComplete() ||
            (!current->baseline && !current->retainedCopyRemovedAt) || !current->destinationIdentity ||
            !current->backupPath || !current->backupIdentity)
            throw Failure::inspection(path);
        lineage.push_back(*current);
        if (!current->priorOperationID) break;
        const DataTransferRecord* predecessor = findRecord(transfers, *current->priorOperationID);
        if (!predecessor) break;
        if (!current->followsLocation(*predecessor)) throw Failure::conflict(path);
        if (!visited.insert(predecessor->operationID).second) throw Failure::inspection(path);
        current = predecessor;
    }
    std::reverse(lineage.begin(), lineage.end());
    return lineage;
}

std::vector<DataTransferRecord> DataDirMover::completedRestoreLineage(const std::string& localPath) {
    const std::string& path = localPath;
    const auto transfers = store().transfers();
    std::vector<const DataTransferRecord*> candidates;
    for (const auto& r : transfers)
        if (r.originalPath == path && !r.rollbackCompletedAt) candidates.push_back(&r);
    std::vector<const DataTransferRecord*> restores;
    for (const auto* r : candidates) {
        if (r->direction != Direction::restore || !r->isDataSwitchComplete()) continue;
        const bool hasLiveSuccessor = std::any_of(transfers.begin(), transfers.end(), [&](const DataTransferRecord& t) {
            return t.priorOperationID == r->operationID && !t.rollbackCompletedAt;
        });
        if (!hasLiveSuccessor) restores.push_back(r);
    }
    if (restores.empty()) return {};
    if (restores.size() > 1) throw Failure::conflict(path);
    store().requireNotHeldByUnreadable(path, Mode::symlink);
    const DataTransferRecord& restore = *restores.front();
    auto lineage = retainedLineage(restore.operationID);

    std::set<std::string> lineageIDs, candidateIDs;
    for (const auto& r : lineage) lineageIDs.insert(r.operationID);
    for (const auto* r : candidates) candidateIDs.insert(r->operationID);
    if (lineageIDs != candidateIDs || restore.activePath != path || restore.destinationPath != path ||
        isSymbolicLink(path) || isVolumeMountPoint(path) || store().managedLink(path) || !restore.destinationIdentity ||
        !identityMatches(*restore.destinationIdentity, path))
        throw Failure::conflict(path);
    return lineage;
}

void DataDirMover::verifyAutomaticCleanup(const std::vector<DataTransferRecord>& lineage, bool requireUnchangedActive) {
    (void)requireUnchangedActive;  // every caller asks for the proof below, which is the whole check
    const bool removesSomething = std::any_of(lineage.begin(), lineage.end(), [](const DataTransferRecord& r) {
        return !r.cleanupDisposition && !r.retainedCopyRemovedAt;
    });
    if (!removesSomething) return;

    const DataTransferRecord& newest = lineage.back();
    const auto transfers = store().transfers();
    const bool superseded = std::any_of(transfers.begin(), transfers.end(), [&](const DataTransferRecord& t) {
        return t.priorOperationID == newest.operationID;
    });
    if (superseded || !newest.destinationIdentity) throw Failure::conflict(newest.originalPath);

    const std::string& active = newest.activePath;
    const std::string& original = newest.originalPath;
    if (newest.direction == Direction::restore) {
        if (newest.activePath != original || newest.destinationPath != original || isSymbolicLink(original) ||
            store().managedLink(original))
            throw Failure::conflict(original);
    } else {
        const auto link = store().managedLink(original);
        if (!link || link->operationID != newest.operationID || link->destinationPath != newest.destinationPath ||
            newest.activePath != newest.destinationPath ||
            !link->destinationIdentity.matchesFilesystemObject(*newest.destinationIdentity) ||
            !isSymbolicLink(original) || !samePlace(original, active))
            throw Failure::conflict(original);
    }
    if (!identityMatches(*newest.destinationIdentity, active)) throw Failure::conflict(active);
    safety().requireNoKnownWriters(active, newest.bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    // The writer look waited on other processes: the data may have moved meanwhile.
    if (!identityMatches(*newest.destinationIdentity, active)) throw Failure::conflict(active);
    recordWriterFreeActiveData(active, *newest.destinationIdentity);
}

void DataDirMover::verifyAndCleanUpLineage(const std::vector<DataTransferRecord>& lineage,
                                           const std::string& operationID, bool requireUnchangedActive) {
    const auto thread = std::this_thread::get_id();
    {
        std::lock_guard guard(mutex_);
        writerFreeActiveData_[thread] = {};
    }
    // On every way out: a proof never outlives the removals it was made for.
    struct Forget {
        DataDirMover& mover;
        std::thread::id thread;
        ~Forget() {
            std::lock_guard guard(mover.mutex_);
            mover.writerFreeActiveData_.erase(thread);
        }
    } forget{*this, thread};
    verifyAutomaticCleanup(lineage, requireUnchangedActive);
    cleanupRetainedLineage(operationID);
}

void DataDirMover::recordWriterFreeActiveData(const std::string& active, const DataPathIdentity& identity) {
    std::lock_guard guard(mutex_);
    auto it = writerFreeActiveData_.find(std::this_thread::get_id());
    if (it != writerFreeActiveData_.end()) it->second.proven.emplace(active, identity);
}

bool DataDirMover::spendWriterFreeActiveData(const std::string& active, const DataPathIdentity& identity) {
    std::lock_guard guard(mutex_);
    auto it = writerFreeActiveData_.find(std::this_thread::get_id());
    if (it == writerFreeActiveData_.end() || !it->second.proven) return false;
    const bool same = it->second.proven->first == active && it->second.proven->second == identity;
    // Spent either way: only the first removal after the proof follows it closely.
    it->second.proven.reset();
    return same;
}

void DataDirMover::cleanupRetainedLineage(const std::string& operationID) {
    const auto lineage = retainedLineage(operationID);
    std::exception_ptr firstFailure;
    for (const auto& member : lineage) {
        TaskContext::checkCancellation();
        try {
            if (member.mode == Mode::symlink)
                cleanupRetainedTransfer(member.operationID);
            else
                retainedMountService()->cleanupRetainedTransfer(member.operationID);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            TaskContext::checkCancellation();
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

std::shared_ptr<DataDirMover::RetainedMountService> DataDirMover::retainedMountService() {
    if (mountMigrator_) return mountMigrator_;
    if (makeMountService_) return makeMountService_();
    // The volume layer sits above this one; a mover made without it cannot
    // prove or clean a volume member, and says so instead of guessing.
    throw Failure::inspection(homeDir());
}

DataDirMover::CleanupContext DataDirMover::cleanupContext(const DataTransferRecord& transfer) {
    const DataTransferRecord location = store().completedLocation(transfer.operationID);
    if (location.mode == Mode::mount && location.direction == Direction::migrate)
        retainedMountService()->requireActiveData(location);
    return cleanupLocation(transfer);
}

DataDirMover::CleanupContext DataDirMover::cleanupLocation(const DataTransferRecord& transfer) {
    const auto transfers = store().transfers();
    std::set<std::string> lineage;
    for (const auto& id : transferDescendants(transfer.operationID, transfers))
        for (const auto& ancestor : transferAncestors(id, transfers)) lineage.insert(ancestor);

    const DataTransferRecord location = store().completedLocation(transfer.operationID);
    const std::string active = location.activePath;
    if (!location.destinationIdentity) throw Failure::inspection(active);
    const DataPathIdentity& identity = *location.destinationIdentity;
    const std::string& original = transfer.originalPath;
    std::optional<std::string> activeLinkPath;

    if (location.direction == Direction::restore) {
        if (isSymbolicLink(original) || isVolumeMountPoint(original) || original != active) throw Failure::conflict(original);
        if (!identityMatches(identity, active)) throw Failure::conflict(active);
    } else if (location.mode == Mode::mount) {
        const auto mounted = isSymbolicLink(active) ? std::nullopt : DiskUtility::mountedVolumeUUID(active);
        if (!isVolumeMountPoint(active) || !location.createdVolumeUUID || !mounted ||
            ascii_case::uppercased(*mounted) != ascii_case::uppercased(*location.createdVolumeUUID) ||
            !identityMatches(identity, active, mounted))
            throw Failure::conflict(active);
    } else {
        const auto link = store().managedLink(location.originalPath);
        if (!link || link->operationID != location.operationID || link->destinationPath != active ||
            !link->destinationIdentity.matchesFilesystemObject(identity))
            throw Failure::conflict(original);
        // A link that leads elsewhere is a conflict; no link at all is not:
        // the data on the drive is still the live copy.
        if (isSymbolicLink(original) ? !samePlace(original, active) : entryExists(original))
            throw Failure::conflict(original);
        if (!identityMatches(identity, active)) throw Failure::conflict(active);
        activeLinkPath = link->originalPath;
    }
    return CleanupContext{active, identity, lineage, activeLinkPath};
}

}  // namespace moorwick
