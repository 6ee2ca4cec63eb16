// The transfer transaction built from the service's collaborators, and the
// upkeep of unfinished transfers: inspection, whether a retry can still
// succeed, retirement of those that cannot (every copy kept), retry, forced
// recovery, and finishing an earlier move out before a link or a move back.
#include "apps/relocation/AppMigrationService.hpp"

#include "platform/portable/IgnoreFailure.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "platform/portable/FolderNames.hpp"
#include "apps/relocation/AppUpdateCache.hpp"
#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferForceRecovery.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

constexpr const char* kCancelledReason = textKey("本次尝试已结束，保留的材料已列出。");
constexpr const char* kSourceMissing = textKey("记录中的源应用已不在原位。");
constexpr const char* kSourceReplaced = textKey("记录中的源应用已被替换。");
constexpr const char* kManifestsMissing = textKey("校验清单缺失，记录无法再次验证。");
constexpr const char* kCandidateLost = textKey("已校验的暂存副本已丢失或被替换，旧记录已归档，可重新操作。");

enum class Identified { matches, differs, missing, unknown };

// Identifies a path and compares it with a recorded identity.
Identified identify(const std::string& path, const DataPathIdentity& recorded) {
    try {
        return recorded.matchesFilesystemObject(DataPathIdentity::capture(path)) ? Identified::matches
                                                                                   : Identified::differs;
    } catch (const Error& e) {
        if (CancellationError::matches(e)) throw;
        return e.isPosix(ENOENT) ? Identified::missing : Identified::unknown;
    } catch (const std::exception&) {
        return Identified::unknown;
    }
}

std::string count(size_t n) { return std::to_string(n); }

// An attempt that ended before its switch (its application changed after the
// copy) and whose clean-up was cut short: a retry finishes the clean-up, where
// archiving the record would leave its copies on the drive for good.
bool abandonedCopiesRemain(const AppTransferRecord& record) {
    if (record.isSwitchComplete()) return false;
    auto remains = [&](const std::optional<std::string>& stage, const std::optional<DataPathIdentity>& identity) {
        return stage && identity &&
               std::find(record.unclaimedPaths.begin(), record.unclaimedPaths.end(), *stage) == record.unclaimedPaths.end() &&
               identify(*stage, *identity) == Identified::matches;
    };
    return remains(record.stagePath, record.stageIdentity) || remains(record.portalStagePath, record.portalStageIdentity);
}

// A build of this transfer's portal that a crash interrupted leaves its
// hidden creation stage inside the transfer's own portal stage, a private
// folder nobody else writes into; it goes before the portal is built again,
// so that the stage can be removed once the transfer is done.
void removeInterruptedBuilds(const AppTransferRecord& record, const std::string& location) {
    if (!record.portalStagePath || !record.portalStageIdentity) return;
    const std::string stage = path_components::parent(location);
    if (volume_facts::standardizedPath(stage) != volume_facts::standardizedPath(*record.portalStagePath)) return;
    if (!record.portalStageIdentity->matchesFilesystemObject(DataPathIdentity::capture(stage))) return;
    auto names = folder_names::list(stage);
    if (!names) return;
    for (const auto& name : *names) {
        if (name.rfind(".moorwick-create-", 0) != 0) continue;
        const std::string path = stage + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        // A leftover that stays is removed with the stage, or by the next pass.
        ignoreFailure([&] { tree_removal::remove(path); });
    }
}

AppItem itemFromRecord(const AppTransferRecord& record, const std::string& path) {
    AppItem item;
    item.name = record.appName;
    item.path = path;
    item.status = textKey("本地");
    item.isFolder = record.usesFolderOperation;
    return item;
}

}  // namespace

AppTransferTransaction AppMigrationService::transferTransaction(bool retrying,
                                                                std::optional<bool> allowsAdministratorPrompt) const {
    AppTransferTransaction::Configuration c;
    c.store = transferStore_;
    const AppMigrationService self = *this;
    c.buildPortal = [self](const AppTransferRecord& record, const std::string& location) {
        const std::string external = record.destinationPath;
        auto kind = record.portalKind ? portalKind(*record.portalKind) : std::nullopt;
        if (!kind) throw AppTransferError("入口类型记录不完整。", location);
        removeInterruptedBuilds(record, location);
        self.createLocalPortal(location, external, kind, record.operationID);
    };
    c.portalMatches = [](const std::string& portal, const std::string& external) {
        return localPortalKind(portal, external).has_value();
    };
    if (auto dock = effectiveDockUpdater(retrying))
        c.updateDock = [dock](const std::string& from, const std::string& to) { dock(from, to); };
    c.prepareUpdaterCaches = [self](const std::string& url, bool folder) {
        AppUpdateCache{self.updaterCacheDirectory_}.unlockCaches(url, folder, [self] { self.recheckWriterAdmission(); });
    };
    c.runningApplications = runningApplications_;
    c.facts = signatureFacts_;
    c.hooks = transferHooks_;
    if (auto routing = homebrewRouting_) {
        c.homebrew = [routing](const AppTransferRecord& record) {
            if (record.direction == AppTransferRecord::Direction::restore) {
                routing->restore(record.destinationPath, record.sourcePath);
                return;
            }
            routing->registerPair(record.sourcePath, record.destinationPath, [routing] { return routing->inventory(); });
        };
    }
    c.allowsAdministratorPrompt = allowsAdministratorPrompt.value_or(!retrying);
    c.administrator = administrator_;
    return AppTransferTransaction(std::move(c));
}

