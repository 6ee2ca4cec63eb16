// The data operations on data volumes of their own: the move onto a new
// (possibly encrypted) volume with the destination check and its guidance,
// the password of new and locked volumes, the failure dialog of every volume
// job, mounting and unmounting recorded volumes, the restore from a volume,
// and WeChat accounts moved and restored member by member.
#include "platform/portable/TextKey.hpp"
#include "ui/data-directories/DataDirsVolumeFlow.hpp"

#include "ui/data-directories/DataDirsJobs.hpp"
#include "ui/data-directories/DataDirsScans.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/jobs/MigrationPreferences.hpp"
#include "data/discovery/LibraryFolderTable.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/DataVolumeJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "volumes/DataOperationIssue.hpp"
#include "volumes/VolumeDriveName.hpp"

#include <algorithm>

namespace moorwick {
namespace {

using Mode = WeChatAccountMigrationService::Mode;

// The sheet's way on answers Return, as elsewhere on the page.
WarningAction volumeAction(std::string title, WarningActionStyle style, std::function<void()> handler) {
    WarningAction a;
    a.title = std::move(title);
    a.style = style;
    a.isDefault = style == WarningActionStyle::preferred;
    a.handler = std::move(handler);
    return a;
}

WarningSheetRequest request(const std::string& title, const std::string& icon, const std::string& tint,
                            std::string intro, const std::string& cancelTitle) {
    WarningSheetRequest r;
    r.title = title;
    r.icon = icon;
    r.tint = tint;
    r.intro = std::move(intro);
    r.cancelTitle = cancelTitle;
    r.onCancel = [] {};
    return r;
}

std::string preflightOutcomeText(const MountMigrationPreflight::Outcome& outcome) {
    using Kind = MountMigrationPreflight::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::ready:
            return "ready(availableBytes: " + (outcome.availableBytes ? std::to_string(*outcome.availableBytes) : "nil") + ")";
        case Kind::notAPFS: return "notAPFS(filesystem: " + outcome.filesystem.value_or("nil") + ")";
        case Kind::insufficientSpace:
            return "insufficientSpace(requiredBytes: " + std::to_string(outcome.requiredBytes) +
                   ", availableBytes: " + std::to_string(outcome.availableBytes.value_or(0)) + ")";
        case Kind::noDestination: return "noDestination";
        case Kind::destinationUnavailable: return "destinationUnavailable";
        case Kind::encrypted: return "encrypted";
    }
    return "";
}

bool sameVolume(const std::string& a, const std::string& b) {
    return ascii_case::uppercased(a) == ascii_case::uppercased(b);
}

}  // namespace

DataDirsVolumeFlow::DataDirsVolumeFlow(DataDirsContext& context, DataDirsScans& scans, DataDirsJobs& jobs)
    : DataDirsFlow(context), scans_(scans), jobs_(jobs), credentials_(std::make_shared<Credentials>()) {}

data_volume_jobs::Services DataDirsVolumeFlow::volumeJobServices() const {
    return {services_.store, services_.migratorConfiguration, services_.homeDirectory};
}

void DataDirsVolumeFlow::openDocumentation(const std::string& page, const std::optional<std::string>& anchor) {
    services_.openURL(DocumentationLink::pageURL(page, anchor));
}

// --- The move onto a volume ---------------------------------------------------------------------

void DataDirsVolumeFlow::askMountMigrate(const DataDirItem& item) {
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return;
    }
    if (!jobs_.passesInstallationGate()) return;
    if (state_.selectedApp && splitEnabled(*state_.selectedApp) && isWeChatAccount(item)) {
        if (jobs_.requestAssociatedAppExit(item, std::nullopt, true, std::nullopt, [this, item] { askMountMigrate(item); })) return;
        state_.weChatMigrationItem = item;
        changed();
        return;
    }
    state_.weChatMigrationMode = Mode::whole;
    checkMountMigrationDestination(item, state_.externalDrivePath);
}

