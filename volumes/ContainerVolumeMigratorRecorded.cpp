// Recorded data volumes: which journaled transfers may claim a recorded path
// while its volume is mounted there, and the user's unmount of a volume, which
// also pauses its automatic remounting.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/FileSystem.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

namespace {

using container_volume_migrator_support::sameUUID;

// Decides which migrations count for a recorded volume: a migration in another phase is passed
// over by ownedMigrationTransferIDs and by the migration lookup in remountCompatibleRestoreIDs.
bool isSettledMigration(const DataTransferRecord& t) {
    return t.phase == DataTransferRecord::Phase::awaitingUserVerification ||
           t.phase == DataTransferRecord::Phase::cleanupRequested;
}

bool isVolumeMigration(const DataTransferRecord& t) {
    return t.mode == DataTransferRecord::Mode::mount && t.direction == DataTransferRecord::Direction::migrate;
}

// Nothing at the path, a dangling link included; any other failure of the
// look is no proof of absence.
bool absent(const std::string& path) {
    struct stat st{};
    // lstat looks at the link itself, so a dangling link is found here and counts as present.
    if (files::lstat(path.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    throw DataOperationSafetyFailure::inspection(path);
}

}  // namespace

// Reads the pause file afresh on each call, so a pause recorded after a remount pass took its own
// snapshot is still noticed before that volume is mounted.
bool ContainerVolumeMigrator::Remount::pausedForEjection(const ContainerMountRecord& record) const {
    const auto pauses =
        DiskEjectionPauseStore(volumes_.dataDirectory() + "/" + DiskEjectionPauseStore::fileName).snapshot();
    return pauses.blocks({record.volumeUUID}, {record.mountPointPath, record.externalRootPath}, std::nullopt);
}

// Gathers the transfer IDs that callers pass to requireNoOverlap as belonging to this record.
// Several matching migrations are merged, not refused, and the set is empty when none matches.
std::set<std::string> ContainerVolumeMigrator::Remount::ownedMigrationTransferIDs(
    const ContainerMountRecord& record) const {
    const std::vector<DataTransferRecord> transfers = volumes_.store_->transfers();
    std::set<std::string> owned;
    for (const auto& t : transfers) {
        // A migration must match on volume, folder and phase together. One that made another
        // volume for the same folder adds nothing to the set, so it is not excused in the overlap
        // check.
        if (!isVolumeMigration(t) || !sameUUID(t.createdVolumeUUID, record.volumeUUID) ||
            t.originalPath != record.mountPointPath || !isSettledMigration(t))
            continue;
        const auto ancestors = Volumes::transferAncestors(t, transfers);
        owned.insert(ancestors.begin(), ancestors.end());
    }
    return owned;
}

// Yields the ID of the one unstarted restore that may coexist with the mounted volume, or an empty
// set when there is none. A restore that exists but does not fit the record throws instead of
// being left out.
std::set<std::string> ContainerVolumeMigrator::Remount::remountCompatibleRestoreIDs(
    const ContainerMountRecord& record) const {
    const std::vector<DataTransferRecord> transfers = volumes_.store_->transfers();
    const DataTransferRecord* candidate = nullptr;
    for (const auto& t : transfers) {
        if (!t.isUnstartedMountRestore() || t.originalPath != record.mountPointPath ||
            !sameUUID(t.sourceIdentity.volumeUUID, record.volumeUUID))
            continue;
        // Two unstarted restores for one folder leave no way to tell which is meant, so neither is
        // accepted.
        if (candidate) throw DataOperationSafetyFailure::conflict(record.mountPointPath);
        candidate = &t;
    }
    if (!candidate) return {};
    const DataTransferRecord* migration = nullptr;
    // The first settled migration in the store's order is taken, and the restore must name exactly
    // that one as its predecessor.
    for (const auto& t : transfers)
        if (isVolumeMigration(t) && t.originalPath == record.mountPointPath && t.createdVolumeUUID &&
            *t.createdVolumeUUID == record.volumeUUID && isSettledMigration(t)) {
            migration = &t;
            break;
        }
    const std::optional<std::string> migrationID =
        migration ? std::optional<std::string>(migration->operationID) : std::nullopt;
    // Two empty optionals compare equal. A restore with prior ID A passes only if migration A was
    // found, and one without a prior ID passes only if no settled migration was found. A recorded
    // recovery folder means the restore has gone further than this lookup accepts.
    if (candidate->priorOperationID != migrationID || candidate->recoveryMountPointIdentity)
        throw DataOperationSafetyFailure::conflict(record.mountPointPath);
    volumes_.validateUnstartedRestorePaths(*candidate, record);
    return {candidate->operationID};
}

// Proves that an unstarted restore belongs to this record and has left nothing unexpected on disk;
// it reports only by throwing. Both paths are rebuilt from the operation ID: for folder /x/Data
// and operation 42, staging must be /x/.moorwick-restore-staging-42 and the backup path must end
// in recovery-42.
void ContainerVolumeMigrator::Volumes::validateUnstartedRestorePaths(const DataTransferRecord& restore,
                                                                     const ContainerMountRecord& record) const {
    const std::string local = record.mountPointPath;
    const std::string staging = path_components::appending(
        path_components::parent(local), ".moorwick-restore-staging-" + restore.operationID);
    const std::string recovery = path_components::appending(stagingMountRootPath_, "recovery-" + restore.operationID);
    if (!restore.isUnstartedMountRestore() || restore.appName != record.appName ||
        restore.bundleIdentifier != record.bundleIdentifier || restore.dataDirType != record.dataDirType ||
        restore.stagingPath != staging || restore.backupPath != recovery)
        throw DataOperationSafetyFailure::conflict(local);
    // Nothing may stand at the staging path, whether or not a recovery folder was recorded.
    if (!absent(staging)) throw DataOperationSafetyFailure::conflict(staging);
    if (!restore.recoveryMountPointIdentity) {
        if (!absent(recovery)) throw DataOperationSafetyFailure::conflict(recovery);
        return;
    }
    // While a volume is mounted here, a look at the path would see the volume's root and not the
    // folder beneath, so the volume's UUID is checked in place of the folder's identity.
    if (isMountPoint_(recovery)) {
        requireExpectedVolume(record.volumeUUID, recovery);
        return;
    }
    struct stat st{};
    // The journal recorded this folder, so its absence is a conflict too, as is a link, a file or
    // a different directory. The identity is captured only once the entry is known to be a
    // directory.
    if (files::lstat(recovery.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !DataPathIdentity::capture(recovery).matchesFilesystemObject(*restore.recoveryMountPointIdentity))
        throw DataOperationSafetyFailure::conflict(recovery);
}

void ContainerVolumeMigrator::Remount::unmount(const ContainerMountRecord& record, bool force) {
    const std::string mountPoint = record.mountPointPath;
    const auto records = volumes_.store_->recordsStrict();
    // The whole record is compared, so a copy that no longer equals a stored one is refused before
    // anything changes.
    if (std::find(records.begin(), records.end(), record) == records.end())
        throw DataOperationSafetyFailure::conflict(mountPoint);
    // The user asked for the volume to go, so once it may go, nothing may
    // bring it back on its own: the pause is recorded before the unmount and
    // stays when the unmount fails. A volume still in use stays mounted and
    // unpaused, so a refusal leaves the journal as it was.
    const auto recordPause = [&] {
        volumes_.store_->setManuallyUnmounted(true, record);
        faultPoint("container-unmount.pauseRecorded");
    };
    // With nothing mounted the pause is still recorded, since the request must also stop automatic
    // remounting. A folder left at the path then gets the same lease check as after a real
    // unmount.
    if (!volumes_.isMountPoint_(mountPoint)) {
        recordPause();
        if (absent(mountPoint)) return;
        volumes_.makeMountPointLease_(mountPoint)->verifyBeforeMount();
        return;
    }
    const std::string operationID = makeLogOperationID("container-unmount");
    // Both checks must precede the pause: a foreign volume at the folder or a file in use throws
    // here, with the journal untouched.
    volumes_.requireExpectedVolume(record.volumeUUID, mountPoint);
    volumes_.requireNoOpenFiles(mountPoint, record.bundleIdentifier, true);
    recordPause();
    try {
        // The force flag reaches only this call; the open-file check above runs whatever its
        // value.
        volumes_.unmountVolume(mountPoint, force);
    } catch (const Error& error) {
        LogDetails details{{"operation_id", operationID},
                           {"volume", record.volumeName},
                           {"error_code", "CONTAINER-UNMOUNT-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
        AppLogger::shared().logContext("卸载容器卷失败", details, LogLevel::error);
        AppLogger::shared().logContext("路径状态[mount_point]",
                                       AppLogger::pathStateDetails(mountPoint), LogLevel::error);
        throw MigrationError::unmountFailed(mountPoint, localizedDescription(error));
    }
    faultPoint("container-unmount.unmounted");
    // The folder beneath the volume is visible again only now, so this is the first point at which
    // it can be checked.
    volumes_.makeMountPointLease_(mountPoint)->verifyBeforeMount();
    // A size measured while the volume was mounted no longer describes what is at the path.
    invalidateSizeCache(mountPoint);
    AppLogger::shared().logContext("容器卷已卸载", {{"operation_id", operationID},
                                                   {"volume", record.volumeName},
                                                   {"mount_point", mountPoint}});
}

}  // namespace moorwick
