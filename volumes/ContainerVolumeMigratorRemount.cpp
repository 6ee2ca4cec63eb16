// Bringing recorded data volumes back to their folders: one on request, or
// every one after a login, a wake or a drive change, each only when nothing
// else claims the folder, the user did not pause it and no drive ejection is
// under way.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick {

namespace {

bool contains(const std::vector<ContainerMountRecord>& records, const ContainerMountRecord& record) {
    return std::find(records.begin(), records.end(), record) != records.end();
}

// The first set is taken by value, so it can be extended without changing the caller's copy.
std::set<std::string> unite(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

}  // namespace

// Differs from Recovery::pendingMountTransfer in one test: a transfer whose data switch is
// complete is still returned here, and only a finished rollback takes it out. Two matches are a
// conflict, because choosing one would be arbitrary.
std::optional<DataTransferRecord> ContainerVolumeMigrator::Remount::pendingMountTransferAt(
    const std::string& path, DataTransferRecord::Direction direction) const {
    std::optional<DataTransferRecord> found;
    for (const auto& t : volumes_.store_->transfers()) {
        if (t.mode != DataTransferRecord::Mode::mount || t.direction != direction || t.originalPath != path ||
            t.rollbackCompletedAt)
            continue;
        if (found) throw DataOperationSafetyFailure::conflict(path);
        found = t;
    }
    return found;
}

// Works in three stages: settle an interrupted restore preparation, work out which transfers may
// claim the folder, then either verify the volume already mounted there or mount it. Returning
// normally means the recorded volume is at its folder; each refusal is an exception, which
// remountAvailableRecords turns into an outcome.
void ContainerVolumeMigrator::Remount::mountRecordedVolume(const ContainerMountRecord& record) {
    const std::string mountPoint = record.mountPointPath;
    // An interrupted restore preparation owns the folder until the automatic
    // recovery has settled it (mounting over it could hide the half-restored
    // copy); once settled, the whole check runs again. A preparation the
    // recovery could not settle is refused rather than recovered in a loop.
    for (bool recovered = false;; recovered = true) {
        if (pausedForEjection(record)) throw DiskEjectionError::paused();
        if (!contains(volumes_.store_->recordsStrict(), record)) throw DataOperationSafetyFailure::conflict(mountPoint);
        volumes_.safety_->requireExistingMigrationPolicy(mountPoint, record.bundleIdentifier);
        // A live mount skips the recovery and is judged by the checks after the loop.
        if (volumes_.isMountPoint_(mountPoint)) break;
        auto pending = Recovery(volumes_).pendingMountTransfer(mountPoint, DataTransferRecord::Direction::restore);
        // An unstarted restore needs no recovery, because remountCompatibleRestoreIDs validates it
        // below. A restore past its preparation also leaves the loop, but its ID is not added to
        // the permitted claims, so requireNoOverlap has to decide on it.
        if (!pending || !pending->isPreparationRecoverable() || pending->isUnstartedMountRestore()) break;
        // recoverWithIndependentBudget would refuse a paused transfer as well; asking here stops
        // before the ledger and folder checks.
        if (pending->cleanupDisposition) throw RecoveryPaused();
        if (recovered) throw DataOperationSafetyFailure::conflict(mountPoint);
        // The pending restore claims this very folder, so its ID has to be permitted or it would
        // block its own recovery. Other claims are still checked before the recovery starts.
        volumes_.safety_->requireNoOverlap(mountPoint, record,
                                           unite(ownedMigrationTransferIDs(record), {pending->operationID}));
        Preparation(volumes_).requirePreparationLedger(*pending);
        Preparation(volumes_).requireUnswitchedMountEntry(*pending);
        // False means a verified but unswitched restore is rolled back and not completed, and 0
        // means no time limit. The result is not read: the next round looks at the journal again,
        // and finding a recoverable preparation still there ends in a conflict.
        Recovery(volumes_).recoverWithIndependentBudget(*pending, false, 0);
    }
    // Computed only after the loop, because a recovery may have changed the journal. The second
    // lookup also throws when an unstarted restore does not fit the record.
    const std::set<std::string> owned = ownedMigrationTransferIDs(record);
    const std::set<std::string> restores = remountCompatibleRestoreIDs(record);

    if (volumes_.isMountPoint_(mountPoint)) {
        volumes_.requireExpectedVolume(record.volumeUUID, mountPoint);
        // A stored reason blocks a volume that is already mounted, whereas a successful mount
        // further down clears it.
        if (volumes_.store_->remountIntervention(record.volumeUUID))
            throw DataOperationSafetyFailure::conflict(mountPoint);
        if (record.ownershipPolicy) volumes_.requireOwners(mountPoint);
        // For a volume already in place, overlap is examined only when an unstarted restore shares
        // the folder. The path that really mounts checks it in every case.
        if (!restores.empty()) volumes_.safety_->requireNoOverlap(mountPoint, record, unite(owned, restores));
        volumes_.updateDataShortcut_(record, false);
        return;
    }

    volumes_.safety_->requireNoOverlap(mountPoint, record, unite(owned, restores));
    volumes_.safety_->requireNoManagedFileSystemAncestor(mountPoint);
    const std::string operationID = makeLogOperationID("container-mount");
    const KnownMountPoint known = volumes_.knownMountPoint(record, operationID);
    volumes_.mountVolume(record.volumeUUID, mountPoint, operationID, known, true, record.ownershipPolicy.has_value(),
                         {});
    faultPoint("container-mount.mounted");
    // The volume stays mounted when this fails: the reason is only stale.
    volumes_.store_->setRemountIntervention(record.volumeUUID, std::nullopt);
    // A size cached before the mount described the bare folder, not the volume now covering it.
    invalidateSizeCache(mountPoint);
    volumes_.updateDataShortcut_(record, false);
    AppLogger::shared().logContext("容器卷已挂载", {{"operation_id", operationID},
                                                   {"volume", record.volumeName},
                                                   {"mount_point", mountPoint}});
}

// Asks nearly the same questions as mountRecordedVolume does for a mounted volume, but starts no
// recovery and mounts nothing. It is stricter on two points: a manual unmount still on record
// gives false, and so does an unstarted restore that mountRecordedVolume could accept.
bool ContainerVolumeMigrator::Remount::isMountedAsRecorded(const ContainerMountRecord& record) {
    try {
        const std::string mountPoint = record.mountPointPath;
        if (volumes_.store_->isManuallyUnmounted(record)) return false;
        if (pausedForEjection(record)) return false;
        if (!contains(volumes_.store_->recordsStrict(), record)) return false;
        if (!volumes_.isMountPoint_(mountPoint)) return false;
        if (volumes_.store_->remountIntervention(record.volumeUUID)) return false;
        volumes_.safety_->requireExistingMigrationPolicy(mountPoint, record.bundleIdentifier);
        // The set is not needed here; the call matters only because an error while building it
        // makes the answer false.
        ownedMigrationTransferIDs(record);
        if (!remountCompatibleRestoreIDs(record).empty()) return false;
        volumes_.requireExpectedVolume(record.volumeUUID, mountPoint);
        if (record.ownershipPolicy) volumes_.requireOwners(mountPoint);
        return true;
    } catch (const Error&) {
        return false;  // any doubt is "not as recorded"
    }
}

// Handles an unmounted folder that has no permission bits at all and gives its owner access again.
// When the folder is not in that state it returns silently; when the folder is but a check fails,
// it throws and the folder keeps its mode.
void ContainerVolumeMigrator::Remount::upgradeLegacyOfflineGuard(const ContainerMountRecord& record) {
    const std::string mountPoint = record.mountPointPath;
    // With a volume mounted, the mode read below would be that of the volume's root, not of the
    // folder underneath.
    if (volumes_.isMountPoint_(mountPoint)) return;
    struct stat st{};
    if (files::lstat(mountPoint.c_str(), &st) != 0) return;
    // The mask keeps the set-ID and sticky bits along with the nine access bits, so only mode 0000
    // goes on: 0700 returns here, and so does 01000.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0) return;
    for (const auto& t : volumes_.store_->transfers())
        if (t.mode == DataTransferRecord::Mode::mount && t.direction == DataTransferRecord::Direction::restore &&
            t.originalPath == mountPoint && !t.isUnstartedMountRestore())
            return;  // a restore in progress owns the folder
    // These checks all come before the lease, which is the step that changes the folder. The
    // claims are the same two sets mountRecordedVolume permits, so a folder it would refuse for
    // overlap is not opened up here.
    volumes_.safety_->requireExistingMigrationPolicy(mountPoint, record.bundleIdentifier);
    const std::set<std::string> claims = unite(ownedMigrationTransferIDs(record), remountCompatibleRestoreIDs(record));
    volumes_.safety_->requireNoOverlap(mountPoint, record, claims);
    volumes_.safety_->requireNoManagedFileSystemAncestor(mountPoint);
    volumes_.safety_->requireMountPointParentAccess(mountPoint);
    volumes_.recheckWriterAdmission();
    // The lease proves the folder and gives it owner access back.
    volumes_.makeMountPointLease_(mountPoint)->verifyBeforeMount();
}

// Tries the records one after another in store order and returns one outcome for each. An Error
// from one record becomes that record's outcome and does not keep the following ones from being
// tried.
std::vector<ContainerVolumeMigrator::RemountOutcome> ContainerVolumeMigrator::Remount::remountAvailableRecords() {
    using State = RemountOutcome::State;
    DiskEjectionPauseStore::Snapshot pauses;
    std::vector<ContainerMountRecord> records;
    // If the pauses, the disk list or the records cannot be read, no volume is tried, because a
    // pause might be missed. The caller then gets an empty list, the same as when there are no
    // records.
    try {
        // A drive pause ends once its drive is attached again under a new
        // connection; the disk list tells, read only when a drive pause is there.
        const DiskEjectionPauseStore pauseStore(volumes_.dataDirectory() + "/" + DiskEjectionPauseStore::fileName);
        pauses = pauseStore.snapshot();
        if (!pauses.pauses.empty()) pauses = pauseStore.reconcile(volumes_.disk_->ejectionInventory());
        records = volumes_.store_->recordsStrict();
    } catch (const Error& error) {
        AppLogger::shared().logContext("无法读取挂载记录，自动挂载已停止", AppLogger::errorDetails(error, "error"),
                                       LogLevel::error);
        return {};
    }

    std::vector<RemountOutcome> outcomes;
    bool mountedAny = false;
    // The list was read once before the loop, but mountRecordedVolume compares each record with
    // the store again, so one removed or changed meanwhile is refused.
    for (const auto& record : records) {
        const std::string mountPoint = record.mountPointPath;
        auto outcome = [&]() -> State {
            try {
                // Runs ahead of the pause tests, so the folder of a paused volume is brought up to
                // date as well.
                upgradeLegacyOfflineGuard(record);
            } catch (const Error& error) {
                return State::failed(localizedDescription(error));
            }
            try {
                if (volumes_.store_->isManuallyUnmounted(record))
                    return State::requiresIntervention(localizedDescription(ManualMountPauseError::paused()));
            } catch (const Error& error) {
                return State::failed(localizedDescription(error));
            }
            if (pauses.blocks({record.volumeUUID}, {mountPoint, record.externalRootPath}, std::nullopt))
                return State::requiresIntervention(localizedDescription(DiskEjectionError::paused()));
            try {
                // A stored reason holds only while something is mounted at the folder: it is then
                // returned and nothing is tried. Once the folder is free, the reason is dropped
                // and the mount is attempted again.
                if (auto reason = volumes_.store_->remountIntervention(record.volumeUUID)) {
                    if (volumes_.isMountPoint_(mountPoint)) return State::requiresIntervention(*reason);
                    volumes_.store_->setRemountIntervention(record.volumeUUID, std::nullopt);
                }
                // Has to be read before the call, since afterwards the volume is mounted in both
                // cases. If it was true, the outcome is alreadyMounted and no notification follows
                // from this record.
                const bool wasMounted = volumes_.isMountPoint_(mountPoint);
                // Asked a second time because the user may have unmounted the volume since the
                // first test, and mountRecordedVolume does not look at the manual pause itself.
                if (volumes_.store_->isManuallyUnmounted(record)) throw ManualMountPauseError::paused();
                mountRecordedVolume(record);
                return wasMounted ? State::alreadyMounted() : State::mounted();
            } catch (const MigrationError& error) {
                // No reason is stored for an unavailable volume, so the next pass simply tries it
                // again.
                if (error.errorCase() == MigrationError::Case::volumeUnavailable) return State::unavailable();
                const std::string text = localizedDescription(error);
                if (error.errorCase() == MigrationError::Case::mountPointConflict) {
                    // Kept so that every later pass asks the user instead of trying again.
                    ignoreFailure([&] { volumes_.store_->setRemountIntervention(record.volumeUUID, text); });
                    return State::requiresIntervention(text);
                }
                return State::failed(text);
            } catch (const APFSVolumeEncryptionFailure& error) {
                // The user has to act, but nothing is stored here, so a later pass tries this
                // volume again.
                return State::requiresIntervention(localizedDescription(error));
            } catch (const Error& error) {
                return State::failed(localizedDescription(error));
            }
        }();
        // Only a volume mounted by this pass counts; one that was already in place does not.
        mountedAny = mountedAny || outcome == State::mounted();
        outcomes.push_back({record, outcome});
    }
    // Posted once after the loop, however many volumes were mounted, so observers are told when
    // the whole pass is done.
    if (mountedAny)
        NotificationCenter::defaultCenter().post(ContainerMountStore::recordsDidChangeNotification,
                                                 volumes_.store_->filePath());
    return outcomes;
}

}  // namespace moorwick