void DataDirsVolumeFlow::checkMountMigrationDestination(const DataDirItem& item,
                                                        const std::optional<std::string>& destination) {
    if (!jobs_.passesInstallationGate()) return;
    if (jobs_.requestAssociatedAppExit(item, std::nullopt, true, std::nullopt,
                                 [this, item, destination] { checkMountMigrationDestination(item, destination); }))
        return;
    if (state_.isCheckingMountDestination) return;
    state_.isCheckingMountDestination = true;
    jobs_.beginPreparing(item.path);
    const std::optional<std::string> appPath =
        state_.selectedApp ? std::optional(volume_facts::standardizedPath(state_.selectedApp->path)) : std::nullopt;
    auto outcome = std::make_shared<MountMigrationPreflight::Outcome>();
    background(
        [outcome, destination, size = item.sizeBytes, probe = services_.preflightProbe] {
            *outcome = MountMigrationPreflight(probe).evaluate(destination, size);
        },
        [this, outcome, item, destination, appPath] {
            state_.isCheckingMountDestination = false;
            jobs_.endPreparing(item.path);
            const std::optional<std::string> now =
                state_.selectedApp ? std::optional(volume_facts::standardizedPath(state_.selectedApp->path)) : std::nullopt;
            changed();
            if (now != appPath) return;
            if (services_.operationState->blocksInteraction()) return;
            AppLogger::shared().logContext(
                "挂载迁移前检查目标盘",
                {{"item_name", item.name}, {"external_root", destination}, {"outcome", preflightOutcomeText(*outcome)}}, LogLevel::info);
            presentMountMigrationGuidance(item, destination, *outcome);
        });
}

void DataDirsVolumeFlow::presentMountMigrationGuidance(const DataDirItem& item,
                                                       const std::optional<std::string>& destination,
                                                       const MountMigrationPreflight::Outcome& outcome,
                                                       std::function<void()> recheck) {
    const std::string appName = state_.selectedApp ? state_.selectedApp->displayName() : item.name;
    const std::string source = path_components::abbreviatingHome(item.path, services_.homeDirectory);
    const MountMigrationGuidance guidance = MountMigrationGuidance::make(outcome, appName, item.size, source, destination);
    WarningSheetRequest r =
        request(guidance.title, guidance.icon, guidance.isReady ? "blue" : "orange", guidance.intro, guidance.cancelTitle);
    r.detail = guidance.detail;
    for (const auto& bullet : guidance.bullets) r.bullets.push_back({uuid_text::random(), bullet.icon, bullet.text});
    using Kind = MountMigrationGuidance::Action::Kind;
    const bool encrypted = outcome.kind == MountMigrationPreflight::Outcome::Kind::encrypted;
    for (const auto& a : guidance.actions) {
        std::function<void()> handler;
        switch (a.kind) {
            case Kind::openGuide:
                handler = [this, page = a.guidePage, anchor = a.guideAnchor] { openDocumentation(page, anchor); };
                break;
            case Kind::migrate:
                handler = [this, item, encrypted] {
                    if (encrypted) onMain([this, item] { setPasswordRequest(item, std::nullopt, std::nullopt, {}); });
                    else performMountMigrate(item, std::nullopt, std::nullopt);
                };
                break;
            case Kind::chooseDestination:
                handler = [this, item] {
                    if (!host_.onSelectExternalDrive) return;
                    if (auto folder = host_.onSelectExternalDrive()) checkMountMigrationDestination(item, *folder);
                };
                break;
            case Kind::recheck:
                if (recheck) {
                    handler = recheck;
                    break;
                }
                handler = [this, item] {
                    onMain([this, item] {
                        if (!item.weChatSplitMembers.empty() && item.hasMountTransferRecord)
                            checkMountMigrationDestination(item, state_.externalDrivePath);
                        else
                            askMountMigrate(item);
                    });
                };
                break;
        }
        r.actions.push_back(volumeAction(a.title, a.isPrimary ? WarningActionStyle::preferred : WarningActionStyle::normal,
                                   std::move(handler)));
    }
    state_.mountMigrationRequest = r;
    changed();
}

