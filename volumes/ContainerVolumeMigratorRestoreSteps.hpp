#pragma once
// The restore of a volume-mode data folder to a local folder: the source
// prepared over the folder, the copy, the read-only last check, the switch,
// and the completion.
// (ContainerVolumeMigratorRestore*.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::Restore : public VolumeOperation {
public:
    explicit Restore(Volumes& volumes) : VolumeOperation(volumes) {}

    std::optional<CleanupWarning> restoreAndComplete(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                                     const ProgressHandler& progressHandler);

    // Returns the restore's operation ID.
    std::string restoreRetainingOriginal(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                         const ProgressHandler& progressHandler,
                                         const std::optional<std::string>& reusingOperationID);

private:
    struct RestoreRun;

    void prepareRestoreSource(RestoreRun& run);

    std::string copyAndSwitchRestore(RestoreRun& run);

    // The restore's source proven unchanged, and its copy proven to match
    // it, once nothing can write to the source: unmounted without force and
    // mounted again read-only where it was.
    void requireRestoreSourceUnchangedReadOnly(RestoreRun& run, const TreeCopySnapshot& snapshot);
    // The restore refused or stopped after that: the volume is the data in
    // use again, writable as it was. Should that fail, the recovery finds it
    // read-only and mounts it back with its recorded options.
    void putBackWritableSource(RestoreRun& run) noexcept;

    [[noreturn]] void failRestore(RestoreRun& run, const Error& error);
};

}  // namespace moorwick
