// Putting a data volume at a path and nowhere else: ejection pauses first,
// encrypted volumes unlocked, the empty target folder held by a lease through
// every step, a foreign mount of the volume taken away when allowed, the mount
// command, and a bounded settle-and-retry check that the volume landed there.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"
#include "volumes/VolumeDriveName.hpp"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick {

namespace {

// Attempts count from 1, and the third one that does not land throws, so at most two pauses fall
// between attempts.
constexpr int maximumAttempts = 3;
// At 500 milliseconds a poll, a mount that the disk utility already reports gets about one and a
// half seconds to appear in the mount table.
constexpr int settlePolls = 3;

using container_volume_migrator_support::sameUUID;

// The disk utility can report a mount before the mount table shows it; a short
// pause lets the table catch up. Cancellation does not cut it short: the next
// poll or attempt follows either way.
void settlePause() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

std::string ofMaximum(int n) { return std::to_string(n) + "/" + std::to_string(maximumAttempts); }

// The pointer form of dynamic_cast gives null for an error of another type, so the callers
// translate only the not-empty case and rethrow everything else unchanged.
bool isLeaseNotEmpty(const Error& error) {
    auto* lease = dynamic_cast<const MountPointLeaseFailure*>(&error);
    return lease && lease->failureCase() == MountPointLeaseFailure::Case::notEmpty;
}

void enterSwitchingStage() {
    if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::switching);
}

}  // namespace

// Entry point for a mount: it settles pauses, stage and timing, and leaves the work to
// mountVolumeMeasured. A call made while the switching phase is already being measured goes
// straight through, so the phase is neither begun nor timed a second time inside itself.
void ContainerVolumeMigrator::Volumes::mountVolume(const std::string& volumeUUID, const std::string& target,
                                                   const std::string& operationID, KnownMountPoint knownMountPoint,
                                                   bool allowRelocation, bool requireOwnership,
                                                   const ValidateBeforeMutation& validateBeforeMutation,
                                                   bool readOnly) {
    // Each call reads the pause store again, so the answer is as fresh as the call. Either the
    // volume or the target path can be what a pause blocks.
    auto pausesBlock = [&] {
        const auto pauses = DiskEjectionPauseStore(dataDirectory() + "/" + DiskEjectionPauseStore::fileName).snapshot();
        if (pauses.blocks({volumeUUID}, {target}, std::nullopt)) throw DiskEjectionError::paused();
    };
    pausesBlock();
    if (DataTransferSession::isMeasuring(DataTransferSession::Phase::switching)) {
        mountVolumeMeasured(volumeUUID, target, operationID, knownMountPoint, allowRelocation, requireOwnership,
                            validateBeforeMutation, readOnly);
        return;
    }
    enterSwitchingStage();
    DataTransferSession::measure(DataTransferSession::Phase::switching, [&] {
        // Asked again inside the measured phase: a pause recorded since the first check still
        // stops the mount before anything is touched.
        pausesBlock();
        mountVolumeMeasured(volumeUUID, target, operationID, knownMountPoint, allowRelocation, requireOwnership,
                            validateBeforeMutation, readOnly);
    });
}