void DataDirsVolumeFlow::setPasswordRequest(const DataDirItem& item, std::optional<std::string> volumeUUID,
                                            std::optional<MigrationJob::RetryToken> token, std::function<void()> retry) {
    EncryptedMigrationRequest r;
    r.id = uuid_text::random();
    r.item = item;
    r.volumeUUID = std::move(volumeUUID);
    r.retryToken = std::move(token);
    r.retry = std::move(retry);
    state_.encryptedMigrationRequest = std::move(r);
    changed();
}

void DataDirsVolumeFlow::performMountMigrate(const DataDirItem& item, const std::optional<std::string>& credentials,
                                             const std::optional<MigrationJob::RetryToken>& retrying) {
    // A retry keeps only the ticket of the password; once it has expired the
    // password is asked for again, and the job is still retried in place.
    if (credentials && !credentials_->lookup(*credentials)) {
        if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
        setPasswordRequest(item, std::nullopt, retrying, {});
        return;
    }
    if (!retrying) {
        jobs_.guardNoWriters(item.path, [this, item, credentials] { performMountMigrateNow(item, credentials, std::nullopt); });
        return;
    }
    performMountMigrateNow(item, credentials, retrying);
}

void DataDirsVolumeFlow::performMountMigrateNow(const DataDirItem& item, const std::optional<std::string>& credentials,
                                                const std::optional<MigrationJob::RetryToken>& retrying) {
    if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
    if (!retrying && !jobs_.passesInstallationGate()) return;
    if (!retrying && state_.weChatMigrationMode != Mode::whole && isWeChatAccount(item)) {
        performWeChatSplitOperation(item, state_.weChatMigrationMode, false, credentials, std::nullopt);
        return;
    }
    if (!state_.externalDrivePath) return;
    if (jobs_.requestAssociatedAppExit(item, std::nullopt, true, retrying,
                                 [this, item, credentials, retrying] { performMountMigrate(item, credentials, retrying); }))
        return;
    const std::optional<AppItem> app =
        state_.selectedTab == DataDirsTab::appDirs ? state_.selectedApp : std::optional<AppItem>();
    const std::string appName = app ? app->displayName() : item.name;
    const bool account = isWeChatAccount(item);
    std::optional<AppDataMigrationPreparation> preparation;
    if (!retrying && app) {
        AppDataMigrationPreparation p;
        p.app = *app;
        p.externalRoot = state_.externalDrivePath;
        p.splitMode = account ? false : splitEnabled(*app);
        p.containerIdentifier = state_.weChatContainerIdentifier;
        preparation = p;
    }
    data_volume_jobs::VolumeMove move;
    move.item = item;
    move.preparation = preparation;
    move.environment = services_.preparation;
    move.externalRoot = *state_.externalDrivePath;
    move.appName = appName;
    move.app = app;
    move.resolveRealAppPath = host_.resolveRealAppPath;
    move.bundleIdentifier = services_.bundleIdentifier;
    move.password = {credentials, credentials_};
    auto self = this;
    auto alive = context_.alive();
    jobs_.submitDataTask(
        item, DisplayText::translated("挂载迁移「%@」", {item.name}), {}, std::nullopt, true, true, retrying,
        [self, alive, item, credentials](const Error& error, const MigrationJob::RetryToken& token) {
            self->presentMountMigrationFailure(error, item, token, [self, alive, item, credentials, token] {
                if (*alive) self->performMountMigrate(item, credentials, token);
            });
        },
        data_volume_jobs::moveOntoVolume(std::move(move), volumeJobServices(), weChatBundleIdentifier));
}

