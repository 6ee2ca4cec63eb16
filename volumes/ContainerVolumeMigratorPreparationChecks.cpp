// The two proofs every step on an interrupted preparation starts from, and
// repeats after each wait before it changes anything: the journal still holds
// exactly this unverified attempt with nothing built on it, and the data
// entry was never switched to the copy. Neither writes the journal.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/files/FileSystem.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using Direction = DataTransferRecord::Direction;

using container_volume_migrator_support::sameUUID;

}  // namespace

void ContainerVolumeMigrator::Preparation::requirePreparationLedger(const DataTransferRecord& transfer) const {
    const auto refuse = [&]() -> void { throw RecoveryJournalChanged(Failure::conflict(transfer.originalPath)); };
    if (transfer.mode != DataTransferRecord::Mode::mount || !transfer.isPreparationRecoverable()) refuse();
    const auto stored = volumes_.store_->transfer(transfer.operationID);
    if (!stored || !(*stored == transfer)) refuse();
    for (const auto& other : volumes_.store_->transfers())
        if (other.priorOperationID && *other.priorOperationID == transfer.operationID) refuse();
    if (transfer.direction == Direction::migrate) return;

    const auto records = volumes_.store_->recordsStrict();
    const ContainerMountRecord* record = nullptr;
    for (const auto& r : records)
        if (r.mountPointPath == transfer.originalPath) {
            record = &r;
            break;
        }
    if (!record) refuse();
    if (!sameUUID(record->volumeUUID, transfer.sourceIdentity.volumeUUID.value_or(""))) refuse();
    if (transfer.recoveryMountRecord && !(*transfer.recoveryMountRecord == *record)) refuse();
}

void ContainerVolumeMigrator::Preparation::requireUnswitchedMountEntry(const DataTransferRecord& transfer) const {
    const std::string& entry = transfer.originalPath;
    const auto refuse = [&]() -> void { throw Failure::conflict(entry); };
    if (Volumes::isSymbolicLink(entry)) refuse();
    const bool mounted = volumes_.isMountPoint_(entry);

    if (transfer.direction == Direction::restore) {
        const auto& source = transfer.sourceIdentity;
        if (mounted) {
            if (!source.volumeUUID) refuse();
            auto uuid = volumes_.mountedVolumeUUID_(entry);
            if (!uuid) uuid = DiskUtility::mountedVolumeUUID(entry);
            if (!uuid || !sameUUID(*uuid, *source.volumeUUID)) refuse();
            // A volume-only identity names the volume by its UUID alone.
            if (!source.device || !source.inode || *source.inode == 0) return;
            if (!DataPathIdentity::capture(entry, source.volumeUUID).matchesFilesystemObject(source)) refuse();
            return;
        }
        if (!Volumes::verifiedResumeEntryExists(entry)) return;
        if (!volumes_.existingRealDirectory(entry)) refuse();
        if (transfer.destinationIdentity) {
            // The restored copy already in place means the entry switched.
            bool restoredCopy = false;
            try {
                restoredCopy = DataPathIdentity::capture(entry).matchesFilesystemObject(*transfer.destinationIdentity);
            } catch (const std::exception&) {
            }
            if (restoredCopy) refuse();
        }
        struct stat first {};
        if (files::lstat(entry.c_str(), &first) != 0) throw posixError(errno ? errno : EIO, entry);
        if (!S_ISDIR(first.st_mode)) refuse();
        const mode_t bits = first.st_mode & 07777;
        if (bits == 0500 || bits == 0) {
            // The folder a volume leaves behind: proven empty through a lease
            // (which also gives it the mount-point mode 0500).
            volumes_.recheckWriterAdmission();
            auto lease = volumes_.makeMountPointLease_(entry);
            lease->verifyBeforeMount();
            if (volumes_.isMountPoint_(entry)) refuse();
            struct stat second {};
            if (files::lstat(entry.c_str(), &second) != 0) refuse();
            if (second.st_dev != first.st_dev || second.st_ino != first.st_ino || (second.st_mode & 07777) != 0500)
                refuse();
            return;
        }
        std::error_code listing;
        const bool empty = std::filesystem::is_empty(entry, listing);
        if (listing) throw posixError(listing.value(), entry);
        if (!empty) refuse();
        return;
    }

    if (mounted) refuse();
    if (!transfer.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(entry))) refuse();
    if (!transfer.backupPath) refuse();
    if (Volumes::verifiedResumeEntryExists(*transfer.backupPath)) refuse();
}

}  // namespace moorwick