// Each attempt finds out where the volume is, leases the target, detaches a foreign mount, mounts,
// and asks mountLanding for the result. It ends in a return, a throw, or a further attempt that
// starts from the location just learned.
void ContainerVolumeMigrator::Volumes::mountVolumeMeasured(const std::string& volumeUUID, const std::string& target,
                                                           const std::string& operationID, KnownMountPoint known,
                                                           bool allowRelocation, bool requireOwnership,
                                                           const ValidateBeforeMutation& validateBeforeMutation,
                                                           bool readOnly) {
    // The callback is optional, and calling an empty one would throw. It runs three times per
    // attempt: before the lease, before the detach and before the mount command, because the steps
    // in between take time in which the caller's conditions can change.
    auto validate = [&] {
        if (validateBeforeMutation) validateBeforeMutation();
    };

    // A volume the journal knows as encrypted is unlocked before the caller's
    // "unmounted" is believed: a locked volume cannot be mounted at all.
    if (known.kind == KnownMountPoint::Kind::unmounted) {
        const ContainerMountInspection inspection = store_->recordsForInspection();
        if (inspection.validationError) throw *inspection.validationError;
        std::vector<ContainerMountRecord> records = inspection.mounts;
        // The mount records kept inside transfers count too, so an encrypted volume known only
        // through an unfinished transfer is also found.
        for (const auto& t : inspection.transfers)
            if (t.recoveryMountRecord) records.push_back(*t.recoveryMountRecord);
        // A record without an encryption flag counts as not encrypted. One matching encrypted
        // record is enough, hence the break after the unlock.
        for (const auto& r : records)
            if (sameUUID(r.volumeUUID, volumeUUID) && r.isEncrypted.value_or(false)) {
                unlockIfNeeded(disk_->volumeInfo(volumeUUID));
                break;
            }
    }

    // The loop has no condition of its own; the check against maximumAttempts near its end is what
    // bounds it.
    for (int attempt = 1;; ++attempt) {
        if (allowRelocation) {
            // A known location is used as given and only an unknown one costs a query. On later
            // attempts the value is the one set at the end of the attempt before.
            if (known.kind == KnownMountPoint::Kind::unknown) {
                const DiskUtility::VolumeInfo info = disk_->volumeInfo(volumeUUID);
                unlockIfNeeded(info);
                known = info.mountPoint && !info.mountPoint->empty() ? KnownMountPoint::mounted(*info.mountPoint)
                                                                     : KnownMountPoint::unmounted();
            }
        } else {
            const DiskUtility::VolumeInfo info = disk_->volumeInfo(volumeUUID);
            unlockIfNeeded(info);
            // Without relocation the caller's known location is not consulted. The disk must
            // report this very volume as mounted nowhere, and even a mount at the target itself is
            // a conflict. This holds on a retry as well: a volume that landed elsewhere on attempt
            // 1 makes attempt 2 throw here instead of being detached.
            if (!info.volumeUUID || !sameUUID(*info.volumeUUID, volumeUUID) ||
                (info.mountPoint && !info.mountPoint->empty()))
                throw DataOperationSafetyFailure::conflict(target);
        }

        validate();
        // Declared outside the try block so that the lease outlives it and still holds the target
        // during the detach, the mount and the landing check.
        std::unique_ptr<MountPointLeasing> lease;
        try {
            recheckWriterAdmission();
            lease = makeMountPointLease_(target);
            lease->verifyBeforeMount();
        } catch (const Error& error) {
            if (isLeaseNotEmpty(error)) throw MigrationError::mountPointNotEmpty(target);
            throw;
        }

        validate();
        if (allowRelocation) detachForeignMountPoint(volumeUUID, target, operationID, known);
        validate();
        // The detach and the callback ran since the first check, so the target is proved again
        // immediately before the mount.
        lease->verifyBeforeMount();

        performMount(volumeUUID, target, requireOwnership, readOnly);
        faultPoint("volume-mount.commandRun");

        try {
            lease->verifyUnderlyingDirectory();
        } catch (const Error& error) {
            throw MigrationError::mountPointConflict(target, localizedDescription(error));
        }

        // The info is empty both when the mount point is visible and when the disk query failed;
        // only the retry code below reads it.
        auto [landing, info] = mountLanding(volumeUUID, target);
        // mountLanding has already proved which volume is here, so only the ownership option is
        // left to check.
        if (landing == MountLanding::mountPointVisible) {
            if (attempt > 1)
                AppLogger::shared().logContext("重试后挂载点已就位", {{"operation_id", operationID},
                                                                      {"attempt", ofMaximum(attempt)},
                                                                      {"mount_point", target}});
            if (requireOwnership) requireOwners(target);
            return;
        }
        if (landing == MountLanding::reportedByDiskUtil) {
            // Each poll sleeps first and looks afterwards. No second mount command is given in
            // this branch, because the volume is already reported at the target; if the table
            // still does not show it after the last poll, the call throws without using the
            // remaining attempts.
            for (int poll = 1; poll <= settlePolls; ++poll) {
                settlePause();
                if (!isMountPoint_(target)) continue;
                // A mount point at the target does not say whose it is, so the volume's identity
                // is checked before success is reported.
                requireExpectedVolume(volumeUUID, target);
                AppLogger::shared().logContext(
                    "等待挂载表刷新后挂载点已就位",
                    {{"operation_id", operationID},
                     {"settle_attempt", std::to_string(poll) + "/" + std::to_string(settlePolls)},
                     {"mount_point", target}});
                if (requireOwnership) requireOwners(target);
                return;
            }
            AppLogger::shared().logContext("磁盘仲裁已报告挂载，但挂载表超时仍未刷新",
                                           {{"operation_id", operationID}, {"mount_point", target}}, LogLevel::warn);
            throw MigrationError::mountVerificationFailed(target);
        }
        std::string reported;
        // Feeds the next attempt: a failed query gives unknown, so the disk is asked again; a
        // mount at, say, "/Volumes/Data" gives mounted with that path, which is then detached
        // first; no mount point gives unmounted, and nothing is detached.
        if (!info) known = KnownMountPoint::unknown();
        else if (info->mountPoint && !info->mountPoint->empty()) {
            reported = *info->mountPoint;
            known = KnownMountPoint::mounted(reported);
        } else known = KnownMountPoint::unmounted();
        AppLogger::shared().logContext("挂载后校验失败，准备重试",
                                       {{"operation_id", operationID},
                                        {"attempt", ofMaximum(attempt)},
                                        {"mount_point", target},
                                        {"current_mount_point", reported}},
                                       LogLevel::warn);
        // Placed after the log line and before the pause, so the last attempt is logged as "3/3"
        // and then fails without a useless wait.
        if (attempt == maximumAttempts) throw MigrationError::mountVerificationFailed(target);
        settlePause();
        // The old lease goes before the next round asks for a new one on the same path, so two
        // never exist together.
        lease.reset();
    }
}

