#pragma once
// The work of the data screen's jobs on data volumes of their own: the
// recorded volumes of a folder mounted again, one unmounted, a folder
// brought back from its volume, and what every volume job of that screen
// works through. The task center keeps a job queued or running after the
// screen that asked for it is gone (a language switch or a closed window
// makes the screen afresh), so a job holds by value everything it uses,
// taken when it is submitted, and nothing of the screen.
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "records/ContainerMountRecord.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class DataTransferProgress;

namespace data_volume_jobs {

using Encryption = std::optional<APFSVolumeEncryption::Credentials>;

// The journal and the migrator's settings, copied into each job. The
// journal is one that outlives every job (the shared one, or a test's).
struct Services {
    ContainerMountStore* store = nullptr;
    // The migrator's settings for one job (its journal, when none is set, is `store`).
    std::function<ContainerVolumeMigrator::Configuration()> migratorConfiguration;
    std::string homeDirectory;

    std::unique_ptr<ContainerVolumeMigrator> migrator(const Encryption& encryption, bool partialWeChat,
                                                      const std::string& containerIdentifier) const;
    // A WeChat account's members moved and restored through a migrator of these settings.
    WeChatAccountMigrationService weChatService(const Encryption& encryption, bool enabled,
                                                const std::string& containerIdentifier) const;
};

// Mounts each recorded volume of a folder (or of a WeChat account's
// members) and clears its manual-unmount pause, one record after the
// other: a paused job waits before the next, a cancelled one ends there.
void mountRecorded(const std::vector<ContainerMountRecord>& records, DataTransferProgress& progress,
                   const Services& services, const std::string& containerIdentifier);
void unmountRecorded(const ContainerMountRecord& record, const Services& services,
                     const std::string& containerIdentifier);
// Brings the folder back from its volume; answers the pending cleanup's notice, if any.
std::optional<std::string> restoreFromVolume(const ContainerMountRecord& record, int64_t estimatedBytes,
                                             DataTransferProgress& progress, const Services& services,
                                             const std::string& containerIdentifier);

}  // namespace data_volume_jobs
}  // namespace moorwick
