// Withdrawing a restore whose copy never started: only when the disk proves
// that nothing was switched (the external copy is the recorded one, the local
// entry is still its link, or gone with the managed link intact) and the
// staging folder is the recorded, empty folder. The proof, the removal of the
// staging folder and the removal of the record are one journal transition.
#include "data/links/DataDirMover.hpp"

#include "core/locks/WriterAdmission.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "data/links/DataDirMoverSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace moorwick {

namespace {

bool matchesRecorded(const std::string& path, const std::optional<DataPathIdentity>& recorded) {
    return recorded && DataPathIdentity::capture(path).matchesFilesystemObject(*recorded);
}

using data_dir_mover_support::isMountPoint;
using data_dir_mover_support::isOwnStagingFolder;

}  // namespace

void DataDirMover::finishUnstartedRestoreIfNeeded(const std::string& localPath) {
    const std::string path = volume_facts::standardizedPath(localPath);
    for (const auto& record : store_->transfers()) {
        if (record.originalPath != path || !record.isUnstartedSymlinkRestore()) continue;
        if (isRunning(RunningSet::restores, record.operationID)) throw DataOperationSafetyFailure::occupied(path);
        cancelUnstartedRestore(record);
    }
}

bool DataDirMover::removeUnstartedRestoreIntentIfSafe(const DataTransferRecord& record) {
    if (!record.isUnstartedSymlinkRestore()) return false;
    try {
        const auto stored = store_->transfer(record.operationID);
        if (!stored || !stored->isUnstartedSymlinkRestore()) return false;
        cancelUnstartedRestore(*stored);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void DataDirMover::cancelUnstartedRestore(const DataTransferRecord& record) {
    const auto link = store_->managedLink(record.originalPath);
    store_->cancelUnstartedSymlinkRestore(record, [&] {
        using Failure = DataOperationSafetyFailure;
        if (!record.backupPath || !record.stagingPath) throw Failure::inspection(record.originalPath);
        const std::string external = *record.backupPath;
        const std::string original = record.originalPath;
        const std::string staging = *record.stagingPath;
        const std::string parent = path_components::parent(staging);

        // The external copy is the recorded one and the local entry was never
        // switched: still its link, or gone while the managed link stands.
        const auto requireUnswitchedSourceAndEntry = [&] {
            if (isSymbolicLink(external)) throw Failure::conflict(external);
            if (!matchesRecorded(external, record.sourceIdentity)) throw Failure::conflict(external);
            if (isSymbolicLink(original)) {
                if (DataPathTopology::relationship(original, external) != DataPathTopology::Relationship::same)
                    throw Failure::conflict(original);
                return;
            }
            if (entryExists(original)) throw Failure::conflict(original);
            if (!link || !record.priorOperationID || link->operationID != *record.priorOperationID ||
                link->destinationPath != external ||
                !link->destinationIdentity.matchesFilesystemObject(record.sourceIdentity))
                throw Failure::conflict(original);
        };

        requireUnswitchedSourceAndEntry();
        if (!record.stagingParentIdentity) {
            if (!record.stagingIdentity && !entryExists(staging)) return;
            throw Failure::inspection(staging);
        }
        if (!matchesRecorded(parent, record.stagingParentIdentity)) throw Failure::conflict(parent);
        if (entryExists(staging)) {
            if (!path_entry::isFolder(staging) || isSymbolicLink(staging) || isMountPoint(staging))
                throw Failure::conflict(staging);
            // The recorded folder, or the marked one a kill left before its
            // identity was recorded.
            if (!isOwnStagingFolder(staging, record.stagingIdentity)) throw Failure::conflict(staging);
            if (!std::filesystem::is_empty(staging)) throw Failure::conflict(staging);
            WriterAdmission::recheck(journalDirectory());
            if (!matchesRecorded(parent, record.stagingParentIdentity)) throw Failure::conflict(parent);
            if (!isOwnStagingFolder(staging, record.stagingIdentity)) throw Failure::conflict(staging);
            if (::rmdir(staging.c_str()) != 0) {
                throw posixError(errno ? errno : EIO, staging);
            }
        }
        if (!matchesRecorded(parent, record.stagingParentIdentity)) throw Failure::conflict(parent);
        synchronize(parent);
        if (!matchesRecorded(parent, record.stagingParentIdentity)) throw Failure::conflict(parent);
        if (entryExists(staging)) throw Failure::conflict(staging);
        requireUnswitchedSourceAndEntry();
    });
}

}  // namespace moorwick
