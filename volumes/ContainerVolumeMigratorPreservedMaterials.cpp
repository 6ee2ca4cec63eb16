// The leftovers of volume restores that ended without their switch: the local
// copy the restore was building beside the folder, and its recovery mount
// point. Only what is provably the restore's own goes, and only while the
// folder's place still holds the data the copy was made from; the journal
// entry, the place and its parent are proved once more after the last wait,
// right before the removal. A material that fails stays in the journal with
// a retry time; the others go on.
#include "core/fs/DurableFileIO.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/VolumeStateClassifier.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <algorithm>
#include <dirent.h>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;
using Direction = DataTransferRecord::Direction;
using Mode = DataTransferRecord::Mode;
using Phase = DataTransferRecord::Phase;

using container_volume_migrator_support::describe;

// The materials this cleanup is for: the unswitched mount restore a material
// stands for, with what its removal needs recorded.
bool qualifies(const DataTransferMaterial& m) {
    if (m.mode != Mode::mount || m.direction != Direction::restore || m.volumeUUID || !m.recoveryRecord) return false;
    const DataTransferRecord& r = *m.recoveryRecord;
    return r.operationID == m.id && !r.isDataSwitchComplete() && r.mode == Mode::mount &&
           r.direction == Direction::restore && r.originalPath == m.originalPath && r.appName == m.appName &&
           r.destinationIdentity && r.preparationParentIdentity && r.stagingPath;
}

using container_volume_migrator_support::parsedSnapshot;

bool emptyDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw posixError(errno, path);
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

}  // namespace

std::vector<std::string> ContainerVolumeMigrator::RetainedCleanup::cleanupPreservedRestoreMaterials(
    const std::optional<std::string>& path, std::optional<bool> ignoresRetryBackoff) {
    std::vector<DataTransferMaterial> materials;
    try {
        ContainerMountInspection journal = volumes_.store_->recordsForInspection();
        if (journal.validationError) return {};
        materials = std::move(journal.preservedMaterials);
    } catch (const std::exception&) {
        return {};  // a journal that cannot be read holds nothing this run could prove
    }
    const bool honoursBackoff = ignoresRetryBackoff ? !*ignoresRetryBackoff : CleanupRetryContext::automatic();
    const DiskEjectionPauseStore pauses(pc::appending(volumes_.dataDirectory(), DiskEjectionPauseStore::fileName));

    std::vector<std::string> failures;
    for (const auto& material : materials) {
        // Pauses are read anew for each material; one that cannot be read
        // ends the whole run, since nothing could be proved unpaused.
        try {
            if (material.recoveryRecord && volumes_.store_->manualMountPauseBlocks(*material.recoveryRecord)) continue;
            if (pauses.snapshot().blocks({material.volumeUUID}, material.paths, material.containerUUID)) continue;
        } catch (const std::exception& failure) {
            return {describe(failure)};
        }
        if (honoursBackoff && material.nextAutomaticRetryAt && CleanupRetryContext::now() < *material.nextAutomaticRetryAt)
            continue;
        if (path && *path != material.originalPath) continue;
        if (!qualifies(material)) continue;
        try {
            removePreservedRestoreMaterial(material);
        } catch (const std::exception& failure) {
            failures.push_back(material.appName + ": " + describe(failure));
            Recovery(volumes_).recordCleanupRetry(CleanupRetryTarget::material(material.id), true,
                                                  CleanupRetryContext::now());
        }
    }
    return failures;
}

