/*
 * Forwards calls from tests to single steps of the volume migrator that otherwise run as parts of
 * a longer operation. Steps of a rollback or a verified resume are called on an object built for
 * that one call over `migrator.volumes()`; others go to the volumes directly. Nothing is stored
 * here, so whatever one step leaves for the next lies in the migrator, the system, or the record
 * and state the test passes in.
 */
#pragma once
// Steps behind the migrator's face, for the tests that drive one of them alone.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

struct ContainerVolumeMigratorInternals {
    static void setOwnershipForRestore(const ContainerVolumeMigrator& migrator, const std::string& mountPoint,
                                       uint32_t originalFlags, bool enabled) {
        migrator.volumes().setOwnershipForRestore(mountPoint, originalFlags, enabled);
    }

    // p15entry: another operation holding the data folder, as a running resume does.
    static auto claimCompleting(ContainerVolumeMigrator& migrator, const std::string& path) {
        // The plain `auto` hands the claim back by value, so the test holds it and decides how
        // long it lives.
        return migrator.volumes().claimCompleting(path);
    }

    // r17remove: the recovery's proofs and the candidate's mount point.
    static void prepareCandidateCleanupMountPoint(ContainerVolumeMigrator& migrator, DataTransferRecord& transfer,
                                                  const std::string& mountPoint) {
        // The Rollback lasts only for this statement. The transfer is passed on as a mutable
        // reference, so the test sees any change the step makes to its record.
        ContainerVolumeMigrator::Rollback(migrator.volumes()).prepareCandidateCleanupMountPoint(transfer, mountPoint);
    }
    static void requireOriginalLocalData(const ContainerVolumeMigrator& migrator, const DataTransferRecord& transfer) {
        ContainerVolumeMigrator::Rollback(migrator.volumes()).requireOriginalLocalData(transfer);
    }
    static void requireRestoredMount(const ContainerVolumeMigrator& migrator, const DataTransferRecord& transfer) {
        ContainerVolumeMigrator::Rollback(migrator.volumes()).requireRestoredMount(transfer);
    }
    static void requireUnactivatedMigrationDestination(ContainerVolumeMigrator& migrator, DataTransferRecord& transfer) {
        ContainerVolumeMigrator::Rollback(migrator.volumes()).requireUnactivatedMigrationDestination(transfer);
    }
    static std::function<void()> rollbackFilesystemCheck(const ContainerVolumeMigrator& migrator,
                                                         const DataTransferRecord& transfer) {
        // The check is returned, not run, and the Rollback that made it is gone by the time the
        // test calls it. Keep the migrator and the transfer alive until then, since both come in
        // by reference.
        return ContainerVolumeMigrator::Rollback(migrator.volumes()).rollbackFilesystemCheck(transfer);
    }
    static std::optional<std::string> retainedRestoreStaging(const DataTransferRecord& transfer,
                                                             const std::string& path) {
        // Called on the type and without volumes: the answer is worked out from the record and the
        // path handed in.
        return ContainerVolumeMigrator::Rollback::retainedRestoreStaging(transfer, path);
    }

    // p15verify: the verified resume's private checks and its journal step.
    using VerifiedMountResume = ContainerVolumeMigrator::Volumes::VerifiedMountResume;
    // The record is read-only but the state is not, so pass the same state object through
    // successive steps; a fresh copy would lose what an earlier step put in it.
    static void saveVerifiedResume(ContainerVolumeMigrator& migrator, const DataTransferRecord& record,
                                   VerifiedMountResume& state) {
        ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).saveVerifiedResume(record, state);
    }
    static std::optional<std::string> verifiedResumeAutomaticPath(const ContainerVolumeMigrator& migrator,
                                                                  const std::string& volumeUUID,
                                                                  const VerifiedMountResume& state) {
        // The state is const here and in the volume lookup below, so a test can ask between two
        // steps without changing the resume's progress.
        return ContainerVolumeMigrator::VerifiedResume(migrator.volumes())
            .verifiedResumeAutomaticPath(volumeUUID, state);
    }
    static std::optional<std::string> verifiedResumeVolume(const ContainerVolumeMigrator& migrator,
                                                           const std::string& volumeUUID,
                                                           const std::vector<std::string>& allowed,
                                                           const VerifiedMountResume& state) {
        return ContainerVolumeMigrator::VerifiedResume(migrator.volumes())
            .verifiedResumeVolume(volumeUUID, allowed, state);
    }
    static void beginVerifiedResumeRestore(ContainerVolumeMigrator& migrator, VerifiedMountResume& state) {
        // Each call builds a new VerifiedResume, so the progress of the resume has to travel in
        // `state`.
        ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).beginVerifiedResumeRestore(state);
    }
};

}  // namespace moorwick
