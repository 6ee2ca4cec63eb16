#pragma once
// The migrator's private steps, for the tests that drive one of them alone.
#include "volumes/ContainerVolumeMigrator.hpp"

namespace moorwick {

struct ContainerVolumeMigratorInternals {
    static std::optional<ContainerVolumeMigrator::CleanupWarning> performCleanup(ContainerVolumeMigrator& migrator,
                                                                                 const ContainerCleanupRecord& cleanup) {
        return migrator.performCleanup(cleanup, false);
    }
    static std::string makeMigrationBackupURL(const ContainerVolumeMigrator& migrator, const std::string& folder) {
        return migrator.makeMigrationBackupURL(folder);
    }
    static void setOwnershipForRestore(const ContainerVolumeMigrator& migrator, const std::string& mountPoint,
                                       uint32_t originalFlags, bool enabled) {
        migrator.setOwnershipForRestore(mountPoint, originalFlags, enabled);
    }

    // p15entry: another operation holding the data folder, as a running resume does.
    static auto claimCompleting(ContainerVolumeMigrator& migrator, const std::string& path) {
        return migrator.claimCompleting(path);
    }

    // r17remove: the recovery's proofs and the candidate's mount point.
    static void prepareCandidateCleanupMountPoint(ContainerVolumeMigrator& migrator, DataTransferRecord& transfer,
                                                  const std::string& mountPoint) {
        migrator.prepareCandidateCleanupMountPoint(transfer, mountPoint);
    }
    static void requireOriginalLocalData(const ContainerVolumeMigrator& migrator, const DataTransferRecord& transfer) {
        migrator.requireOriginalLocalData(transfer);
    }
    static void requireRestoredMount(const ContainerVolumeMigrator& migrator, const DataTransferRecord& transfer) {
        migrator.requireRestoredMount(transfer);
    }
    static void requireUnactivatedMigrationDestination(ContainerVolumeMigrator& migrator, DataTransferRecord& transfer) {
        migrator.requireUnactivatedMigrationDestination(transfer);
    }
    static std::function<void()> rollbackFilesystemCheck(const ContainerVolumeMigrator& migrator,
                                                         const DataTransferRecord& transfer) {
        return migrator.rollbackFilesystemCheck(transfer);
    }
    static std::optional<std::string> retainedRestoreStaging(const DataTransferRecord& transfer,
                                                             const std::string& path) {
        return ContainerVolumeMigrator::retainedRestoreStaging(transfer, path);
    }

    // p15verify: the verified resume's private checks and its journal step.
    using VerifiedMountResume = ContainerVolumeMigrator::VerifiedMountResume;
    static void saveVerifiedResume(ContainerVolumeMigrator& migrator, const DataTransferRecord& record,
                                   VerifiedMountResume& state) {
        migrator.saveVerifiedResume(record, state);
    }
    static std::optional<std::string> verifiedResumeAutomaticPath(const ContainerVolumeMigrator& migrator,
                                                                  const std::string& volumeUUID,
                                                                  const VerifiedMountResume& state) {
        return migrator.verifiedResumeAutomaticPath(volumeUUID, state);
    }
    static std::optional<std::string> verifiedResumeVolume(const ContainerVolumeMigrator& migrator,
                                                           const std::string& volumeUUID,
                                                           const std::vector<std::string>& allowed,
                                                           const VerifiedMountResume& state) {
        return migrator.verifiedResumeVolume(volumeUUID, allowed, state);
    }
    static void beginVerifiedResumeRestore(ContainerVolumeMigrator& migrator, VerifiedMountResume& state) {
        migrator.beginVerifiedResumeRestore(state);
    }
};

}  // namespace moorwick