void ContainerVolumeMigrator::RetainedCleanup::removePreservedRestoreMaterial(const DataTransferMaterial& material) {
    const DataTransferRecord& record = *material.recoveryRecord;
    const std::string original = material.originalPath;
    const std::string parent = pc::parent(original);
    // The copy of a volume restore, named as the restore names it; the name a
    // symbolic-link restore uses is none of this material's.
    const std::string staging = pc::appending(parent, DataTransferRecord::volumeRestoreStagingName(material.id));
    const std::string removalName = pc::appending(pc::parent(staging), DataTransferRecord::deletingName(material.id));
    const std::string recoveryMountPoint = pc::appending(volumes_.stagingMountRootPath_, "recovery-" + material.id);
    auto conflict = [&] { return Failure::conflict(original); };

    // The record and the place still tell one story.
    if (staging != *record.stagingPath) throw conflict();
    for (const auto& p : material.paths)
        if (p != staging && p != removalName && p != recoveryMountPoint) throw conflict();
    if (!volumes_.existingRealDirectory(original)) throw conflict();
    if (!DataPathIdentity::capture(parent).matchesFilesystemObject(*record.preparationParentIdentity))
        throw conflict();
    // The local copy switched into the place would be the live data, not a leftover.
    if (DataPathIdentity::capture(original).matchesFilesystemObject(*record.destinationIdentity)) throw conflict();
    for (const auto& t : volumes_.store_->transfers())
        if (t.originalPath == original && !t.rollbackCompletedAt && t.phase != Phase::awaitingUserVerification &&
            t.phase != Phase::cleanupRequested)
            throw conflict();

    const bool placeIsMount = volumes_.isMountPoint_(original);
    volumes_.safety_->requireNoKnownWriters(original, record.bundleIdentifier, false,
                                            placeIsMount ? volumeSystemArtifacts() : std::set<std::string>{},
                                            DataOperationSafety::ProcessInspectionMode::writers);
    if (placeIsMount) {
        const auto mounts = volumes_.store_->recordsStrict();
        auto mount = std::find_if(mounts.begin(), mounts.end(),
                                  [&](const ContainerMountRecord& m) { return m.mountPointPath == original; });
        if (mount == mounts.end()) throw conflict();
        volumes_.requireExpectedVolume(mount->volumeUUID, original);
    }
    // Remembered after the waits above: the removal relies on exactly this object.
    const DataPathIdentity placeIdentity = DataPathIdentity::capture(original);
    if (!placeIdentity.matchesFilesystemObject(record.sourceIdentity) || !VolumePathProbe::isReadableDirectory(original))
        throw conflict();

    // From the checkpoint on, the material as the journal returned it is the expected one.
    DataTransferMaterial expected = material;
    if (const auto located = TreeCopySession::retainedRemovalPath(staging, material.id)) {
        if (volumes_.isMountPoint_(*located) || Volumes::isSymbolicLink(*located) ||
            !DataPathIdentity::capture(*located).matchesFilesystemObject(*record.destinationIdentity))
            throw Failure::conflict(*located);
        const bool copyIsMount = volumes_.isMountPoint_(*located);
        volumes_.safety_->requireNoKnownWriters(*located, std::nullopt, false,
                                                copyIsMount ? volumeSystemArtifacts() : std::set<std::string>{},
                                                DataOperationSafety::ProcessInspectionMode::writers);

        const bool resumed = record.preparationRemovalBaseline.has_value();
        TreeCopySnapshot against;
        if (resumed) {
            against = parsedSnapshot(*record.preparationRemovalBaseline);
        } else {
            if (record.baseline) {
                against = TreeCopySession::verifiedCopySnapshot(*located, parsedSnapshot(*record.baseline),
                                                                TreeCopyProfile::strictData,
                                                                DataTransferVerification::copyResult);
            } else if (record.sourceBaseline) {
                against = TreeCopySession::partialCopySnapshot(*located, original,
                                                               parsedSnapshot(*record.sourceBaseline),
                                                               DiskUtility::mountedVolumeUUID(original));
            } else {
                throw Failure::inspection(original);
            }
            expected = volumes_.store_->checkpointPreservedRemoval(baseline_file::encode(against), material);
        }

        DurableFileIO::syncTree(original, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
        if (volumes_.store_->preservedMaterial(material.id) != expected) throw conflict();
        if (DataPathIdentity::capture(original) != placeIdentity) throw conflict();
        if (!DataPathIdentity::capture(parent).matchesFilesystemObject(*record.preparationParentIdentity))
            throw conflict();
        TreeCopySession::removeVerifiedCopy(staging, against, TreeCopySession::OwnershipRole::source, resumed,
                                            record.destinationIdentity->volumeUUID, material.id, true,
                                            TreeCopyProfile::strictData);
        DurableFile::syncDirectory(pc::parent(staging), false);
    }

    if (Volumes::verifiedResumeEntryExists(recoveryMountPoint)) {
        if (volumes_.isMountPoint_(recoveryMountPoint) || Volumes::isSymbolicLink(recoveryMountPoint) ||
            !volumes_.existingRealDirectory(recoveryMountPoint) || !emptyDirectory(recoveryMountPoint))
            throw Failure::conflict(recoveryMountPoint);
        volumes_.removeEmptyMountPoint(recoveryMountPoint);
    }
    volumes_.store_->removePreservedMaterialRecord(expected);
}

}  // namespace moorwick