DataDirItem DataDirsVolumeFlow::configuredWeChatMigrationItem(
                                                              const DataDirItem& item, WeChatAccountMigrationService::Mode mode,
                                                              const std::optional<WeChatAccountMigrationService::Sizing>& sizing) const {
    using Mode = WeChatAccountMigrationService::Mode;
    DataDirItem row = item;
    if (mode == Mode::whole) {
        row.weChatSplitMembers.clear();
        row.weChatExpectedMemberCount = 2;
    } else {
        const PartialWeChatMigrationPolicy policy(services_.homeDirectory, state_.weChatContainerIdentifier);
        const auto group = mode == Mode::split ? PartialWeChatMigrationPolicy::SplitGroup::media
                                               : PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos;
        row.weChatSplitMembers.clear();
        for (const auto& member : policy.existingDirectoryMembers(item.path, group)) {
            DataDirItem m;
            const std::string parentName = path_components::lastComponent(path_components::parent(member));
            const std::string own = path_components::lastComponent(member);
            const bool labelled = volume_facts::standardizedPath(member).find("/xwechat_files/") != std::string::npos &&
                                  parentName == "msg" && (own == "file" || own == "video");
            m.name = labelled ? "msg/" + own : own;
            m.path = member;
            m.type = DataDirType::containers;
            m.priority = DataDirPriority::critical;
            m.description = localized(library_folder_table::containerInnerDescription);
            m.status = DataDirStatus::local;
            m.isMigratable = true;
            m.requiresMountMigration = true;
            m.managesExternalSlotDirectory = true;
            row.weChatSplitMembers.push_back(std::move(m));
        }
        row.weChatExpectedMemberCount =
            mode == Mode::split ? 2 : std::max(1, static_cast<int>(row.weChatSplitMembers.size()));
    }
    if (sizing) {
        const DirectorySizeResult& result =
            mode == Mode::whole ? sizing->total : (mode == Mode::split ? sizing->media : sizing->filesAndVideos);
        row.applySize(result);
    }
    return row;
}

void DataDirsVolumeFlow::confirmWeChatMigration(WeChatAccountMigrationService::Mode mode,
                                                const std::optional<WeChatAccountMigrationService::Sizing>& sizing) {
    if (!state_.weChatMigrationItem) return;
    const DataDirItem item = *state_.weChatMigrationItem;
    state_.weChatMigrationItem.reset();
    state_.weChatMigrationMode = mode;
    const DataDirItem row = configuredWeChatMigrationItem(item, mode, sizing);
    changed();
    onMain([this, row] { checkMountMigrationDestination(row, state_.externalDrivePath); });
}

// --- Passwords ----------------------------------------------------------------------------------

void DataDirsVolumeFlow::cancelEncryptedRequest() {
    state_.encryptedMigrationRequest.reset();
    changed();
}

