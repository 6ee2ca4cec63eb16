// The forward migration of one data folder onto a volume of its own: every
// check before anything changes, the journal record begun before the volume
// exists, the volume created (optionally encrypted) and mounted at a private
// staging folder with its markers, then the verified copy, the original moved
// aside and the volume mounted at the folder's own path. Each value the
// recovery needs reaches the journal before the step that could leave the
// matching object behind; a failure is recorded for that recovery and thrown
// unchanged, and nothing is undone here.
#include "volumes/ContainerVolumeMigratorMigrateRun.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/fs/HoldingFolderTime.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "data/model/DataDirType.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace moorwick {


namespace {

FileCopyProgress preparingProgress(const std::string& detail) {
    FileCopyProgress p;
    p.currentFile = localized("正在准备数据操作");
    p.detail = detail;
    p.showsByteProgress = false;
    p.stage = DataTransferStage::preparing;
    return p;
}

// A listing that fails part-way fails the check: a shorter list could hide
// the one name that matters.
std::vector<std::string> topLevelNames(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) throw posixError(errno, folder);
    return std::move(*names);
}

std::string dataDirTypeRaw(DataDirType type) { return data_dir_type::rawValue(type); }

// Below this size the fixed margin is the larger one.
constexpr int64_t marginThreshold = 5'368'709'140;
constexpr int64_t fixedMargin = 268'435'456;

}  // namespace

bool ContainerVolumeMigrator::Migration::isWeChatFilesAndVideosMember(
    const std::string& path, const std::optional<std::string>& bundleIdentifier) const {
    if (!bundleIdentifier) return false;
    auto inGroup = [&](const std::string& home, const std::string& candidate) {
        const PartialWeChatMigrationPolicy policy(home, *bundleIdentifier);
        const auto match = policy.memberMatch(candidate);
        return match && match->group == PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos;
    };
    if (!inGroup(volume_facts::standardizedPath(volumes_.homeDirectory_), path)) return false;
    // Both sides resolved: a link in either must not make a folder a member.
    return inGroup(volume_facts::standardizedPath(path_components::resolvingSymlinks(volumes_.homeDirectory_)),
                   path_components::resolvingSymlinks(path));
}

ContainerVolumeMigrator::MigrationResult ContainerVolumeMigrator::Migration::migrate(
    const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
    const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler,
    const std::optional<std::string>& reusingOperationID) {
    // A file proven unchanged since this move hashed it is not read again.
    content_digest_memo::Scope rememberedDigests;
    MigrationRun run;
    run.item = item;
    run.externalRootPath = externalRootPath;
    run.appName = appName;
    run.bundleIdentifier = bundleIdentifier;
    run.progressHandler = progressHandler;
    run.reusingOperationID = reusingOperationID;
    checkMigration(run);

    // Begun before the volume exists: a refused begin leaves nothing behind.
    // The holding folder's time goes with it, for a resume after a kill to
    // put back what the folder had before the move changed its entries.
    run.record.holdingFolderModifiedAt = holding_folder_time::read(path_components::parent(run.folder));
    volumes_.store_->beginTransfer(run.record);
    faultPoint("volume-migrate.begun");
    try {
        createAndMountStagingVolume(run);
        copyVerifyAndSwitch(run);
    } catch (const std::exception& error) {
        recordMigrationFailure(run, error);
        throw;
    }
    return MigrationResult{run.mountRecord, std::nullopt, run.operationID};
}