// --- Inspection and disposition -------------------------------------------------------------

AppTransferStore::Inventory AppMigrationService::pendingTransferInspection() const {
    AppTransferStore::Inventory inventory = transferTransaction(false, std::nullopt).pendingInspection();
    AppUpdateProtectionStore protection(*transferStore_);
    try {
        for (const auto& issue : protection.inventory().issues) inventory.issues.push_back(issue.diagnostic());
    } catch (const std::exception& e) {
        AppTransferRecordIssue issue;
        issue.path = protection.directoryPath();
        issue.appName = localized("应用更新保护来源无法确认。");
        issue.message = localized("操作记录读取失败：") + describeError(std::current_exception());
        inventory.issues.push_back(std::move(issue));
    }
    return inventory;
}

AppMigrationService::TransferRetryDisposition AppMigrationService::retryDisposition(
    const AppTransferRecord& record) const {
    using D = TransferRetryDisposition;
    if (record.phase == AppTransferRecord::Phase::cancelled)
        return abandonedCopiesRemain(record) ? D::retry() : D::unrecoverable(kCancelledReason);
    if (record.isSwitchComplete()) return D::retry();
    if (identify(path_components::parent(record.sourcePath), record.sourceParentIdentity) != Identified::matches)
        return D::retry();
    if (identify(path_components::parent(record.destinationPath), record.destinationParentIdentity) != Identified::matches)
        return D::retry();
    const Identified source = identify(record.sourcePath, record.sourceIdentity);
    if (source == Identified::missing) return D::unrecoverable(kSourceMissing);
    if (source == Identified::unknown) return D::retry();
    if (record.portalIdentity && identify(record.sourcePath, *record.portalIdentity) == Identified::matches)
        return D::retry();
    if (source == Identified::differs) return D::unrecoverable(kSourceReplaced);
    if (app_transfer_journal_integrity::missingManifests(record, *transferStore_, true))
        return D::unrecoverable(kManifestsMissing);
    if (record.hasCandidateBaseline && record.candidateIdentity) {
        std::vector<std::string> places{
            path_components::appending(record.stagePath, path_components::lastComponent(record.destinationPath))};
        if (record.direction == AppTransferRecord::Direction::migrate && record.switchIntentRecorded)
            places.push_back(record.destinationPath);
        for (const auto& place : places) {
            try {
                if (DataPathIdentity::capture(place).matchesFilesystemObject(*record.candidateIdentity)) return D::retry();
            } catch (const Error& e) {
                if (CancellationError::matches(e)) throw;
                if (e.isPosix(ENOENT)) continue;
                return D::retry();
            } catch (const std::exception&) {
                return D::retry();
            }
        }
        return D::unrecoverable(kCandidateLost);
    }
    return D::retry();
}

std::vector<std::string> AppMigrationService::retireUnrecoverableTransfers() const {
    // Another change to the portals holds the coordinator: the next pass retires them.
    if (!probe([&] { mutationCoordinator().beginSynchronously(); return true; },
               logsCause("retireUnrecoverableTransfers: 应用入口正在变更，本次不收束")))
        return {};
    OperationLock lock(transferStore_->operationLockPath(), writerAdmissionCheck_);
    if (!lock.tryAcquire()) {
        mutationCoordinator().end();
        return {};
    }
    std::vector<std::string> retired;
    try {
        retired = retireUnrecoverableTransfersWhileLocked();
    } catch (...) {
        mutationCoordinator().end();
        throw;
    }
    lock.release();
    mutationCoordinator().end();
    return retired;
}

