#include "tasks/DataVolumeJobs.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/jobs/TransferOutcome.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/volumes/SecretErasure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/WeChatAccountVolumeDriver.hpp"

#include <set>

namespace moorwick::data_volume_jobs {

namespace {

std::function<void(const FileCopyProgress&)> forwarding(DataTransferProgress& progress) {
    return [&progress](const FileCopyProgress& p) { progress.update(p); };
}

using Mode = WeChatAccountMigrationService::Mode;

}  // namespace

std::string PasswordTickets::keep(const APFSVolumeEncryption::Credentials& credentials) {
    const double at = now ? now() : systemUptime();
    std::lock_guard lock(mutex_);
    prune(at);
    std::string ticket = uuid_text::random();
    entries_[ticket] = {credentials, at + APFSVolumeEncryption::recentLifetime};
    return ticket;
}

std::optional<APFSVolumeEncryption::Credentials> PasswordTickets::lookup(const std::string& ticket) {
    const double at = now ? now() : systemUptime();
    std::lock_guard lock(mutex_);
    prune(at);
    auto found = entries_.find(ticket);
    if (found == entries_.end()) return std::nullopt;
    return found->second.credentials;
}

void PasswordTickets::forget(const std::string& ticket) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(ticket);
    if (found == entries_.end()) return;
    eraseSecret(found->second.credentials.passphrase);
    entries_.erase(found);
}

size_t PasswordTickets::count() {
    const double at = now ? now() : systemUptime();
    std::lock_guard lock(mutex_);
    prune(at);
    return entries_.size();
}

void PasswordTickets::prune(double at) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expiresAt <= at) {
            eraseSecret(it->second.credentials.passphrase);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

Encryption Password::take() const {
    if (!ticket) return std::nullopt;
    auto encryption = tickets->lookup(*ticket);
    // In the data screen's domain: its failure sheet shows the text as it is.
    if (!encryption)
        throw Error("Moorwick.DataDirsScreen", 2, "%@", {localized("新数据卷的密码已过期，请重新设置后重试。")});
    return encryption;
}

void Password::forget() const {
    if (ticket) tickets->forget(*ticket);
}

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

MigrationJob::Operation mountJob(std::vector<ContainerMountRecord> records, Services services,
                                 std::string containerIdentifier) {
    return [records = std::move(records), services = std::move(services),
            containerIdentifier = std::move(containerIdentifier)](DataTransferProgress& progress) -> std::optional<std::string> {
        mountRecorded(records, progress, services, containerIdentifier);
        return std::nullopt;
    };
}

MigrationJob::Operation unmountJob(ContainerMountRecord record, Services services, std::string containerIdentifier) {
    return [record = std::move(record), services = std::move(services),
            containerIdentifier = std::move(containerIdentifier)](DataTransferProgress&) -> std::optional<std::string> {
        unmountRecorded(record, services, containerIdentifier);
        return std::nullopt;
    };
}

MigrationJob::Operation restoreJob(ContainerMountRecord record, int64_t estimatedBytes, Services services,
                                   std::string containerIdentifier) {
    return [record = std::move(record), estimatedBytes, services = std::move(services),
            containerIdentifier = std::move(containerIdentifier)](DataTransferProgress& progress) {
        auto warning = restoreFromVolume(record, estimatedBytes, progress, services, containerIdentifier);
        // The volume was mounted at the folder's own path: that is where the data is back.
        progress.setOutcome(transfer_outcome::movedBack(record.mountPointPath,
                                                        transfer_outcome::carriedBytes(progress, estimatedBytes)));
        return warning;
    };
}

MigrationJob::Operation moveOntoVolume(VolumeMove move, Services services, std::string containerIdentifier) {
    return [move = std::move(move), services = std::move(services),
            containerIdentifier = std::move(containerIdentifier)](DataTransferProgress& progress) -> std::optional<std::string> {
        const DataDirItem row = move.preparation ? move.preparation->refresh(move.item, progress, move.environment) : move.item;
        const Encryption encryption = move.password.take();
        std::optional<std::string> bundleIdentifier;
        if (move.app) {
            const AppItem& app = *move.app;
            // No identifier: the volume is recorded without one, as for a tool
            // folder. A cancel while it is looked up ends the job before the move.
            bundleIdentifier = probeOr(
                [&] {
                    return move.bundleIdentifier(move.resolveRealAppPath ? move.resolveRealAppPath(app)
                                                                        : app.bundlePath.value_or(app.path));
                },
                std::optional<std::string>{},
                logsCause("数据卷迁移：无法读取关联应用的标识符，按无标识符记录", {{"app_path", app.path}}));
        }
        auto migrator = services.migrator(encryption, false, containerIdentifier);
        const auto result =
            migrator->migrateAndComplete(row, move.externalRoot, move.appName, bundleIdentifier, forwarding(progress));
        move.password.forget();
        // The volume lies on the storage the user chose: that is where the data went.
        progress.setOutcome(
            transfer_outcome::movedOut(move.externalRoot, transfer_outcome::carriedBytes(progress, row.sizeBytes)));
        if (result.cleanupWarning) return result.cleanupWarning->message();
        return std::nullopt;
    };
}

MigrationJob::Operation splitAccount(AccountSplit split, Services services) {
    return [split = std::move(split), services = std::move(services)](DataTransferProgress& progress) -> std::optional<std::string> {
        DataDirItem current = split.item;
        std::set<std::string> preverified;
        if (split.preparation) {
            current = split.preparation->refresh(split.item, progress, split.environment);
            if (current.weChatSplitMembers.empty()) preverified.insert(volume_facts::standardizedPath(current.path));
            for (const auto& member : current.weChatSplitMembers)
                preverified.insert(volume_facts::standardizedPath(member.path));
        }
        const Encryption encryption = split.password.take();
        const WeChatAccountMigrationService service =
            services.weChatService(encryption, split.splitEnabled, split.containerIdentifier);
        auto report = forwarding(progress);
        std::vector<std::string> warnings;
        if (split.restoring) {
            progress.configureUnits(split.members);
            warnings = service.restoreSplit(split.item.path, report);
        } else {
            const auto planned = service.plannedMembers(current.path, split.mode);
            progress.configureUnits(planned.empty() ? split.members : planned);
            if (!split.externalRoot) throw DataOperationSafetyFailure::inspection(localized("请先选择外部存储路径"));
            warnings = service.migrate(current.path, split.mode, *split.externalRoot, split.appName, preverified, report);
            split.password.forget();
        }
        if (warnings.empty()) return std::nullopt;
        std::string joined;
        for (const auto& w : warnings) joined += (joined.empty() ? "" : "\n") + w;
        return joined;
    };
}

std::vector<std::string> plannedAccountMembers(const std::string& account, Mode mode, bool splitEnabled,
                                               const std::string& containerIdentifier, const Services& services) {
    std::vector<std::string> members;
    try {
        members = services.weChatService(std::nullopt, splitEnabled, containerIdentifier).plannedMembers(account, mode);
    } catch (const Error&) {
        members.clear();  // the policy's folders stand in below
    }
    if (!members.empty()) return members;
    return PartialWeChatMigrationPolicy(services.homeDirectory, containerIdentifier)
        .members(account, mode == Mode::filesAndVideos ? PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos
                                                       : PartialWeChatMigrationPolicy::SplitGroup::media);
}

}  // namespace moorwick::data_volume_jobs
