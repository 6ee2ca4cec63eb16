#pragma once
// The recorded volumes: mounted at their folders on request and after a login
// or a drive change, checked as recorded, and taken away again.
// (ContainerVolumeMigratorRemount.cpp, ContainerVolumeMigratorRecorded.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::Remount : public VolumeOperation {
public:
    explicit Remount(Volumes& volumes) : VolumeOperation(volumes) {}

    void mountRecordedVolume(const ContainerMountRecord& record);

    bool isMountedAsRecorded(const ContainerMountRecord& record);

    void unmount(const ContainerMountRecord& record, bool force);

    std::vector<RemountOutcome> remountAvailableRecords();

private:
    // "<prefix>-" and the first eight characters of a new UUID; log grouping only.
    static std::string makeLogOperationID(const std::string& prefix);

    std::set<std::string> ownedMigrationTransferIDs(const ContainerMountRecord& record) const;

    std::set<std::string> remountCompatibleRestoreIDs(const ContainerMountRecord& record) const;

    void upgradeLegacyOfflineGuard(const ContainerMountRecord& record);

    // The one unfinished mount transfer of that direction at the path, if any;
    // several are a conflict.
    std::optional<DataTransferRecord> pendingMountTransferAt(const std::string& path,
                                                             DataTransferRecord::Direction direction) const;

    // The ejection pauses in the data folder's pause file.
    bool pausedForEjection(const ContainerMountRecord& record) const;
};

}  // namespace moorwick