// Runs the mount command once and proves nothing about where the volume landed. Writer admission
// is checked again here, as late as possible before the command.
void ContainerVolumeMigrator::Volumes::performMount(const std::string& volumeUUID, const std::string& target,
                                                    bool requireOwnership, bool readOnly) const {
    recheckWriterAdmission();
    try {
        std::vector<std::string> arguments{"mount", "nobrowse", "-mountPoint", target, "-mountOptions",
                                           requireOwnership ? "owners" : "noowners", volumeUUID};
        // Inserted right after the verb, giving "mount readOnly nobrowse -mountPoint ...".
        if (readOnly) arguments.insert(arguments.begin() + 1, "readOnly");
        disk_->run(arguments);
    } catch (const Error& error) {
        // The person's cancel ended the tool: the move is cancelled, not failed.
        if (CancellationError::matches(error)) throw;
        throw MigrationError::mountFailed(target, localizedDescription(error));
    }
}

// Asks the mount table first and the disk utility second, which separates a finished mount from
// one that is reported but not visible yet.
std::pair<ContainerVolumeMigrator::Volumes::MountLanding, std::optional<DiskUtility::VolumeInfo>>
ContainerVolumeMigrator::Volumes::mountLanding(const std::string& volumeUUID, const std::string& target) const {
    if (isMountPoint_(target)) {
        // Another volume at the target throws here; it is not treated as a failed landing, so the
        // mount is not retried over it.
        requireExpectedVolume(volumeUUID, target);
        return {MountLanding::mountPointVisible, std::nullopt};
    }
    std::optional<DiskUtility::VolumeInfo> info;
    try {
        info = disk_->volumeInfo(volumeUUID);
    } catch (const Error&) {
        // A failed query is no proof of anything. The empty info tells the caller that the
        // location is unknown, unlike the last return, which passes on where the volume was
        // reported.
        return {MountLanding::notMounted, std::nullopt};
    }
    if (info->mountPoint && !info->mountPoint->empty() && DiskUtility::pathsMatch(*info->mountPoint, target))
        return {MountLanding::reportedByDiskUtil, info};
    return {MountLanding::notMounted, info};
}