void DataDirsVolumeFlow::confirmEncryptedRequest(const EncryptedMigrationRequest& request,
                                                 const APFSVolumeEncryption::Credentials& credentials) {
    auto* center = services_.taskCenter;
    auto stale = [&] { return request.retryToken && !center->canRetry(*request.retryToken); };
    auto alive = context_.alive();
    auto close = [&](std::function<void()> next) {
        const std::string id = request.id;
        host_.post([alive, flow = this, id, next = std::move(next)] {
            if (!*alive) return;
            auto& self = *flow;
            if (self.state_.encryptedMigrationRequest && self.state_.encryptedMigrationRequest->id == id)
                self.state_.encryptedMigrationRequest.reset();
            self.changed();
            // The sheet goes first; what follows it runs on the next turn.
            if (next) self.host_.post([alive, next] {
                    if (*alive) next();
                });
        });
    };
    if (stale()) {
        close({});
        return;
    }
    if (request.isCreating()) {
        const std::string ticket = credentials_->keep(credentials);
        close([this, item = request.item, ticket, token = request.retryToken] { performMountMigrate(item, ticket, token); });
        return;
    }
    const std::string volume = *request.volumeUUID;
    const ContainerMountStore::Inspection inspection = services_.store->recordsForInspection();
    if (inspection.validationError) throw *inspection.validationError;
    std::vector<ContainerMountRecord> known = inspection.mounts;
    for (const auto& transfer : inspection.transfers)
        if (transfer.recoveryMountRecord) known.push_back(*transfer.recoveryMountRecord);
    const bool found = std::any_of(known.begin(), known.end(),
                                   [&](const ContainerMountRecord& r) { return sameVolume(r.volumeUUID, volume); });
    if (!found) throw DataOperationSafetyFailure::conflict(request.item.path);
    const auto disk = services_.passwordDisk();
    const DiskUtility::VolumeInfo info = disk->volumeInfo(volume);
    if (stale()) {
        close({});
        return;
    }
    if (info.isLocked) disk->unlockVolume(volume, credentials.passphrase);
    else disk->verifyPassphrase(volume, credentials.passphrase);
    if (stale()) {
        close({});
        return;
    }
    APFSVolumeEncryption::save(credentials, volume);
    std::set<std::string> memberPaths;
    for (const auto& member : request.item.weChatSplitMembers) memberPaths.insert(volume_facts::standardizedPath(member.path));
    std::set<std::string> siblings;
    for (const auto& record : known)
        if (memberPaths.count(volume_facts::standardizedPath(record.mountPointPath)) && !sameVolume(record.volumeUUID, volume))
            siblings.insert(ascii_case::uppercased(record.volumeUUID));
    for (const auto& sibling : siblings) {
        std::optional<DiskUtility::VolumeInfo> siblingInfo;
        try {
            siblingInfo = disk->volumeInfo(sibling);
        } catch (const Error&) {
            continue;  // a member volume that cannot be described is left for the retried job
        }
        if (!siblingInfo->isEncrypted) continue;
        if (stale()) {
            close({});
            return;
        }
        try {
            if (siblingInfo->isLocked) disk->unlockVolume(sibling, credentials.passphrase);
            else disk->verifyPassphrase(sibling, credentials.passphrase);
        } catch (const APFSVolumeEncryptionFailure& failure) {
            if (failure.failureCase() == APFSVolumeEncryptionFailure::Case::commandFailed) continue;
            throw;
        }
        APFSVolumeEncryption::save(credentials, sibling);
    }
    close(request.retry);
}

// --- The failure dialog of volume jobs --------------------------------------------------------

void DataDirsVolumeFlow::presentAPFSFailure(const Error& error, const DataDirItem& item,
                                            const std::optional<MigrationJob::RetryToken>& retryToken,
                                            std::function<void()> retry) {
    if (retryToken && !services_.taskCenter->canRetry(*retryToken)) return;
    const std::string description = localizedDescription(error);
    const auto* locked = dynamic_cast<const APFSVolumeEncryptionFailure*>(&error);
    if (locked && locked->failureCase() == APFSVolumeEncryptionFailure::Case::waitingForUnlock && !locked->volume().empty()) {
        WarningSheetRequest r = request(localized("等待解锁"), "exclamationmark.triangle.fill", "orange", description,
                                        localized("稍后"));
        const std::string volume = locked->volume();
        r.actions.push_back(volumeAction(localized("解锁数据卷"), WarningActionStyle::preferred,
                                   [this, item, volume, retryToken, retry] {
                                       if (retryToken && !services_.taskCenter->canRetry(*retryToken)) return;
                                       onMain([this, item, volume, retryToken, retry] {
                                           setPasswordRequest(item, volume, retryToken, retry);
                                       });
                                   }));
        state_.confirmRequest = r;
        changed();
        return;
    }
    WarningSheetRequest r = request(localized("数据操作未完成"), "exclamationmark.triangle.fill", "orange", description,
                                    localized("稍后"));
    if (DataOperationIssue::needsAccessPermission(error, 0)) {
        auto kept = std::make_shared<std::exception_ptr>(std::make_exception_ptr(error));
        r.actions.push_back(volumeAction(localized("访问权限设置"), WarningActionStyle::normal,
                                   [this, kept, item, retryToken, retry] {
                                       if (retryToken && !services_.taskCenter->canRetry(*retryToken)) return;
                                       services_.openFullDiskAccessSettings();
                                       try {
                                           std::rethrow_exception(*kept);
                                       } catch (const Error& e) {
                                           presentAPFSFailure(e, item, retryToken, retry);
                                       }
                                   }));
    }
    r.actions.push_back(volumeAction(localized("重试"), WarningActionStyle::preferred, retry));
    state_.confirmRequest = r;
    changed();
}