std::vector<std::string> AppMigrationService::retireUnrecoverableTransfersWhileLocked() const {
    auto& log = AppLogger::shared();
    auto unreadable = [&](const std::exception& e) {
        log.logContext("无法读取应用位置记录，本次不收束", AppLogger::errorDetails(asError(e), "error"), LogLevel::error);
    };
    auto found = probe([&] { return pendingTransferInspection(); }, unreadable);
    if (!found) return {};
    AppTransferStore::Inventory inventory = std::move(*found);
    std::vector<std::string> retired;
    for (const auto& record : inventory.records) {
        const TransferRetryDisposition disposition = retryDisposition(record);
        if (disposition.retryable || record.committedAt) continue;
        std::optional<std::string> archived;
        try {
            archived = transferStore_->archive(record.operationID, false);
        } catch (const std::exception&) {
            Error error = [&] {
                try {
                    throw;
                } catch (const Error& e) {
                    return e;
                } catch (const std::exception& e) {
                    return Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, e.what());
                }
            }();
            log.logContext("无法收束应用位置记录，保留记录", AppLogger::errorDetails(error, "error"), LogLevel::error);
            log.logContext("路径状态[record]", log.pathStateDetails(transferStore_->recordPath(record.operationID)), LogLevel::error);
            continue;
        }
        if (!archived) continue;
        size_t incomplete = 0, unretired = 0;
        for (const auto& item : record.cleanupItems) incomplete += item.completed ? 0 : 1;
        for (const auto& portal : record.legacyPortals) unretired += portal.retired ? 0 : 1;
        auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
        log.logContext("应用位置记录已自动收束，保留所有副本",
                       {{"operation_id", record.operationID},
                        {"app", record.appName},
                        {"direction", AppTransferRecord::rawValue(record.direction)},
                        {"phase", AppTransferRecord::rawValue(record.phase)},
                        {"reason", disposition.reason},
                        {"switch_complete", flag(record.isSwitchComplete())},
                        {"has_source_baseline", flag(record.hasSourceBaseline)},
                        {"has_candidate_baseline", flag(record.hasCandidateBaseline)},
                        {"has_existing_baseline", flag(record.hasExistingDestinationBaseline)},
                        {"existing_destination", flag(record.existingDestinationIdentity.has_value())},
                        {"cleanup_items", "total=" + count(record.cleanupItems.size()) + " incomplete=" + count(incomplete)},
                        {"legacy_portals", "total=" + count(record.legacyPortals.size()) + " unretired=" + count(unretired)},
                        {"signature_facts_committed", flag(record.signatureFactsCommitted)},
                        {"destination_protected", flag(record.destinationProtected)},
                        {"unclaimed_paths", count(record.unclaimedPaths.size())},
                        {"source_path", record.sourcePath},
                        {"destination_path", record.successorActivation ? record.successorActivation->path
                                                                        : record.destinationPath}},
                       LogLevel::warn);
        retired.push_back(localizedFormat("%@：%@", {record.appName, localized(disposition.reason)}));
    }
    return retired;
}

// --- Retry and forced recovery --------------------------------------------------------------

AppTransferResult AppMigrationService::retryTransfer(const std::string& operationID,
                                                     std::optional<bool> allowsAdministratorPrompt,
                                                     const Progress& progressHandler) const {
    PortalChange change = beginPortalChange(transferStore_->directoryPath());
    const AppTransferRecord record = transferStore_->record(operationID);
    if (record.direction == AppTransferRecord::Direction::migrate && !record.isSwitchComplete()) {
        if (auto own = moorwickBundle(itemFromRecord(record, record.sourcePath)))
            throw AppTransferError("Moorwick 使用自有更新机制，不支持迁移到外部存储。请将它保留在本机的“应用程序”文件夹中。",
                                   *own);
    }
    const DiskEjectionPauseStore pauses(
        path_components::appending(path_components::parent(transferStore_->operationLockPath()),
                                   DiskEjectionPauseStore::fileName));
    if (pauses.snapshot().blocks({record.sourceIdentity.volumeUUID, record.sourceParentIdentity.volumeUUID,
                                  record.destinationParentIdentity.volumeUUID},
                                 {record.sourcePath, record.destinationPath, record.stagePath}, std::nullopt))
        throw DiskEjectionError::paused();
    return transferTransaction(true, allowsAdministratorPrompt).resume(operationID, progressHandler);
}

std::string AppMigrationService::recoverTransferIgnoringErrors(const std::string& operationID, bool restore,
                                                               const std::shared_ptr<DataTransferProgress>& progress) const {
    PortalChange change = beginPortalChange(transferStore_->directoryPath());
    TaskBinding<std::shared_ptr<DataTransferProgress>> binding(&TaskContext::progress,
                                                               progress ? progress : TaskContext::current().progress);
    return AppTransferForceRecovery(*transferStore_, runningApplications_).run(operationID, restore);
}

// --- Finishing an earlier move out --------------------------------------------------------------

bool AppMigrationService::finishPendingMigration(const std::string& external, const std::string& local,
                                                 const Progress& progress) const {
    retireUnrecoverableTransfersWhileLocked();
    const std::string localPath = volume_facts::standardizedPath(local);
    const std::string externalPath = volume_facts::standardizedPath(external);
    bool finished = false;
    for (const auto& record : transferStore_->inventory().records) {
        if (record.direction != AppTransferRecord::Direction::migrate || record.committedAt ||
            record.phase == AppTransferRecord::Phase::cancelled || record.sourcePath != localPath ||
            record.destinationPath != externalPath)
            continue;
        app_transfer_journal_integrity::requireVerifiedManifests(record, *transferStore_);
        AppTransferResult result = transferTransaction(false, std::nullopt).resume(record.operationID, progress);
        if (result.isSwitchComplete) {
            finished = true;
            continue;
        }
        std::string message;
        if (auto pending = result.pendingMessage()) message = *pending;
        else if (record.recoverableReason) message = *record.recoverableReason;
        else message = textKey("此位置的上次操作尚未完成。Moorwick 已保留数据并会继续尝试，请根据下面的原因处理后重试。");
        throw AppTransferError(message, external);
    }
    return finished;
}

}  // namespace moorwick
