#pragma once
// A pending cleanup written by earlier versions: the backup kept after a mount
// migration, or the old volume kept after a restore.
#include "records/ContainerMountRecord.hpp"

namespace moorwick {

struct ContainerCleanupRecord {
    enum class Kind { migrationBackup, restoredVolume };

    std::string id;  // UUID text, upper-case
    Kind kind = Kind::migrationBackup;
    ContainerMountRecord mountRecord;
    std::string localPath;
    std::optional<std::string> restoreStagingPath;
    std::optional<int64_t> retryFailureCount;
    std::optional<plist::Date> nextAutomaticRetryAt;

    bool operator==(const ContainerCleanupRecord&) const = default;

    plist::Value encoded() const;
    static ContainerCleanupRecord decode(const plist::Value& value);
};

}  // namespace moorwick