void DataDirsVolumeFlow::presentMountMigrationFailure(const Error& error, const DataDirItem& item,
                                                      const std::optional<MigrationJob::RetryToken>& retryToken,
                                                      std::function<void()> retry) {
    using MigrationError = ContainerVolumeMigrator::MigrationError;
    if (!MigrationError::matches(error, MigrationError::Case::volumeUnavailable)) {
        presentAPFSFailure(error, item, retryToken, retry);
        return;
    }
    // The drive went away after the check before the move (between two
    // members of an account, say): the same request as that check's, whose
    // recheck retries this job in place once the drive is back.
    if (retryToken && !services_.taskCenter->canRetry(*retryToken)) return;
    presentMountMigrationGuidance(item, state_.externalDrivePath,
                                  MountMigrationPreflight::Outcome::destinationUnavailable(), std::move(retry));
}

// --- Mounting recorded volumes -------------------------------------------------------------------

void DataDirsVolumeFlow::performMount(const DataDirItem& item, const std::optional<MigrationJob::RetryToken>& retrying) {
    if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
    if (!retrying) {
        if (auto job = jobs_.activeJob(item)) {
            jobs_.openJob(*job);
            return;
        }
    }
    std::vector<std::string> paths;
    if (!item.weChatSplitMembers.empty()) {
        for (const auto& member : item.weChatSplitMembers) paths.push_back(member.path);
    } else {
        paths.push_back(item.path);
    }
    auto records = std::make_shared<std::vector<ContainerMountRecord>>();
    // The journal is read away from the interface thread.
    background(
        [records, paths, store = services_.store] {
            for (const auto& path : paths)
                if (auto record = store->record(path)) records->push_back(*record);
        },
        [this, records, item, retrying] {
            if (records->empty()) {
                showError(localized("找不到该目录的挂载记录"));
                return;
            }
            auto self = this;
            auto alive = context_.alive();
            jobs_.submitDataTask(
                item, DisplayText::translated("挂载「%@」", {item.name}), {}, std::nullopt, true, false, retrying,
                [self, alive, item](const Error& error, const MigrationJob::RetryToken& token) {
                    self->presentAPFSFailure(error, item, token, [self, alive, item, token] {
                        if (*alive) self->performMount(item, token);
                    });
                },
                data_volume_jobs::mountJob(*records, volumeJobServices(), weChatBundleIdentifier));
        });
}

void DataDirsVolumeFlow::performUnmount(const DataDirItem& item) {
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return;
    }
    auto record = std::make_shared<std::optional<ContainerMountRecord>>();
    background([record, path = item.path, store = services_.store] { *record = store->record(path); },
               [this, record, item] {
                   if (!*record) {
                       showError(localized("找不到该目录的挂载记录"));
                       return;
                   }
                   const ContainerMountRecord found = **record;
                   jobs_.guardNoWriters(item.path, [this, item, found] {
                       jobs_.submitDataTask(item, DisplayText::translated("卸载「%@」", {item.name}), {}, std::nullopt, true, true,
                                      std::nullopt, {},
                                      data_volume_jobs::unmountJob(found, volumeJobServices(), weChatBundleIdentifier));
                   });
               });
}