// The journal keeps how far the call got; only the phase and the reason
// change, and a record whose switch completed is left as it is.
void ContainerVolumeMigrator::Migration::recordMigrationFailure(MigrationRun& run, const std::exception& error) {
    try {
        DataTransferRecord current = run.record;
        if (auto stored = volumes_.store_->transfer(run.operationID)) current = *stored;
        if (current.isDataSwitchComplete()) return;
        current.phase = DataTransferRecord::Phase::needsRecovery;
        const auto* typed = dynamic_cast<const Error*>(&error);
        current.recoverableReason = typed ? localizedDescription(*typed) : std::string(error.what());
        volumes_.store_->updateTransfer(current);
    } catch (const Error& writeError) {
        AppLogger::shared().logContext("无法更新迁移恢复记录，原事务仍保留", AppLogger::errorDetails(writeError, "error"),
                                       LogLevel::error);
    } catch (const std::exception& writeError) {
        AppLogger::shared().logContext("无法更新迁移恢复记录，原事务仍保留", {{"error", writeError.what()}}, LogLevel::error);
    }
}

void ContainerVolumeMigrator::Migration::checkMigration(MigrationRun& run) {
    run.folder = volume_facts::standardizedPath(run.item.path);
    if (auto progress = DataTransferSession::progress()) {
        progress->setDirectory(run.item.path, false);
        progress->withLockedState(
            [](DataTransferProgress::Snapshot& state, const auto&) { state.tracksEntrySwitchBoundaries = true; });
    }
    if (run.progressHandler) run.progressHandler(preparingProgress(""));

    run.fresh = !run.reusingOperationID;
    if (run.fresh) run.sourceType = run.item.type;
    const std::vector<DataTransferRecord> lineage = volumes_.completedRestoreLineage(run.folder);
    for (const auto& t : lineage) run.ownedTransferIDs.insert(t.operationID);
    if (!lineage.empty()) run.priorOperationID = lineage.back().operationID;

    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };
    volumes_.safety_->requireToolDirectoryParent(run.folder, run.sourceType, isMountPoint);
    const bool splitEnabled = !run.fresh || (volumes_.partialWeChatMigrationEnabled_ && run.bundleIdentifier &&
                                             *run.bundleIdentifier == volumes_.weChatContainerIdentifier_);
    run.filesAndVideosMember = splitEnabled && isWeChatFilesAndVideosMember(run.folder, run.bundleIdentifier);
    if (run.fresh)
        volumes_.safety_->requirePolicy(run.folder);
    else
        volumes_.safety_->requireExistingMigrationPolicy(run.folder, run.bundleIdentifier);
    volumes_.safety_->requireNoOverlap(run.folder, std::nullopt, run.ownedTransferIDs, std::nullopt, std::nullopt);
    volumes_.safety_->requireNoManagedFileSystemAncestor(run.folder);
    volumes_.safety_->requireNoManagedDescendants(run.folder);
    volumes_.safety_->requireNoKnownWriters(run.folder, run.bundleIdentifier, false, {},
                                            DataOperationSafety::ProcessInspectionMode::writers);

    if (!volumes_.existingRealDirectory(run.folder)) throw MigrationError::sourceNotDirectory(run.folder);
    if (volumes_.isMountPoint_(run.folder)) throw MigrationError::alreadyManaged(run.folder);
    if (DataPathTopology::overlaps(DataPathTopology::relationship(run.folder, run.externalRootPath)))
        throw DataOperationSafetyFailure::conflict(run.externalRootPath);
    // A folder holding a volume's own entries looks like a volume root already.
    for (const auto& name : topLevelNames(run.folder))
        if (volumeSystemArtifacts().count(name)) throw DataOperationSafetyFailure::conflict(run.folder);

    // A drive pulled since it was chosen (between two members of one
    // account, say) is one the person is asked to connect, in the words used
    // for any drive that is not there, not a failure of the disk tool.
    const auto driveMissing = [&] {
        struct stat st{};
        return ::stat(run.externalRootPath.c_str(), &st) != 0 && errno == ENOENT;
    };
    const auto missingDrive = [&] {
        return MigrationError::volumeUnavailable(MountMigrationGuidance::driveName(run.externalRootPath));
    };
    if (driveMissing()) throw missingDrive();
    const auto mounted = volumes_.mountedVolumePath_(run.externalRootPath);
    try {
        run.destination = volumes_.disk_->volumeInfo(mounted ? *mounted : run.externalRootPath);
    } catch (const DiskUtilityFailure&) {
        if (driveMissing()) throw missingDrive();
        throw;
    }
    if (!run.destination.filesystemType || ascii_case::lowercased(*run.destination.filesystemType) != "apfs" ||
        !run.destination.apfsContainerReference)
        throw MigrationError::externalNotAPFS(run.externalRootPath);
    if (run.destination.isEncrypted && !volumes_.encryption_) throw MigrationError::encryptedDestination();
    if (volumes_.encryption_) APFSVolumeEncryption::validate(volumes_.encryption_->passphrase);
    if (run.item.sizeBytes > 0) {
        if (auto available = volumes_.availableCapacity_(run.externalRootPath)) {
            const int64_t size = run.item.sizeBytes;
            const int64_t required = size + (size < marginThreshold ? fixedMargin : size / 20);
            if (*available < required) throw MigrationError::insufficientSpace(required, *available);
        }
    }

    run.backupPath = makeMigrationBackupPath(run.folder);
    run.operationID = run.reusingOperationID ? *run.reusingOperationID : uuid_text::random();
    run.stagingMountPoint = path_components::appending(volumes_.stagingMountRootPath_, run.operationID);
    run.volumeName =
        DiskUtility::makeVolumeName(run.bundleIdentifier, run.appName, path_components::lastComponent(run.folder));

    DataTransferRecord& r = run.record;
    r.operationID = run.operationID;
    r.migrationTaskID = MigrationExecution::dataTaskID();
    r.mode = DataTransferRecord::Mode::mount;
    r.direction = DataTransferRecord::Direction::migrate;
    r.sourceID = run.folder;
    r.appName = run.appName;
    r.bundleIdentifier = run.bundleIdentifier;
    r.dataDirType = dataDirTypeRaw(run.item.type);
    r.originalPath = r.activePath = r.destinationPath = run.folder;
    r.backupPath = run.backupPath;
    r.stagingPath = r.preparationPath = run.stagingMountPoint;
    r.sourceIdentity = DataPathIdentity::capture(run.folder);
    r.priorOperationID = run.priorOperationID;
    r.createdAt = plist::now();
    r.policyVersion = 1;
    r.phase = DataTransferRecord::Phase::preparing;
    r.candidateActivationAttempted = false;
    r.volumeCreationContainerUUID = volumes_.disk_->creationContainer(*run.destination.apfsContainerReference).uuid;
    r.volumeCreationName = run.volumeName;
}