// Frees the volume from a mount point other than the target. It does nothing when the volume is
// unmounted, its place cannot be found out, or it is already at the target.
void ContainerVolumeMigrator::Volumes::detachForeignMountPoint(const std::string& volumeUUID, const std::string& target,
                                                               const std::string& operationID,
                                                               const KnownMountPoint& known) const {
    std::optional<std::string> current;
    switch (known.kind) {
    case KnownMountPoint::Kind::mounted: current = known.path; break;
    case KnownMountPoint::Kind::unmounted: return;
    case KnownMountPoint::Kind::unknown:
        try {
            current = disk_->volumeInfo(volumeUUID).mountPoint;
        } catch (const Error&) {
            return;  // nothing known to detach; the landing check decides
        }
        break;
    }
    if (!current || current->empty() || DiskUtility::pathsMatch(*current, target)) return;
    AppLogger::shared().logContext("容器卷已挂在其它位置，先卸载再挂到容器路径",
                                   {{"operation_id", operationID},
                                    {"volume", volumeUUID},
                                    {"current_mount_point", *current},
                                    {"target_mount_point", target}});
    try {
        // The path may come from an earlier reading, so it must still hold this volume; otherwise
        // the unmount could take away somebody else's.
        requireExpectedVolume(volumeUUID, *current);
        unmountVolume(*current, false);
    } catch (const Error& error) {
        AppLogger::shared().logError("卸载占用其它挂载点的容器卷失败，无法把它挂到容器路径", &error,
                                     "CONTAINER-MOUNT-DETACH-FAILED",
                                     {{"operation_id", operationID}, {"volume", volumeUUID}, {"current_mount_point", *current}},
                                     {{"target_mount_point", target}});
        // The error names the target rather than the place that could not be unmounted, because
        // the target is what the caller asked for; the other path is in the log.
        throw MigrationError::unmountFailed(target, localizedDescription(error));
    }
}

// Tries the automatic mount point first, which spares the disk utility query when it matches.
// Otherwise a failed query means that the volume is unavailable, and the error names the drive so
// that the person knows what to connect.
ContainerVolumeMigrator::Volumes::KnownMountPoint ContainerVolumeMigrator::Volumes::knownMountPoint(
    const ContainerMountRecord& record, const std::string& operationID) {
    if (auto automatic = autoMountedPath(record)) {
        AppLogger::shared().logContext("卷已由系统挂在自动挂载点，直接切换",
                                       {{"operation_id", operationID},
                                        {"volume", record.volumeName},
                                        {"current_mount_point", *automatic},
                                        {"mount_point", record.mountPointPath}},
                                       LogLevel::diag);
        return KnownMountPoint::mounted(*automatic);
    }
    DiskUtility::VolumeInfo info;
    try {
        info = disk_->volumeInfo(record.volumeUUID);
    } catch (const Error&) {
        AppLogger::shared().logContext("挂载失败：外置卷不在线",
                                       {{"operation_id", operationID},
                                        {"volume", record.volumeName},
                                        {"uuid", record.volumeUUID},
                                        {"mount_point", record.mountPointPath}},
                                       LogLevel::warn);
        throw MigrationError::volumeUnavailable(volumeDriveName(record));
    }
    unlockIfNeeded(info);
    if (info.mountPoint && !info.mountPoint->empty()) return KnownMountPoint::mounted(*info.mountPoint);
    return KnownMountPoint::unmounted();
}

