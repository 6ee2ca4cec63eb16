#pragma once
// The work of the custom folder screen's jobs: moving one pair to the
// external storage by symbolic link or onto a dedicated APFS volume (and
// choosing that volume when the screen did not), linking it again, bringing
// it back, mounting, unmounting and restoring its volume, and the job that
// runs one such operation for one pair in the task center (pause and cancel
// before it starts, the pair's folder as the job's target, copy progress).
// Every operation makes its own movers and drops them when it ends; the
// journals they write are what makes an interrupted operation finishable.
// Also the unlock of a pair's volume before its job is repeated.
#include "core/jobs/DataTransferStage.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/ExternalVolumeCatalog.hpp"
#include "data/custom/CustomDirEntry.hpp"
#include "records/ContainerMountInspection.hpp"
#include "records/ContainerMountRecord.hpp"
#include "tasks/MigrationJob.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class ContainerVolumeMigrator;
class DataDirMover;
class MigrationTaskCenter;

namespace custom_directory_jobs {

using ProgressHandler = std::function<void(const FileCopyProgress&)>;
using PairOperation = std::function<std::optional<std::string>(const CustomDirPair&, const ProgressHandler&)>;
// What a pair's finished operation tells in its done card, read from the
// job's progress once the operation has returned; none: nothing.
using PairOutcome = std::function<std::string(const CustomDirPair&, const DataTransferProgress&)>;

// What the operations use; each member left empty is its default.
struct Services {
    // Default: the link mover with the user's home and the shared journal.
    std::function<std::unique_ptr<DataDirMover>()> makeMover;
    // Default: the volume migrator with its default configuration.
    std::function<std::unique_ptr<ContainerVolumeMigrator>()> makeMigrator;
    // Default: the disks listed now through the disk tool.
    std::function<std::vector<external_volume_catalog::Candidate>()> listVolumes;
    // The external folder chosen as storage target (default: "ExternalDrivePath" of the standard defaults).
    std::function<std::optional<std::string>()> selectedExternalFolder;
    ContainerMountStore* store = nullptr;  // none: the shared journal
};

// The disks that can carry a volume now (the service's listing, or the disk tool's).
std::vector<external_volume_catalog::Candidate> availableVolumes(const Services& services = {});

// Moves the pair's local folder: by link to its external destination, or
// onto a new volume on the resolved target (found here when none is given:
// the disk of the base folder, else of the storage target; an encrypted disk
// refuses before anything changes; with none the base folder is handed to
// the migrator, which judges it). Answers the cleanup notice, if any.
std::optional<std::string> migratePair(const CustomDirPair& pair, CustomDirConfig::Carrier carrier,
                                       const std::optional<std::string>& resolvedVolumeTarget,
                                       const ProgressHandler& progress, const Services& services = {});
// Links the local folder to its existing external destination again.
std::optional<std::string> relinkPair(const CustomDirPair& pair, const Services& services = {});
// Brings a linked pair's folder back and removes the retained external copy when that can be proved.
std::optional<std::string> restoreLinkedPair(const CustomDirPair& pair, const ProgressHandler& progress,
                                             const Services& services = {});
// Mounts the pair's recorded volume and clears its manual-unmount pause.
std::optional<std::string> mountPairVolume(const ContainerMountRecord& record, const Services& services = {});
std::optional<std::string> unmountPairVolume(const ContainerMountRecord& record, const Services& services = {});
// Brings the folder back from its volume; answers the pending cleanup's notice, if any.
std::optional<std::string> restorePairVolume(const ContainerMountRecord& record, int64_t estimatedBytes,
                                             const ProgressHandler& progress, const Services& services = {});

// A move out's outcome: where the folder went (its external destination by
// link, the external folder that holds its volume) and the space it freed.
std::string movedOutcome(const CustomDirPair& pair, CustomDirConfig::Carrier carrier, const DataTransferProgress& progress);
// A restore's: the folder back at its place and the space it takes there.
std::string restoredOutcome(const CustomDirPair& pair, const DataTransferProgress& progress);

// The body of one pair's job: waits while paused, ends when cancelled,
// names the pair's local folder as the job's target, then runs the
// operation with the job's progress and tells its outcome.
MigrationJob::Operation jobBody(CustomDirPair pair, PairOperation operation, PairOutcome outcome = {});
// "<stem> · <folder name>".
DisplayText jobTitle(const DisplayText& stem, const CustomDirPair& pair);
// The job of one pair: category directories, claiming its local folder and its destination.
std::string submit(MigrationTaskCenter& center, const DisplayText& titleStem, const CustomDirPair& pair,
                   bool presentDetails, const std::optional<MigrationJob::RetryToken>& retrying,
                   MigrationJob::RecoveryHandler recovery, PairOperation operation, MigrationJob::Completion completion,
                   PairOutcome outcome = {});

// What unlocking a pair's recorded volume reaches.
struct Unlocking {
    std::function<ContainerMountInspection()> inspectJournal;
    std::function<bool(const std::string& volumeUUID)> volumeIsLocked;
    std::function<void(const std::string& volumeUUID, const std::string& passphrase)> unlockVolume;
    std::function<void(const std::string& volumeUUID, const std::string& passphrase)> verifyPassphrase;
    std::function<void(const APFSVolumeEncryption::Credentials&, const std::string& volumeUUID)> saveCredentials;
    // Whether the job the unlock is for can still be repeated (none: it is for no job).
    std::function<bool()> stillRetryable;
};
struct UnlockOutcome {
    std::optional<std::string> failure;
    // The job to repeat can no longer be repeated: the request closes, nothing runs.
    bool retryLost = false;
};
// Unlocks the volume (one unlocked already: checks the password against
// it) and keeps the credentials as the person chose; a volume the journal
// does not record (as mounted, or as a transfer's recovery mount) is
// refused. Asked before and between the steps, a job that can no longer be
// repeated ends it with nothing more done. Any thread.
UnlockOutcome unlockRecordedVolume(const Unlocking& unlocking, const std::string& volumeUUID,
                                   const APFSVolumeEncryption::Credentials& credentials);

}  // namespace custom_directory_jobs
}  // namespace moorwick
