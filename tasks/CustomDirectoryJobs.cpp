/*
 * Moves, links, mounts and restores the folder of one pair, and wraps such an operation as a job
 * for the task center. An operation builds its own mover or migrator from the given services,
 * reports failure by throwing, and returns text just when it succeeded with a notice left to show.
 * For a job, submit claims the paths and hands the center a body from jobBody, which waits at a
 * checkpoint, runs the operation with the job's progress, then records its outcome. The unlock at
 * the end works through callbacks alone and returns its failures as values, so that a caller can
 * show them and ask again.
 */
#include "tasks/CustomDirectoryJobs.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/jobs/TransferOutcome.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/MigrationResources.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <algorithm>

namespace moorwick::custom_directory_jobs {

namespace {

std::string standardized(const std::string& path) { return volume_facts::standardizedPath(path); }

std::unique_ptr<DataDirMover> mover(const Services& s) {
    return s.makeMover ? s.makeMover() : std::make_unique<DataDirMover>();
}

std::unique_ptr<ContainerVolumeMigrator> migrator(const Services& s) {
    return s.makeMigrator ? s.makeMigrator() : std::make_unique<ContainerVolumeMigrator>();
}

std::vector<external_volume_catalog::Candidate> volumes(const Services& s) { return availableVolumes(s); }

// A supplied function has the last word: when it answers none, the stored default is not
// consulted. An empty stored string counts as no folder chosen.
std::optional<std::string> selectedFolder(const Services& s) {
    if (s.selectedExternalFolder) return s.selectedExternalFolder();
    auto stored = UserDefaults::standard().string("ExternalDrivePath");
    if (!stored || stored->empty()) return std::nullopt;
    return stored;
}

// The store is borrowed through a plain pointer, so whoever fills in the services keeps it alive
// until the operation has returned.
ContainerMountStore& store(const Services& s) { return s.store ? *s.store : ContainerMountStore::shared(); }

}  // namespace

// The list is made anew on each call and not kept, so two calls can differ when a disk comes or
// goes between them.
std::vector<external_volume_catalog::Candidate> availableVolumes(const Services& services) {
    if (services.listVolumes) return services.listVolumes();
    ProcessCommandRunner runner;
    return external_volume_catalog::available(runner);
}

// The carrier decides which class does the work. By link, resolvedVolumeTarget is ignored and the
// mover gets the base folder; otherwise a target has to be settled first, and one handed in is
// used as it stands, without the lookup or its encryption check.
std::optional<std::string> migratePair(const CustomDirPair& pair, CustomDirConfig::Carrier carrier,
                                       const std::optional<std::string>& resolvedVolumeTarget,
                                       const ProgressHandler& progress, const Services& services) {
    const DataDirItem item = pair.local.dataDirItem();
    const std::string base = standardized(pair.config.externalBasePath);
    if (carrier == CustomDirConfig::Carrier::link)
        return mover(services)->migrateAndComplete(item, base, std::nullopt, progress).cleanupWarning;

    std::string root;
    if (resolvedVolumeTarget) {
        root = *resolvedVolumeTarget;
    } else {
        const auto resolution = external_volume_catalog::resolve(base, selectedFolder(services), volumes(services));
        using Kind = external_volume_catalog::TargetResolution::Kind;
        // Thrown before a migrator is even made, so nothing has been copied or mounted at this
        // point.
        if (resolution.kind == Kind::encrypted) throw ContainerVolumeMigrator::MigrationError::encryptedDestination();
        // Without a disk the migrator judges the base folder itself (it refuses one not on APFS).
        root = resolution.kind == Kind::ready ? resolution.url : base;
    }
    const auto result = migrator(services)->migrateAndComplete(item, root, item.name, std::nullopt, progress);
    // The migrator's warning is an object, the link mover's is already text; both leave here as
    // the same optional text.
    if (result.cleanupWarning) return result.cleanupWarning->message();
    return std::nullopt;
}

// Nothing is copied, so there is no progress handler and no notice. The three empty arguments mean
// that the link is made without a bundle identifier, an application name or a folder type.
std::optional<std::string> relinkPair(const CustomDirPair& pair, const Services& services) {
    mover(services)->createLink(standardized(pair.config.localPath), pair.config.externalDestinationPath(), std::nullopt,
                                std::nullopt, std::nullopt);
    return std::nullopt;
}

std::optional<std::string> restoreLinkedPair(const CustomDirPair& pair, const ProgressHandler& progress,
                                             const Services& services) {
    return mover(services)->restoreAndComplete(pair.local.dataDirItem(), progress).cleanupWarning;
}

std::optional<std::string> mountPairVolume(const ContainerMountRecord& record, const Services& services) {
    // The mount comes first because it can throw: the manual-unmount mark is then left set, and
    // the journal does not claim a mount that did not happen.
    migrator(services)->mountRecordedVolume(record);
    store(services).setManuallyUnmounted(false, record);
    return std::nullopt;
}

std::optional<std::string> unmountPairVolume(const ContainerMountRecord& record, const Services& services) {
    migrator(services)->unmount(record, false);
    return std::nullopt;
}

// The estimate is passed on for the migrator's progress and is not checked here. A returned
// warning means the restore itself went through.
std::optional<std::string> restorePairVolume(const ContainerMountRecord& record, int64_t estimatedBytes,
                                             const ProgressHandler& progress, const Services& services) {
    const auto warning = migrator(services)->restoreAndComplete(record, estimatedBytes, progress);
    if (warning) return warning->message();
    return std::nullopt;
}

// With base folder /Volumes/Disk/Box, a move onto a volume names /Volumes/Disk/Box, while a move
// by link names the pair's full external destination. The size comes from the job's progress
// together with the size listed for the local folder.
std::string movedOutcome(const CustomDirPair& pair, CustomDirConfig::Carrier carrier, const DataTransferProgress& progress) {
    const std::string destination = carrier == CustomDirConfig::Carrier::link ? pair.config.externalDestinationPath()
                                                                              : standardized(pair.config.externalBasePath);
    return transfer_outcome::movedOut(destination, transfer_outcome::carriedBytes(progress, pair.local.sizeBytes));
}

std::string restoredOutcome(const CustomDirPair& pair, const DataTransferProgress& progress) {
    return transfer_outcome::movedBack(standardized(pair.config.localPath),
                                       transfer_outcome::carriedBytes(progress, pair.local.sizeBytes));
}

// The body owns copies of the pair and both functions, since it runs after the caller has
// returned. If the operation throws, the outcome is not set, so a failed job does not announce a
// finished move.
MigrationJob::Operation jobBody(CustomDirPair pair, PairOperation operation, PairOutcome outcome) {
    return [pair = std::move(pair), operation = std::move(operation),
            outcome = std::move(outcome)](DataTransferProgress& progress) {
        // A job paused before it starts does not touch the folder until resumed.
        MigrationExecution::checkpoint();
        progress.setDirectory(standardized(pair.config.localPath), false);
        // The handler refers to the job's progress object, so an operation may call it while it
        // runs but must not keep it after returning.
        auto warning = operation(pair, [&progress](const FileCopyProgress& p) { progress.update(p); });
        if (outcome) progress.setOutcome(outcome(pair, progress));
        return warning;
    };
}

// For the stem "Move" and the local path /Users/me/Games the title is "Move · Games".
DisplayText jobTitle(const DisplayText& stem, const CustomDirPair& pair) {
    return stem + DisplayText(" · " + path_components::lastComponent(standardized(pair.config.localPath)));
}

std::string submit(MigrationTaskCenter& center, const DisplayText& titleStem, const CustomDirPair& pair,
                   bool presentDetails, const std::optional<MigrationJob::RetryToken>& retrying,
                   MigrationJob::RecoveryHandler recovery, PairOperation operation, MigrationJob::Completion completion,
                   PairOutcome outcome) {
    // Both ends are claimed whichever operation is submitted, so a relink holds the same two paths
    // as a move or a restore of that pair.
    const MigrationResources resources({standardized(pair.config.localPath), pair.config.externalDestinationPath()});
    return center.submit(jobTitle(titleStem, pair), MigrationCategory::directories, resources, presentDetails, retrying,
                         std::move(recovery), jobBody(pair, std::move(operation), std::move(outcome)),
                         std::move(completion));
}

// Asks three times whether the job can still be repeated: at the start, after the journal and lock
// state were read, and before the credentials are saved. A no sets retryLost and leaves failure
// empty, so a caller can tell a closed request from a wrong password.
UnlockOutcome unlockRecordedVolume(const Unlocking& unlocking, const std::string& volumeUUID,
                                   const APFSVolumeEncryption::Credentials& credentials) {
    auto stillRetryable = [&] { return !unlocking.stillRetryable || unlocking.stillRetryable(); };
    UnlockOutcome outcome;
    if (!stillRetryable()) {
        outcome.retryLost = true;
        return outcome;
    }
    try {
        const auto inspection = unlocking.inspectJournal();
        // A journal that did not validate cannot prove that the volume is recorded, so its entries
        // are not searched.
        if (inspection.validationError) throw *inspection.validationError;
        std::vector<ContainerMountRecord> candidates = inspection.mounts;
        // A transfer's recovery mount counts as recorded too, so a volume can be unlocked while
        // its transfer is still unfinished.
        for (const auto& transfer : inspection.transfers)
            if (transfer.recoveryMountRecord) candidates.push_back(*transfer.recoveryMountRecord);
        const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const auto& record) {
            // Letter case is ignored, so "ab12-cd34" matches a recorded "AB12-CD34".
            return ascii_case::uppercased(record.volumeUUID) == ascii_case::uppercased(volumeUUID);
        });
        if (!known) throw DataOperationSafetyFailure::conflict(volumeUUID);
        const bool locked = unlocking.volumeIsLocked(volumeUUID);
        // The last point at which the passphrase has not been used yet.
        if (!stillRetryable()) return UnlockOutcome{std::nullopt, true};
        if (locked)
            unlocking.unlockVolume(volumeUUID, credentials.passphrase);
        else
            unlocking.verifyPassphrase(volumeUUID, credentials.passphrase);
        // Unlocking and verifying return nothing, so a refused passphrase arrives as an exception
        // and skips the save: credentials are stored just after they have worked. When the answer
        // here is no, a volume unlocked above stays unlocked.
        if (!stillRetryable()) return UnlockOutcome{std::nullopt, true};
        unlocking.saveCredentials(credentials, volumeUUID);
    } catch (const Error& error) {
        outcome.failure = localizedDescription(error);
    } catch (const std::exception& error) {
        outcome.failure = std::string(error.what());
    }
    // Success is the outcome with both fields at their defaults: no failure text and retryLost
    // false.
    return outcome;
}

}  // namespace moorwick::custom_directory_jobs
