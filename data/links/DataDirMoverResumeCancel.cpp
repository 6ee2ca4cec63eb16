// Rolling back an interrupted copy: only what provably is this transfer's own
// partial copy goes, anchored in a snapshot written to the journal before the
// first entry is removed, so that a removal cut short resumes against that
// snapshot under the copy's deleting name. The data in use is never touched,
// and the record is ended in the same locked step as its last proof.
#include "data/links/DataDirMover.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "data/links/DataDirMoverSupport.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;

using data_dir_mover_support::decodeSnapshot;

bool namesRecorded(const std::string& path, const DataPathIdentity& recorded) {
    return DataPathIdentity::capture(path).matchesFilesystemObject(recorded);
}

// The copy's place with its parent's links resolved, as its removal names it.
std::string removalLocation(const std::string& preparation) {
    std::error_code ignored;
    const auto parent = std::filesystem::weakly_canonical(pc::parent(preparation), ignored);
    const std::string resolved = parent.empty() ? pc::parent(preparation) : parent.string();
    return volume_facts::standardizedPath(pc::appending(resolved, pc::lastComponent(preparation)));
}

}  // namespace

void DataDirMover::cancelPreparation(const DataTransferRecord& given, bool /*preserveUnclaimedMaterials*/) {
    undoPreparation(given, false);
}

void DataDirMover::removePreparedCopy(DataTransferRecord& record, const std::string& source,
                                      const std::string& preparation, const std::string& at, bool sourceChanged) {
    const std::string preparationParent = pc::parent(preparation);
    const bool verifySource = !sourceChanged;
    // ---- 8. Proof before the writer checks.
    if (!record.destinationIdentity || !record.preparationParentIdentity || !record.sourceBaseline)
        throw Failure::inspection(at);
    if (isSymbolicLink(at) || DataOperationSafety::isMountPoint(at)) throw Failure::inspection(at);
    if (!namesRecorded(at, *record.destinationIdentity)) throw Failure::conflict(at);
    if (!sourceChanged)
        safety_->requireNoKnownWriters(source, record.bundleIdentifier, false, {},
                                       DataOperationSafety::ProcessInspectionMode::writers);
    safety_->requireNoKnownWriters(at, std::nullopt, false, {}, DataOperationSafety::ProcessInspectionMode::writers);

    // ---- 9. Everything again after the wait.
    preparationSource(record, verifySource, true);
    if (!namesRecorded(at, *record.destinationIdentity)) throw Failure::conflict(at);
    if (!namesRecorded(preparationParent, *record.preparationParentIdentity)) throw Failure::conflict(preparationParent);

    // ---- 10. The removal, against a snapshot the journal holds first.
    TreeCopySnapshot removalBaseline;
    const bool resumed = record.preparationRemovalBaseline.has_value();
    if (resumed) {
        removalBaseline = decodeSnapshot(*record.preparationRemovalBaseline);
    } else {
        if (entryExists(markerPath(at))) throw Failure::conflict(at);
        const TreeCopySnapshot sourceBaseline = decodeSnapshot(*record.sourceBaseline);
        // A refused transfer's source may have changed, while it was copied
        // or after: the copy is this transfer's as far as the baseline and
        // the source, as it is now, account for every node of it.
        removalBaseline = sourceChanged
                              ? TreeCopySession::partialCopyOfChangedSourceSnapshot(at, source, sourceBaseline)
                              : TreeCopySession::partialCopySnapshot(at, source, sourceBaseline,
                                                                     record.sourceIdentity.volumeUUID);
        record.preparationRemovalBaseline = baseline_file::encode(removalBaseline);
        record.preparationRemovalParentIdentity = DataPathIdentity::capture(preparationParent);
        store_->updateTransfer(record);
        faultPoint("datamover.cancel.removalRecorded");
    }
    syncTree(source);
    WriterAdmission::recheck(journalDirectory());
    MigrationExecution::checkpoint();
    const std::string location = removalLocation(preparation);
    if (resumed && !TreeCopySession::retainedRemovalPath(location, record.operationID))
        throw TreeCopyError::verificationFailed(location);
    if (auto progress = DataTransferSession::progress()) progress->verify(DataTransferVerification::retainedCopy);
    TreeCopySession::removeRetainedCopy(location, removalBaseline, record.operationID,
                                        record.destinationIdentity->volumeUUID, resumed,
                                        TreeCopyProfile::strictData);
    synchronize(preparationParent);
    faultPoint("datamover.cancel.removed");
}

