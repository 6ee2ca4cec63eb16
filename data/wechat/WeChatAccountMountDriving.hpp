#pragma once
// What the WeChat account migration needs of the data-volume migrator: the
// five operations through which every change of a volume, a mount or a
// journal record of an account is made. The data layer sits below the
// volumes layer, so the account service speaks to the migrator only through
// this interface; its one implementation (volumes/WeChatAccountVolumeDriver)
// hands each call to a `ContainerVolumeMigrator`, whose own checks, locks and
// journal steps carry it out. Results come back in the data layer's terms: a
// pending cleanup is the text the user is shown about it.
#include "core/jobs/DataTransferStage.hpp"
#include "data/model/DataDirItem.hpp"
#include "records/ContainerMountRecord.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class WeChatAccountMountDriving {
public:
    using ProgressHandler = std::function<void(const FileCopyProgress&)>;

    // One folder now on a volume of its own.
    struct MigrationResult {
        ContainerMountRecord record;  // the volume mounted at the folder
        // The text of the cleanup still pending (the kept original); none
        // when the migration removed what it retained.
        std::optional<std::string> cleanupWarning;
        std::string operationID;
    };

    virtual ~WeChatAccountMountDriving() = default;

    // Moves the folder onto a new volume mounted at its path and removes the
    // original once the copy is proven; the migrator's error after its own
    // automatic recovery.
    virtual MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                               const std::string& appName,
                                               const std::optional<std::string>& bundleIdentifier,
                                               const ProgressHandler& progressHandler) = 0;
    // Mounts a recorded volume at its folder; ManualMountPauseError::paused
    // when the user paused the automatic mounting of that volume.
    virtual void mountRecordedVolumeUnlessPaused(const ContainerMountRecord& record) = 0;
    // Brings the folder back from its volume; the pending cleanup's text, if any.
    virtual std::optional<std::string> restoreAndComplete(const ContainerMountRecord& record,
                                                          int64_t estimatedTotalBytes,
                                                          const ProgressHandler& progressHandler) = 0;
    // Finishes (or recovers) the journaled transfer; a message for the user, if any.
    virtual std::optional<std::string> resumeVerifiedTransfer(const std::string& operationID,
                                                              const ProgressHandler& progressHandler) = 0;
    // Ends a transfer that never switched its data.
    virtual void cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials) = 0;
};

}  // namespace moorwick
