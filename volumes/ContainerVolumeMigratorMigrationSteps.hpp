#pragma once
// The forward migration of a data folder onto a new volume of its own: checks,
// the staging volume, the copy, its verification and the switch, and the
// completion that removes what it retained.
// (ContainerVolumeMigratorMigrate*.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::Migration : public VolumeOperation {
public:
    explicit Migration(Volumes& volumes) : VolumeOperation(volumes) {}

    MigrationResult migrate(const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
                            const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler,
                            const std::optional<std::string>& reusingOperationID);

    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                       const std::string& appName, const std::optional<std::string>& bundleIdentifier,
                                       const ProgressHandler& progressHandler);

    std::string makeMigrationBackupPath(const std::string& folder) const;

private:
    bool isWeChatFilesAndVideosMember(const std::string& path,
                                      const std::optional<std::string>& bundleIdentifier) const;

    // The working values of one forward migration
    // (ContainerVolumeMigratorMigrateRun.hpp).
    struct MigrationRun;

    // The stages of one migration.
    void checkMigration(MigrationRun& run);

    void createAndMountStagingVolume(MigrationRun& run);

    void copyVerifyAndSwitch(MigrationRun& run);

    void recordMigrationFailure(MigrationRun& run, const std::exception& error);
};

}  // namespace moorwick