void DataDirMover::undoPreparation(const DataTransferRecord& given, bool sourceChanged) {
    DataTransferRecord record = given;
    const data_dir_mover_support::HoldingFolderTimeKept holdingFolderTime(given);
    const bool restore = record.direction == DataTransferRecord::Direction::restore;
    // A source that changed is still the recorded object, never read
    // against its baseline: the copy alone proves what goes.
    const bool verifySource = !sourceChanged;
    const auto reproof = [&](const DataTransferRecord& r) {
        return [this, r, verifySource] { preparationSource(r, verifySource, false); };
    };

    // ---- 1-2. The source is still the recorded one; where the copy was built.
    const std::string source = preparationSource(record, verifySource, true);
    const std::string preparation = record.preparationPath ? *record.preparationPath
                                    : (restore && record.stagingPath) ? pc::appending(*record.stagingPath, stagedDataName)
                                                                      : record.destinationPath;
    const std::string preparationParent = pc::parent(preparation);

    // ---- 3. A restore whose copy and staging folder are already gone.
    if (restore && record.preparationRemovalBaseline && record.stagingParentIdentity && !entryExists(preparationParent)) {
        const std::string stagingParent = pc::parent(preparationParent);
        if (!namesRecorded(stagingParent, *record.stagingParentIdentity)) throw Failure::conflict(stagingParent);
        synchronize(stagingParent);
        store_->endUnswitchedTransfer(record, std::nullopt, reproof(record));
        return;
    }

    // ---- 4. Nothing was ever copied.
    if (!record.sourceBaseline && !record.destinationIdentity) {
        if (record.isUnstartedSymlinkMigration() && !record.preparationPath) {
            store_->cancelUnstartedMigration(record, [this, record] { requireUnstartedMigrationFilesystem(record); });
            return;
        }
        if (record.isUnstartedSymlinkRestore()) {
            cancelUnstartedRestore(record);
            return;
        }
    }

    // ---- 5. The folder the copy lives in is the recorded one.
    if (record.preparationParentIdentity) {
        if (!namesRecorded(preparationParent, *record.preparationParentIdentity))
            throw Failure::conflict(preparationParent);
    } else if (!restore && record.destinationVolumeUUID && entryExists(preparationParent)) {
        // A migration stopped before it made its destination folder left
        // nothing below it to prove; the checks below still find nothing there.
        requireDestinationVolume(preparationParent, *record.destinationVolumeUUID);
    }

    // ---- 6. What is left of the copy, under its own or its deleting name.
    const auto target = TreeCopySession::retainedRemovalPath(preparation, record.operationID);
    const bool unclaimedRoot = target && !record.destinationIdentity && record.preparationParentIdentity &&
                               pc::lastComponent(*target) == pc::lastComponent(preparation);
    if (unclaimedRoot) {
        // ---- 6a. Stopped after the copy's root was made, before the journal
        // knew it: it goes only as the empty folder it was made as.
        WriterAdmission::recheck(journalDirectory());
        try {
            TreeCopySession::removeUnclaimedRoot(preparation, *record.preparationParentIdentity);
        } catch (const TreeCopyError&) {
            throw Failure::conflict(preparation);
        }
        faultPoint("datamover.cancel.unclaimedRootRemoved");
    } else if (!target) {
        // ---- 7. Nothing left; a root that was created must have gone through our removal.
        if (record.destinationIdentity) {
            if (!record.preparationRemovalParentIdentity) throw Failure::inspection(preparation);
            if (!namesRecorded(preparationParent, *record.preparationRemovalParentIdentity))
                throw Failure::conflict(preparationParent);
            synchronize(preparationParent);
        } else if (entryExists(preparation)) {
            throw Failure::inspection(preparation);
        }
    } else {
        // ---- 8-10. Proven this transfer's copy, then removed.
        removePreparedCopy(record, source, preparation, *target, sourceChanged);
    }

    // ---- 11. A migration built elsewhere must not find its destination taken.
    if (!restore && preparation != record.destinationPath && entryExists(record.destinationPath))
        throw Failure::conflict(record.destinationPath);

    // ---- 12. The empty staging folder goes.
    if (record.stagingPath && entryExists(*record.stagingPath)) {
        const std::string staging = *record.stagingPath;
        if (!record.stagingParentIdentity || isSymbolicLink(staging) || DataOperationSafety::isMountPoint(staging))
            throw Failure::inspection(staging);
        // The recorded folder, or the marked one a kill left before its
        // identity was recorded.
        if (!data_dir_mover_support::isOwnStagingFolder(staging, record.stagingIdentity))
            throw Failure::conflict(staging);
        if (!namesRecorded(pc::parent(staging), *record.stagingParentIdentity)) throw Failure::conflict(pc::parent(staging));
        WriterAdmission::recheck(journalDirectory());
        if (!std::filesystem::is_empty(staging)) throw Failure::conflict(staging);
        if (::rmdir(staging.c_str()) != 0) throw Failure::conflict(staging);
        synchronize(pc::parent(staging));
        faultPoint("datamover.cancel.stagingRemoved");
    }

    // ---- 13-14. The record ends with its last proof.
    store_->endUnswitchedTransfer(record, std::nullopt, reproof(record));
    faultPoint("datamover.cancel.ended");
    invalidateSizeCache(preparation);
    invalidateSizeCache(record.originalPath);
    if (record.stagingPath) invalidateSizeCache(*record.stagingPath);
}

}  // namespace moorwick