// --- Restoring from a volume ---------------------------------------------------------------------

void DataDirsVolumeFlow::askMountRestore(const DataDirItem& item) {
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return;
    }
    if (item.status == DataDirStatus::restoredToLocal) {
        std::set<std::string> paths{volume_facts::standardizedPath(item.path)};
        for (const auto& member : item.weChatSplitMembers) paths.insert(volume_facts::standardizedPath(member.path));
        state_.requestedRestoredPaths = paths;
        scans_.refreshOperationRecords();
        changed();
        return;
    }
    if (jobs_.requestAssociatedAppExit(item, std::nullopt, true, std::nullopt, [this, item] { askMountRestore(item); })) return;
    if (!item.weChatSplitMembers.empty()) {
        const Mode mode = item.isWeChatFilesAndVideosSplit() ? Mode::filesAndVideos : Mode::split;
        WarningSheetRequest r = request(
            localized("还原微信账号数据"), "questionmark.circle.fill", "blue",
            localized(mode == Mode::filesAndVideos
                          ? "将这个账号的 msg/file 与 msg/video 一起还原到本地。校验并切换成功后，自动清理外置旧副本。"
                          : "将这个账号的 msg 和 business 一起还原到本地。校验并切换成功后，自动清理外置旧副本。"),
            localized("取消"));
        r.actions.push_back(volumeAction(localized("还原"), WarningActionStyle::preferred, [this, item, mode] {
            performWeChatSplitOperation(item, mode, true, std::nullopt, std::nullopt);
        }));
        state_.confirmRequest = r;
        changed();
        return;
    }
    auto record = std::make_shared<std::optional<ContainerMountRecord>>();
    background(
        [record, path = item.path, store = services_.store] {
            try {
                *record = store->recordForRestore(path);
            } catch (const Error&) {
                // An unreadable journal gives no record: nothing is restored.
            }
        },
        [this, record, item] {
            if (!*record) {
                showError(localized("无法确认原位置对应的迁移记录，数据已保留，未执行还原。"));
                return;
            }
            const ContainerMountRecord found = **record;
            WarningSheetRequest r = request(
                localized("还原挂载迁移目录"), "questionmark.circle.fill", "blue",
                localizedFormat("将「%@」还原到本地。\n\n外部来源：%@\n还原到：%@\n\n校验和切换成功后自动清理外部旧副本，还原直接完成。",
                                // The drive the person chose, not the volume the program made on it.
                                {item.name, volumeDriveName(found),
                                 path_components::abbreviatingHome(item.path, services_.homeDirectory)}),
                localized("取消"));
            r.actions.push_back(volumeAction(localized("继续"), WarningActionStyle::preferred,
                                       [this, item, found] { performMountRestore(item, found, std::nullopt); }));
            state_.confirmRequest = r;
            changed();
        });
}

void DataDirsVolumeFlow::performMountRestore(const DataDirItem& item, const ContainerMountRecord& record,
                                             const std::optional<MigrationJob::RetryToken>& retrying) {
    if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
    if (!retrying) {
        jobs_.guardNoWriters(item.path, [this, item, record] { performMountRestoreNow(item, record, std::nullopt); });
        return;
    }
    performMountRestoreNow(item, record, retrying);
}

void DataDirsVolumeFlow::performMountRestoreNow(const DataDirItem& item, const ContainerMountRecord& record,
                                                const std::optional<MigrationJob::RetryToken>& retrying) {
    if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
    if (jobs_.requestAssociatedAppExit(item, std::nullopt, true, retrying,
                                 [this, item, record, retrying] { performMountRestoreNow(item, record, retrying); }))
        return;
    auto self = this;
    auto alive = context_.alive();
    jobs_.submitDataTask(
        item, DisplayText::translated("还原「%@」", {item.name}), {}, std::nullopt, true, true, retrying,
        [self, alive, item, record](const Error& error, const MigrationJob::RetryToken& token) {
            self->presentAPFSFailure(error, item, token, [self, alive, item, record, token] {
                if (*alive) self->performMountRestoreNow(item, record, token);
            });
        },
        data_volume_jobs::restoreJob(record, item.sizeBytes, volumeJobServices(), weChatBundleIdentifier));
}