void ContainerVolumeMigrator::Migration::createAndMountStagingVolume(MigrationRun& run) {
    DataTransferRecord& r = run.record;
    volumes_.recheckWriterAdmission();
    if (run.progressHandler) run.progressHandler(preparingProgress(localized("正在创建外置卷...")));

    // Once asked for, the volume is made even when the disk tool is ended
    // before it answers, and an undo that cannot name it leaves it on the
    // drive: the creation runs to its end and its UUID to the journal, and
    // a cancel meanwhile is seen after that, where the undo proves and
    // deletes it.
    std::optional<TaskContextScope> uninterrupted(std::in_place, TaskContext::uncancellable());
    const std::string device =
        volumes_.disk_->createAPFSVolume(*run.destination.apfsContainerReference, run.volumeName, volumes_.encryption_);
    faultPoint("volume-migrate.created");
    const DiskUtility::VolumeInfo created = volumes_.disk_->volumeInfo(device);
    if (!created.volumeUUID) throw MigrationError::volumeCreationFailed(device);
    run.volumeUUID = ascii_case::uppercased(*created.volumeUUID);

    ContainerMountRecord& m = run.mountRecord;
    m.schemaVersion = 1;
    m.appName = run.appName;
    m.bundleIdentifier = run.bundleIdentifier;
    m.dataDirType = dataDirTypeRaw(run.item.type);
    m.mountPointPath = run.folder;
    m.volumeUUID = run.volumeUUID;
    m.volumeName = run.volumeName;
    m.externalRootPath = volume_facts::standardizedPath(run.externalRootPath);
    m.createdAt = r.createdAt;
    m.ownershipPolicy = std::nullopt;
    if (volumes_.encryption_) m.isEncrypted = true;
    r.createdVolumeUUID = run.volumeUUID;
    r.recoveryMountRecord = m;
    volumes_.store_->updateTransfer(r);
    uninterrupted.reset();
    faultPoint("volume-migrate.volumeRecorded");
    MigrationExecution::checkpoint();

    if (volumes_.encryption_) {
        if (!created.isEncrypted) throw APFSVolumeEncryptionFailure::encryptionNotVerified();
        if (created.isLocked) volumes_.disk_->unlockVolume(run.volumeUUID, volumes_.encryption_->passphrase);
        const DiskUtility::VolumeInfo unlocked = volumes_.disk_->volumeInfo(run.volumeUUID);
        if (!unlocked.volumeUUID || ascii_case::uppercased(*unlocked.volumeUUID) != run.volumeUUID ||
            !unlocked.isEncrypted || unlocked.isLocked)
            throw APFSVolumeEncryptionFailure::encryptionNotVerified();
        APFSVolumeEncryption::save(*volumes_.encryption_, run.volumeUUID);
    }

    // The staging root may exist from earlier operations; the mount point of
    // this operation must not: an earlier attempt's folder is the recovery's.
    const std::string stagingRoot = path_components::parent(run.stagingMountPoint);
    std::error_code creation;
    std::filesystem::create_directories(stagingRoot, creation);
    if (creation) throw posixError(creation.value(), stagingRoot);
    if (!volumes_.existingRealDirectory(stagingRoot)) throw posixError(ENOTDIR, stagingRoot);
    r.stagingParentIdentity = DataPathIdentity::capture(stagingRoot);
    volumes_.store_->updateTransfer(r);
    if (files::mkdir(run.stagingMountPoint.c_str(), 0700) != 0) throw posixError(errno, run.stagingMountPoint);
    // Made in the program's own folder, whose identity is journaled: a kill
    // here leaves an empty folder the recovery adopts under that parent.
    faultPoint("volume-migrate.stagingMade");
    DurableFileIO::syncDirectory(stagingRoot, false);
    r.stagingIdentity = DataPathIdentity::capture(run.stagingMountPoint);
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-migrate.stagingRecorded");
    volumes_.mountVolume(run.volumeUUID, run.stagingMountPoint, run.operationID, KnownMountPoint::unknown(), true,
                         false, {});
    faultPoint("volume-migrate.stagingMounted");

    const DataPathIdentity now = DataPathIdentity::capture(run.folder);
    if (now.device != r.sourceIdentity.device || now.inode != r.sourceIdentity.inode ||
        now.volumeUUID != r.sourceIdentity.volumeUUID)
        throw DataOperationSafetyFailure::conflict(run.folder);
    if (run.item.type == DataDirType::containers || run.item.type == DataDirType::groupContainers)
        volumes_.writeNeverIndexMarkerIfNeeded(run.stagingMountPoint, run.operationID);
    volumes_.recheckWriterAdmission();
    MountMetadataMarker marker;
    marker.schemaVersion = 1;
    marker.mountPointPath = run.folder;
    marker.volumeUUID = run.volumeUUID;
    marker.dataDirType = dataDirTypeRaw(run.item.type);
    marker.appName = run.appName;
    marker.createdAt = plist::now();
    DurableFileIO::write(marker.serialized(), run.stagingMountPoint + "/" + MountMetadataMarker::fileName, 0644);
    r.phase = DataTransferRecord::Phase::copying;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-migrate.copying");
}

}  // namespace moorwick
