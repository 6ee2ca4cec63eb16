#include "tasks/DataVolumeJobs.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "volumes/WeChatAccountVolumeDriver.hpp"

namespace moorwick::data_volume_jobs {

namespace {

std::function<void(const FileCopyProgress&)> forwarding(DataTransferProgress& progress) {
    return [&progress](const FileCopyProgress& p) { progress.update(p); };
}

}  // namespace

std::unique_ptr<ContainerVolumeMigrator> Services::migrator(const Encryption& encryption, bool partialWeChat,
                                                            const std::string& containerIdentifier) const {
    ContainerVolumeMigrator::Configuration c =
        migratorConfiguration ? migratorConfiguration() : ContainerVolumeMigrator::Configuration{};
    if (!c.store) c.store = store;
    c.encryption = encryption;
    c.partialWeChatMigrationEnabled = partialWeChat;
    c.weChatContainerIdentifier = containerIdentifier;
    return std::make_unique<ContainerVolumeMigrator>(std::move(c));
}

WeChatAccountMigrationService Services::weChatService(const Encryption& encryption, bool enabled,
                                                      const std::string& containerIdentifier) const {
    WeChatAccountMigrationService service;
    service.policy = PartialWeChatMigrationPolicy(homeDirectory, containerIdentifier);
    service.store = store;
    service.migrator = std::make_shared<WeChatAccountVolumeDriver>(
        std::shared_ptr<ContainerVolumeMigrator>(migrator(encryption, enabled, containerIdentifier)));
    service.enabled = enabled;
    return service;
}

void mountRecorded(const std::vector<ContainerMountRecord>& records, DataTransferProgress& progress,
                   const Services& services, const std::string& containerIdentifier) {
    std::vector<std::string> units;
    for (const auto& r : records) units.push_back(r.mountPointPath);
    progress.configureUnits(units);
    auto migrator = services.migrator(std::nullopt, false, containerIdentifier);
    const auto control = MigrationExecution::control();
    for (const auto& record : records) {
        MigrationExecution::checkpoint();
        progress.setDirectory(record.mountPointPath, false);
        if (control) control->setCriticalSection(true);
        progress.begin(DataTransferStage::switching);
        migrator->mountRecordedVolume(record);
        migrator->store().setManuallyUnmounted(false, record);
    }
}

void unmountRecorded(const ContainerMountRecord& record, const Services& services,
                     const std::string& containerIdentifier) {
    services.migrator(std::nullopt, false, containerIdentifier)->unmount(record, false);
}

std::optional<std::string> restoreFromVolume(const ContainerMountRecord& record, int64_t estimatedBytes,
                                             DataTransferProgress& progress, const Services& services,
                                             const std::string& containerIdentifier) {
    const auto warning = services.migrator(std::nullopt, false, containerIdentifier)
                             ->restoreAndComplete(record, estimatedBytes, forwarding(progress));
    if (warning) return warning->message();
    return std::nullopt;
}

}  // namespace moorwick::data_volume_jobs
