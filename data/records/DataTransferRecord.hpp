#pragma once
// The journal entry of one relocation of one data folder. This holds the
// fields that the volume tooling reads (paths, identities, volume UUIDs, the
// phase and the rollback mark); decoding ignores the other stored keys, so
// records must not be written back from this form.
#include "data/records/ContainerMountRecord.hpp"
#include "data/records/DataPathIdentity.hpp"

namespace moorwick {

struct DataTransferRecord {
    enum class Mode { mount, symlink };
    enum class Direction { migrate, restore };
    enum class Phase {
        preparing,
        copying,
        verified,
        switching,
        awaitingUserVerification,
        cleanupRequested,
        needsRecovery
    };

    std::string operationID;  // UUID text, upper-case
    Mode mode = Mode::mount;
    Direction direction = Direction::migrate;
    std::string originalPath;
    std::optional<std::string> backupPath;
    std::optional<std::string> stagingPath;
    DataPathIdentity sourceIdentity;
    std::optional<DataPathIdentity> destinationIdentity;
    std::optional<std::string> createdVolumeUUID;
    Phase phase = Phase::preparing;
    std::optional<std::string> preparationPath;
    std::optional<ContainerMountRecord> recoveryMountRecord;
    std::optional<plist::Date> rollbackCompletedAt;

    // The data already lives at its new place.
    bool isDataSwitchComplete() const {
        return phase == Phase::awaitingUserVerification || phase == Phase::cleanupRequested;
    }

    bool operator==(const DataTransferRecord&) const = default;

    plist::Value encoded() const;
    static DataTransferRecord decode(const plist::Value& value);
};

}  // namespace moorwick
