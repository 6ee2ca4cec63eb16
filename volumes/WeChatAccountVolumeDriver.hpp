#pragma once
// The volume driver of the WeChat account migration: each operation the
// account service asks for is carried out by the data-volume migrator, with
// its own checks, locks and journal steps. The migrator's results are handed
// back in the account service's terms (a pending cleanup as its text).
#include "data/wechat/WeChatAccountMountDriving.hpp"

#include <memory>

namespace moorwick {

class ContainerVolumeMigrator;

class WeChatAccountVolumeDriver : public WeChatAccountMountDriving {
public:
    explicit WeChatAccountVolumeDriver(std::shared_ptr<ContainerVolumeMigrator> migrator);

    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                       const std::string& appName, const std::optional<std::string>& bundleIdentifier,
                                       const ProgressHandler& progressHandler) override;
    void mountRecordedVolumeUnlessPaused(const ContainerMountRecord& record) override;
    std::optional<std::string> restoreAndComplete(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                                  const ProgressHandler& progressHandler) override;
    std::optional<std::string> resumeVerifiedTransfer(const std::string& operationID,
                                                      const ProgressHandler& progressHandler) override;
    void cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials) override;

    ContainerVolumeMigrator& migrator() const { return *migrator_; }

private:
    std::shared_ptr<ContainerVolumeMigrator> migrator_;
};

}  // namespace moorwick
