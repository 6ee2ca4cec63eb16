#pragma once
// The failures of the data-volume migrator's own steps, known to its callers
// as `ContainerVolumeMigrator::MigrationError`.
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moorwick {

// The failures of the migrator's own steps. Other code matches on the case
// (a volume that is not connected, a mount point that cannot be switched),
// so the cases and what they carry are part of the interface.
class ContainerVolumeMigrationError : public Error {
public:
    enum class Case {
        sourceNotDirectory = 0,
        alreadyManaged,
        externalNotAPFS,
        unexpectedMountedVolume,
        volumeCreationFailed,
        mountFailed,
        mountVerificationFailed,
        mountPointNotEmpty,
        mountPointConflict,
        unmountFailed,
        volumeUnavailable,
        insufficientSpace,
        copyFailed,
        switchFailed,
        rollbackIncomplete,
        restoreIncomplete,
        restoreRecordRecovery,
        ownershipRollbackFailed,
        cleanupRecordLocalUnavailable,
        cleanupRecordStillMounted,
        cleanupRecordStagingExists,
        encryptedDestination,
    };
    static constexpr const char* domain = "Moorwick.ContainerVolumeMigrator.MigrationError";

    static ContainerVolumeMigrationError sourceNotDirectory(const std::string& path);
    static ContainerVolumeMigrationError alreadyManaged(const std::string& path);
    static ContainerVolumeMigrationError externalNotAPFS(const std::string& path);
    static ContainerVolumeMigrationError unexpectedMountedVolume(const std::string& path);
    static ContainerVolumeMigrationError volumeCreationFailed(const std::string& reason);
    static ContainerVolumeMigrationError mountFailed(const std::string& path, const std::string& reason);
    static ContainerVolumeMigrationError mountVerificationFailed(const std::string& path);
    static ContainerVolumeMigrationError mountPointNotEmpty(const std::string& path);
    static ContainerVolumeMigrationError mountPointConflict(const std::string& path, const std::string& reason);
    static ContainerVolumeMigrationError unmountFailed(const std::string& path, const std::string& reason);
    static ContainerVolumeMigrationError volumeUnavailable(const std::string& volumeName);
    static ContainerVolumeMigrationError insufficientSpace(int64_t required, int64_t available);
    static ContainerVolumeMigrationError copyFailed(const Error& underlying);
    static ContainerVolumeMigrationError switchFailed(const Error& underlying);
    static ContainerVolumeMigrationError rollbackIncomplete(const std::string& backupPath,
                                                            const std::string& volumeName,
                                                            const std::string& volumeUUID, const Error& underlying);
    static ContainerVolumeMigrationError restoreIncomplete(const std::string& stagingPath, const Error& underlying);
    static ContainerVolumeMigrationError restoreRecordRecovery(const std::string& stagingPath, const Error& underlying);
    static ContainerVolumeMigrationError ownershipRollbackFailed(const std::string& mountPoint, const Error& operation,
                                                                 const Error& rollback);
    static ContainerVolumeMigrationError cleanupRecordLocalUnavailable(const std::string& path);
    static ContainerVolumeMigrationError cleanupRecordStillMounted(const std::string& path);
    static ContainerVolumeMigrationError cleanupRecordStagingExists(const std::string& path);
    static ContainerVolumeMigrationError encryptedDestination();

    Case errorCase() const { return case_; }
    // The path (or, for volumeUnavailable, the volume name; for the
    // creation failure, its reason) the error is about.
    const std::string& subject() const { return subject_; }
    // The second text some cases carry (a reason, a volume name).
    const std::string& detail() const { return detail_; }
    int64_t requiredBytes() const { return required_; }
    int64_t availableBytes() const { return available_; }
    // The wrapped errors: the underlying one, or the operation's error of
    // ownershipRollbackFailed; `secondError` is that case's rollback error.
    const Error* firstError() const { return first_.get(); }
    const Error* secondError() const { return second_.get(); }
    // Also for a copy kept as a plain error (the same domain and case).
    static bool matches(const Error& error, Case c);

    std::string errorDescription() const override;

private:
    ContainerVolumeMigrationError(Case c, std::string sourceText, std::vector<std::string> arguments);
    Case case_;
    std::string subject_;
    std::string detail_;
    std::string volumeUUID_;
    int64_t required_ = 0;
    int64_t available_ = 0;
    std::shared_ptr<const Error> first_;
    std::shared_ptr<const Error> second_;
};

}  // namespace moorwick