std::string volumeDriveName(const ContainerMountRecord& record) {
    return MountMigrationGuidance::driveName(record.externalRootPath.empty() ? record.mountPointPath
                                                                            : record.externalRootPath);
}

// Every check must pass before the path is believed: a plain name, a mount point, the marker and
// the mounted volume's UUID. Any miss gives no answer instead of an error, and knownMountPoint
// then asks the disk utility.
std::optional<std::string> ContainerVolumeMigrator::Volumes::autoMountedPath(const ContainerMountRecord& record) const {
    // The system's own place, not the configurable root: this is where a
    // connected drive's volumes appear by themselves.
    const std::string candidate = "/Volumes/" + record.volumeName;
    // An empty name would leave "/Volumes/" itself as the candidate, and a name such as "A/B"
    // would point into another volume's folder.
    if (record.volumeName.empty() || record.volumeName.find('/') != std::string::npos) return std::nullopt;
    if (!isMountPoint_(candidate)) return std::nullopt;
    auto marker = volumeUUIDMarker_(candidate);
    // The marker must match character for character, while the mounted UUID is compared through
    // sameUUID.
    if (!marker || *marker != record.volumeUUID) return std::nullopt;
    auto mounted = mountedVolumeUUID_(candidate);
    if (!mounted || !sameUUID(*mounted, record.volumeUUID)) return std::nullopt;
    return candidate;
}

void ContainerVolumeMigrator::Volumes::unlockIfNeeded(const DiskUtility::VolumeInfo& info) const {
    if (info.isLocked && encryption_) {
        // The passphrase held here is used only for a locked volume. The device identifier stands
        // in when the disk reports no volume UUID.
        disk_->unlockVolume(info.volumeUUID.value_or(info.deviceIdentifier), encryption_->passphrase);
        return;
    }
    disk_->unlockIfNeeded(info);
}

// Removes the folder only if it is a real, empty directory with nothing mounted on it. A mount
// point or a symbolic link is refused before a lease is even requested.
void ContainerVolumeMigrator::Volumes::removeEmptyMountPoint(const std::string& path) const {
    if (isMountPoint_(path) || isSymbolicLink(path)) throw MigrationError::unexpectedMountedVolume(path);
    {
        std::unique_ptr<MountPointLeasing> lease;
        try {
            lease = makeMountPointLease_(path);
            lease->verifyBeforeMount();
        } catch (const Error& error) {
            if (isLeaseNotEmpty(error)) throw MigrationError::mountPointNotEmpty(path);
            throw;
        }
        recheckWriterAdmission();
    }
    // The lease has ended with the block above, so something could still arrive in the folder.
    // rmdir removes only empty directories, which makes it the final guard: it then fails and the
    // content stays.
    if (::rmdir(path.c_str()) != 0) {
        // Saved at once, since later calls may overwrite errno. POSIX allows either of the two
        // codes below for a directory that is not empty.
        const int err = errno;
        if (err == ENOTEMPTY || err == EEXIST) throw MigrationError::mountPointNotEmpty(path);
        throw posixError(err, path);
    }
}

void ContainerVolumeMigrator::Volumes::removeEmptyDirectoryQuietly(const std::string& path) const noexcept {
    // Tidying only: the folder is empty and nobody's data; whatever stops the
    // removal leaves an empty folder behind and nothing else.
    ignoreFailure([&] {
        // A refused admission or lease throws and ends the tidying inside ignoreFailure, because
        // no exception may leave a noexcept function.
        recheckWriterAdmission();
        if (isMountPoint_(path) || isSymbolicLink(path)) return;
        {
            auto lease = makeMountPointLease_(path);
            lease->verifyBeforeMount();
        }
        ::rmdir(path.c_str());
    });
}

}  // namespace moorwick