// --- WeChat accounts by member -----------------------------------------------------------------

void DataDirsVolumeFlow::performWeChatSplitOperation(const DataDirItem& item, Mode mode, bool restoring,
                                                     const std::optional<std::string>& credentials,
                                                     const std::optional<MigrationJob::RetryToken>& retrying) {
    if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
    if (jobs_.requestAssociatedAppExit(item, std::nullopt, true, retrying, [this, item, mode, restoring, credentials, retrying] {
            performWeChatSplitOperation(item, mode, restoring, credentials, retrying);
        }))
        return;
    const std::string appName = state_.selectedApp ? state_.selectedApp->displayName() : item.name;
    const bool enabled = state_.selectedApp && splitEnabled(*state_.selectedApp);
    const std::string container = state_.weChatContainerIdentifier;
    std::string title = textKey("拆分迁移微信账号数据");
    std::optional<AppDataMigrationPreparation> preparation;
    if (restoring) {
        title = textKey("还原微信账号数据");
    } else if (!retrying && !item.hasMountTransferRecord && state_.selectedApp) {
        AppDataMigrationPreparation p;
        p.app = *state_.selectedApp;
        p.externalRoot = state_.externalDrivePath;
        p.splitMode = true;
        if (mode == Mode::split) p.preferredSplitGroup = PartialWeChatMigrationPolicy::SplitGroup::media;
        else if (mode == Mode::filesAndVideos) p.preferredSplitGroup = PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos;
        p.containerIdentifier = container;
        preparation = p;
    }
    // The members come from the journal, read away from the interface thread.
    auto members = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> listed;
    if (restoring)
        for (const auto& member : item.weChatSplitMembers) listed.push_back(member.path);
    background(
        [members, listed, jobs = volumeJobServices(), path = item.path, mode, enabled, container] {
            *members = listed;
            if (members->empty()) *members = data_volume_jobs::plannedAccountMembers(path, mode, enabled, container, jobs);
        },
        [=, this] {
            data_volume_jobs::AccountSplit split;
            split.item = item;
            split.mode = mode;
            split.restoring = restoring;
            split.preparation = preparation;
            split.environment = services_.preparation;
            split.members = *members;
            split.externalRoot = state_.externalDrivePath;
            split.appName = appName;
            split.password = {credentials, credentials_};
            split.splitEnabled = enabled;
            split.containerIdentifier = container;
            submitWeChatSplit(std::move(split), DisplayText::translated(title), retrying);
        });
}

void DataDirsVolumeFlow::submitWeChatSplit(data_volume_jobs::AccountSplit split, const DisplayText& title,
                                           const std::optional<MigrationJob::RetryToken>& retrying) {
    auto self = this;
    auto alive = context_.alive();
    const DataDirItem item = split.item;
    const std::vector<std::string> members = split.members;
    jobs_.submitDataTask(
        item, title, members, std::nullopt, true, true, retrying,
        [self, alive, item, mode = split.mode, restoring = split.restoring,
         credentials = split.password.ticket](const Error& error, const MigrationJob::RetryToken& token) {
            auto retry = [self, alive, item, mode, restoring, credentials, token] {
                if (*alive) self->performWeChatSplitOperation(item, mode, restoring, credentials, token);
            };
            if (restoring) self->presentAPFSFailure(error, item, token, retry);
            else self->presentMountMigrationFailure(error, item, token, retry);
        },
        data_volume_jobs::splitAccount(std::move(split), volumeJobServices()));
}

}  // namespace moorwick
