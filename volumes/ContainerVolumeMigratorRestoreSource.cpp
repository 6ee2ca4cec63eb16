// The restore's source: the volume proven where it is mounted over the data
// folder, or mounted at the restore's private recovery mount point, read with
// its owners honoured when the restore needs them, and its identity
// journaled. Both identities of the private mount point reach the journal
// before the volume is mounted there, so a recovery can tell that folder from
// anything else of the same name.
#include "volumes/ContainerVolumeMigratorRestoreRun.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

void ContainerVolumeMigrator::Restore::prepareRestoreSource(RestoreRun& run) {
    DataTransferRecord& r = run.transfer;
    const std::string& uuid = run.record.volumeUUID;
    if (run.mountedOverFolder) {
        run.sourceFolder = run.folder;
        const bool switchNeeded =
            run.ownershipRequired && run.originalFlags && (*run.originalFlags & MountFlag::ignoreOwnership);
        if (switchNeeded) {
            volumes_.requireNoOpenFiles(run.folder, run.record.bundleIdentifier, true);
            volumes_.requireExpectedVolume(uuid, run.folder);
            // The mount must still be the one the preflight read, to the bit.
            const auto flags = volumes_.mountFlags_(run.folder);
            if (!flags || *flags != *run.originalFlags) throw DataOperationSafetyFailure::conflict(run.folder);
            run.ownershipSwitchAttempted = true;
            volumes_.setOwnershipForRestore(run.folder, *run.originalFlags, true);
            faultPoint("volume-restore.ownershipSwitched");
            volumes_.requireExpectedVolume(uuid, run.folder);
        }
    } else {
        if (run.knownMountPoint.kind == KnownMountPoint::Kind::mounted)
            volumes_.requireNoOpenFiles(run.knownMountPoint.path, run.record.bundleIdentifier,
                                        volumes_.isMountPoint_(run.knownMountPoint.path));
        std::error_code creation;
        std::filesystem::create_directories(volumes_.stagingMountRootPath_, creation);
        if (creation) throw posixError(creation.value(), volumes_.stagingMountRootPath_);
        if (!r.recoveryMountPointIdentity) {
            r.stagingParentIdentity = DataPathIdentity::capture(volumes_.stagingMountRootPath_);
            volumes_.store_->updateTransfer(r);
            volumes_.recheckWriterAdmission();
            // Exclusive: a folder of that name the journal does not know is not ours.
            if (files::mkdir(run.recoveryMountPath.c_str(), 0700) != 0) throw posixError(errno, run.recoveryMountPath);
            faultPoint("volume-restore.recoveryMountMade");
            DurableFileIO::syncDirectory(volumes_.stagingMountRootPath_, false);
            r.recoveryMountPointIdentity = DataPathIdentity::capture(run.recoveryMountPath);
            volumes_.store_->updateTransfer(r);
            faultPoint("volume-restore.recoveryMountRecorded");
        }
        if (volumes_.isMountPoint_(run.recoveryMountPath)) {
            volumes_.requireExpectedVolume(uuid, run.recoveryMountPath);
            volumes_.requireNoOpenFiles(run.recoveryMountPath, run.record.bundleIdentifier, true);
        } else {
            volumes_.mountVolume(uuid, run.recoveryMountPath, run.operationID, run.knownMountPoint, true,
                                 run.ownershipRequired, {});
            faultPoint("volume-restore.recoveryMounted");
        }
        run.sourceFolder = run.recoveryMountPath;
    }

    if (run.ownershipRequired) volumes_.requireOwners(run.sourceFolder);
    if (!run.record.ownershipPolicy && !run.forwardMigration && !r.legacyRootOwnership) {
        const auto flags = volumes_.mountFlags_(run.sourceFolder);
        if (flags && !(*flags & MountFlag::ignoreOwnership)) {
            struct stat st{};
            if (files::lstat(run.sourceFolder.c_str(), &st) != 0)
                throw DataOperationSafetyFailure::inspection(run.sourceFolder);
            if (st.st_uid == 0) {
                r.legacyRootOwnership = DataTransferRecord::Ownership{static_cast<uint32_t>(::geteuid()),
                                                                      static_cast<uint32_t>(::getegid())};
                volumes_.store_->updateTransfer(r);
            }
        }
    }
    r.sourceIdentity = DataPathIdentity::capture(run.sourceFolder, uuid);
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-restore.sourceRecorded");
    volumes_.requireNoOpenFiles(run.sourceFolder, run.record.bundleIdentifier,
                                volumes_.isMountPoint_(run.sourceFolder));
}

}  // namespace moorwick
