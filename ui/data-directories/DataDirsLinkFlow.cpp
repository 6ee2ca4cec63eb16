// The data operations by symbolic link: a folder moved to the external
// drive with a link left in its place and brought back, an existing link
// restored, unbound or taken under management, a managed link moved to its
// normalized place, and external data linked back to its local path; the
// jobs' work is `data_link_jobs`'.
#include "ui/data-directories/DataDirsLinkFlow.hpp"

#include "ui/data-directories/DataDirsJobs.hpp"
#include "ui/data-directories/DataDirsVolumeFlow.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/jobs/MigrationPreferences.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/DataLinkJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {
namespace {

// `title` is a key translated here, `intro` arrives localized with its names and paths filled in.
// Cancelling does nothing by default; a request that keeps state replaces `onCancel`.
WarningSheetRequest blueRequest(const std::string& title, const std::string& icon, std::string intro) {
    WarningSheetRequest r;
    r.title = localized(title);
    r.icon = icon;
    r.tint = "blue";
    r.intro = std::move(intro);
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    return r;
}

// The way on that the person asked for answers Return; a destructive one
// never does (the sheet gives Return to preferred actions only).
WarningAction action(const std::string& title, WarningActionStyle style, std::function<void()> handler) {
    WarningAction a;
    a.title = localized(title);
    a.style = style;
    a.isDefault = style == WarningActionStyle::preferred;
    a.handler = std::move(handler);
    return a;
}

// Describes a path for the log when an operation was refused. It examines a path that may lie on a
// slow drive, so the calls here are made from background steps.
void logPathState(const std::string& label, const std::string& path) {
    AppLogger::shared().logContext("路径状态[" + log_text::code(label) + "]", AppLogger::pathStateDetails(path), LogLevel::error);
}

}  // namespace


// --- Moving by link ------------------------------------------------------------------------------

std::string DataDirsLinkFlow::suggestedDestinationPath(const DataDirItem& item, const std::string& root) const {
    // Where a folder goes under `root`. With home /h and root /v, /h/Library/Caches/Foo becomes
    // /v/Caches/Foo; a dot folder, or a folder outside the Library, becomes /v/<category>/<name>,
    // with the category name taken from the settings.
    const std::string name = path_components::lastComponent(item.path);
    if (item.type == DataDirType::dotFolder)
        return path_components::appending(
            path_components::appending(root, ExternalDirectoryNaming::targetDirectoryName(DataDirType::dotFolder,
                                                                                          *services_.defaults)),
            name);
    // Both sides are standardized so that the prefix comparison holds for two spellings of the
    // same place.
    const std::string path = volume_facts::standardizedPath(item.path);
    const std::string library = volume_facts::standardizedPath(path_components::appending(services_.homeDirectory, "Library"));
    // The slash keeps a neighbour such as /h/LibraryOld from passing for the Library. The same
    // slash is skipped by the extra 1, so the rest starts with a folder name and is joined to the
    // root as a relative path.
    if (path.starts_with(library + "/")) return path_components::appending(root, path.substr(library.size() + 1));
    return path_components::appending(
        path_components::appending(root, ExternalDirectoryNaming::targetDirectoryName(item.type, *services_.defaults)),
        name);
}

// `then` is called for both answers, so that a caller can clear its busy mark. On false the error
// has already been shown, and the caller has nothing to add.
void DataDirsLinkFlow::validateDestinationThen(const std::string& destination, const std::string& root,
                                               bool withOwnershipNote, std::function<void(bool, std::string)> then) {
    struct Answer {
        bool valid = false;
        std::string note;
        std::string message;
    };
    auto answer = std::make_shared<Answer>();
    // Copied out of the services, so that the background step works on its own values and not
    // through this object.
    const auto isValid = services_.isValidCategoryDestination;
    const auto noteOf = services_.ownershipNote;
    // The category folder lies on the external drive: looked at away from the interface thread.
    background(
        [answer, destination, root, withOwnershipNote, isValid, noteOf] {
            // The folder that will hold the destination is tested, not the destination itself: for
            // /v/Caches/Foo it is /v/Caches that must lie within the chosen root.
            const std::string category = path_components::parent(destination);
            answer->valid = isValid(category, root);
            if (!answer->valid) {
                AppLogger::shared().logContext("请求迁移或整理被拒绝：目标分类目录指向所选外置存储之外或不可用",
                                               {{"destination", destination}, {"external_root", root}}, LogLevel::error);
                logPathState("parent", category);
                logPathState("external_root", root);
                answer->message = localizedDescription(DataDirError::destinationEscapesRoot(category));
                return;
            }
            // The note is meant for a question still to be shown. Checks made after the person has
            // confirmed pass false and stop here.
            if (!withOwnershipNote) return;
            LinkDestinationNote note = noteOf(destination);
            // A refusal turns a valid place into an invalid one and takes the same way out as a
            // bad category. An advisory leaves it valid and is passed on for the confirmation
            // text.
            if (note.refusal) {
                answer->valid = false;
                answer->message = *note.refusal;
                return;
            }
            answer->note = note.advisory;
        },
        [this, answer, then] {
            if (!answer->valid) showError(answer->message);
            then(answer->valid, answer->note);
        });
}

// The entry of a move. The order of the tests matters: a job already at work is shown before
// anything is refused, and the folders that belong to the mount flow leave before a link
// destination is worked out.
void DataDirsLinkFlow::askMigrate(const DataDirItem& item) {
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return;
    }
    if (state_.selectedTab == DataDirsTab::appDirs && !jobs_.passesInstallationGate()) return;
    using Mode = WeChatAccountMigrationService::Mode;
    // A split folder with a transfer record has a mount migration behind it. It goes on in the
    // mode the folder already has, not in whichever mode was chosen last on the screen.
    if (!item.weChatSplitMembers.empty() && item.hasMountTransferRecord) {
        state_.weChatMigrationMode = item.isWeChatFilesAndVideosSplit() ? Mode::filesAndVideos : Mode::split;
        volumes_.checkMountMigrationDestination(item, state_.externalDrivePath);
        return;
    }
    if (state_.selectedApp && splitEnabled(*state_.selectedApp) && isWeChatAccount(item)) {
        volumes_.askMountMigrate(item);
        return;
    }
    // Classic mode lets a folder that needs mounting go on by link. A folder with a reason against
    // links goes to the mount flow in either mode.
    if ((item.requiresMountMigration && !state_.classicModeActive) || item.symlinkMigrationBlockedReason) {
        volumes_.askMountMigrate(item);
        return;
    }
    if (!state_.externalDrivePath) {
        AppLogger::shared().logContext("请求迁移数据目录被拒绝：未选择外部路径", {{"item_name", item.name}, {"path", item.path}},
                                       LogLevel::error);
        // The path alone is copied, so the background step that describes it needs neither the
        // item nor the screen.
        const std::string path = item.path;
        background([path] { logPathState("item", path); }, {});
        // Nothing failed: the move waits for a place to go, which the prompt lets the user choose.
        WarningSheetRequest r = blueRequest("先选择外部存储", "externaldrive", localized("请先选择外部存储路径"));
        // With a picker the question offers the choice. Without one the sheet merely informs, so
        // its cancel button reads as an acknowledgement.
        if (host_.onSelectExternalDrive) {
            r.actions.push_back(action("选择外部存储", WarningActionStyle::preferred, [this, item] {
                // Once a drive is chosen the move is asked again from the start, on a later turn,
                // so that each test above is made with the new drive in place.
                if (host_.onSelectExternalDrive()) onMain([this, item] { askMigrate(item); });
            }));
        } else {
            r.cancelTitle = localized("好的");
        }
        state_.confirmRequest = r;
        changed();
        return;
    }
    // An early refusal, before the person is asked anything; submitDataTask makes the same test
    // again before the job.
    if (const auto name = jobs_.runningAssociatedAppName(item, std::nullopt)) {
        showError(localizedFormat("「%@」正在运行中，请先关闭该应用后再迁移其数据目录。", {*name}));
        return;
    }
    const std::string target = suggestedDestinationPath(item, *state_.externalDrivePath);
    // Only the applications tab ties the move to its selected application; on another tab the move
    // carries none.
    const std::optional<AppItem> app =
        state_.selectedTab == DataDirsTab::appDirs ? state_.selectedApp : std::optional<AppItem>();
    // The row is busy while the destination is looked at on the drive.
    jobs_.beginPreparing(item.path);
    validateDestinationThen(target, *state_.externalDrivePath, true, [this, item, target, app](bool valid, std::string note) {
        // Before the test of `valid`: a refused destination must free the row as well.
        jobs_.endPreparing(item.path);
        if (valid) presentMigrationConfirmation(item, target, app, note);
    });
}

void DataDirsLinkFlow::presentMigrationConfirmation(const DataDirItem& item, const std::string& destinationPath,
                                                    const std::optional<AppItem>& associatedApp,
                                                    const std::string& ownershipNote) {
    // An unknown size drops the whole phrase, so that the sentence does not end on an empty value.
    const std::string sizeText = item.size ? localizedFormat("，大小约 %@", {*item.size}) : "";
    const std::string description = localizedFormat(
        "将「%@」迁移到外部存储%@。\n\n源路径：%@\n目标路径：%@\n\n校验和切换成功后自动清理旧副本。应用签名保持不变。",
        // The home folder written as the restore's question writes it.
        {item.name, sizeText, path_components::abbreviatingHome(item.path, services_.homeDirectory), destinationPath});
    // The parent is handed on, not the full path: the later steps append the folder's own name
    // again. /v/Caches/Foo gives /v/Caches here and /v/Caches/Foo once more in performMigrateNow.
    const std::string category = path_components::parent(destinationPath);
    auto migrate = [this, item, category, associatedApp] { performMigrate(item, category, associatedApp); };
    // The folder would normally be mounted and classic mode moves it by link all the same, so the
    // question is a warning with other ways out. It is kept in `migrationRiskRequest`, apart from
    // the ordinary confirmation.
    if (state_.classicModeActive && item.requiresMountMigration) {
        WarningSheetRequest r;
        r.title = localized("经典模式迁移");
        r.icon = "exclamationmark.triangle.fill";
        r.tint = "orange";
        r.intro = description + "\n\n" +
                  localized("仍受沙盒限制的应用可能无法读取链接位置。迁移不会自动重签；仅搬完数据不代表应用兼容性已验证。") +
                  ownershipNote;
        r.cancelTitle = localized("取消");
        r.onCancel = [] {};
        // The mount flow puts its own question; starting it on a later turn lets this one close
        // first.
        r.actions.push_back(action("改用挂载迁移", WarningActionStyle::normal,
                                   [this, item] { onMain([this, item] { volumes_.askMountMigrate(item); }); }));
        // Offered only with an application to sign and a host that can do it.
        if (associatedApp && host_.onResignApp)
            r.actions.push_back(action("先手动重签", WarningActionStyle::normal,
                                       [this, app = *associatedApp] { host_.onResignApp(app); }));
        // Going on despite the risk is a deliberate click, not Return.
        WarningAction despite = action("仅迁移数据", WarningActionStyle::preferred, migrate);
        despite.isDefault = false;
        r.actions.push_back(std::move(despite));
        state_.migrationRiskRequest = r;
    } else {
        std::string intro = description;
        if (item.migrationWarning) intro += "\n\n" + *item.migrationWarning;
        // Added as it comes, without a separator, unlike the warning above it: any spacing has to
        // be part of the note.
        intro += ownershipNote;
        WarningSheetRequest r = blueRequest("迁移数据目录", "questionmark.circle.fill", intro);
        r.actions.push_back(action("继续", WarningActionStyle::preferred, migrate));
        state_.confirmRequest = r;
    }
    changed();
}

// The writer test stands between the person's consent and the submission. The data is still local
// at this point, so no outside path is given.
void DataDirsLinkFlow::performMigrate(const DataDirItem& item, const std::string& destination,
                                      const std::optional<AppItem>& associatedApp) {
    jobs_.guardNoWriters(item.path, [this, item, destination, associatedApp] { performMigrateNow(item, destination, associatedApp); });
}

void DataDirsLinkFlow::performMigrateNow(const DataDirItem& item, const std::string& destination,
                                         const std::optional<AppItem>& associatedApp) {
    const auto app = effectiveApp(associatedApp);
    // askMigrate tests the gate by tab, this line by effective application. A move that got one by
    // another way is held back here too.
    if (app && !jobs_.passesInstallationGate()) return;
    // One closure for both ways below, with the drive checked or not. It holds copies, as it may
    // run after this method has returned.
    auto submit = [this, item, destination, associatedApp, app] {
        std::optional<AppDataMigrationPreparation> preparation;
        // Stays empty for a folder without an application; the job then has no application data to
        // prepare.
        if (app) {
            AppDataMigrationPreparation p;
            p.app = *app;
            p.externalRoot = destination;
            p.splitMode = state_.selectedApp && splitEnabled(*state_.selectedApp);
            p.containerIdentifier = state_.weChatContainerIdentifier;
            preparation = p;
        }
        // The two flags say that nothing is mounted and that the application must have quit. There
        // is no retry and no recovery, so a failure brings back no question of its own.
        jobs_.submitDataTask(item, DisplayText::translated("迁移「%@」", {item.name}),
                       {path_components::appending(destination, path_components::lastComponent(item.path))},
                       associatedApp, false, true, std::nullopt, {},
                       data_link_jobs::migrate(item, destination, state_.externalDrivePath, preparation,
                                               services_.preparation, services_.makeMover));
    };
    // Without a chosen drive there is no root to hold the destination against.
    if (!state_.externalDrivePath) {
        submit();
        return;
    }
    // Checked a second time, because the drive may have been removed or changed while the question
    // was open. The path is put together from the category and the folder's name, the same one the
    // job claims.
    validateDestinationThen(path_components::appending(destination, path_components::lastComponent(item.path)),
                            *state_.externalDrivePath, false, [submit](bool valid, std::string) {
                                if (valid) submit();
                            });
}

// A true answer means that the refusal has been shown and the caller just returns. Classic mode
// lifts it, and other types of folder are not concerned.
bool DataDirsLinkFlow::isContainerSymlinkOperationBlocked(const DataDirItem& item) {
    if ((item.type != DataDirType::containers && item.type != DataDirType::groupContainers) || state_.classicModeActive)
        return false;
    showError(localized("容器目录不再使用符号链接迁移。请先「还原」到本地，再使用「挂载迁移」。"));
    return true;
}

// --- Restoring a link ----------------------------------------------------------------------------

void DataDirsLinkFlow::askRestore(const DataDirItem& item) {
    // A folder at work shows its job; a second restore of the same data would compete with the
    // first.
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return;
    }
    // A split folder is brought back member by member in the mount flow, not by replacing one
    // link.
    if (!item.weChatSplitMembers.empty()) {
        volumes_.askMountRestore(item);
        return;
    }
    if (const auto name = jobs_.runningAssociatedAppName(item, std::nullopt)) {
        showError(localizedFormat("「%@」正在运行中，请先关闭该应用后再还原其数据目录。", {*name}));
        return;
    }
    // An unreadable link target does not prevent the question; the text then says that the source
    // is unknown.
    WarningSheetRequest r = blueRequest(
        "还原数据目录", "questionmark.circle.fill",
        localizedFormat("将「%@」还原到本地。\n\n外部来源：%@\n还原到：%@\n\n校验和切换成功后自动清理外部旧副本，还原直接完成。",
                        {item.name, item.linkedDestination.value_or(localized("（未知）")),
                         path_components::abbreviatingHome(item.path, services_.homeDirectory)}));
    r.actions.push_back(action("继续", WarningActionStyle::preferred, [this, item] { performRestore(item); }));
    state_.confirmRequest = r;
    changed();
}

// The link target goes along as the outside path: with its drive absent the person is told which
// drive is missing, and neither the look for writers nor the job starts.
void DataDirsLinkFlow::performRestore(const DataDirItem& item) {
    jobs_.guardNoWriters(
        item.path,
        [this, item] {
            jobs_.submitDataTask(item, DisplayText::translated("还原「%@」", {item.name}), {}, std::nullopt, false, true,
                           std::nullopt, {}, data_link_jobs::restore(item, services_.makeMover));
        },
        item.linkedDestination);
}

// --- Existing links ------------------------------------------------------------------------------

void DataDirsLinkFlow::askManageExistingLink(const DataDirItem& item) {
    // Links of this kind are left alone without a word.
    if (item.isUserDirectoryLink()) return;
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return;
    }
    // Each way offered below needs the target, so an unreadable one ends here, with the state of
    // the path logged for a report.
    if (!item.linkedDestination) {
        AppLogger::shared().logContext("请求接管现有软链失败：无法读取目标路径", {{"item_name", item.name}, {"path", item.path}},
                                       LogLevel::error);
        const std::string path = item.path;
        background([path] { logPathState("item", path); }, {});
        showError(localized("无法读取现有软链的目标路径"));
        return;
    }
    const std::string target = *item.linkedDestination;
    auto restore = [this, item, target] {
        jobs_.submitDataTask(item, DisplayText::translated("还原数据目录"), {target}, std::nullopt, false, true, std::nullopt, {},
                       data_link_jobs::restore(item, services_.makeMover));
    };
    // Outside classic mode a container may not stay on a link, so bringing it back is all that is
    // offered, and the target is not looked at first.
    if ((item.type == DataDirType::containers || item.type == DataDirType::groupContainers) && !state_.classicModeActive) {
        WarningSheetRequest r = blueRequest(
            "还原数据目录", "questionmark.circle.fill",
            localizedFormat("将「%@」还原到本地。\n\n外部来源：%@\n还原到：%@\n\n校验和切换成功后自动清理外部旧副本，还原直接完成。",
                            {item.name, target, item.path}));
        r.actions.push_back(action("还原", WarningActionStyle::preferred, restore));
        state_.confirmRequest = r;
        changed();
        return;
    }
    // The target may lie on a drive that hangs: its kind is asked away from the interface thread.
    auto usable = std::make_shared<bool>(false);
    background([usable, target, test = services_.canNormalizeLinkTarget] { *usable = test(target); },
               [this, item, target, usable, restore] {
                   WarningSheetRequest r = blueRequest(
                       "现有软链", "link",
                       localizedFormat("检测到「%@」已经是一个现有软链。\n\n软链路径：%@\n目标路径：%@\n\n选择「规范化管理」后，"
                                       "Moorwick 会将这条软链接纳入受管状态，后续可直接还原。",
                                       {item.name, path_components::abbreviatingHome(item.path, services_.homeDirectory),
                                        target}));
                   // The sheet appears even when the target is missing, since unbinding needs no
                   // drive. The bullet explains why the other action is disabled.
                   if (!*usable)
                       r.bullets.push_back({uuid_text::random(), "exclamationmark.circle",
                                            localizedFormat("外部存储目录不存在：%@", {target})});
                   r.detail = localized("强制解绑只移除本地软链并创建空目录，保留外部目标数据，无需连接外置盘。");
                   r.acknowledgementTitle = localized("解绑后，此目录将从空目录重新开始，原有数据不会自动恢复。");
                   // The job's work gets the target that was shown to the person, but the
                   // submission names no destination: the external data is left as it is.
                   WarningAction unbind = action("强制解绑", WarningActionStyle::destructive, [this, item, target] {
                       jobs_.submitDataTask(item, DisplayText::translated("强制解绑"), {}, std::nullopt, false, true, std::nullopt, {},
                                      data_link_jobs::resetExistingLink(item, target, services_.makeMover));
                   });
                   // The folder starts again empty, so the button waits until the sentence above
                   // has been acknowledged.
                   unbind.requiresAcknowledgement = true;
                   r.actions.push_back(unbind);
                   // Nothing is moved by this click: it leads to a second question that shows both
                   // paths.
                   WarningAction manage = action("规范化管理", WarningActionStyle::preferred,
                                                 [this, item, target] { queueManagedLinkNormalization(item, target); });
                   manage.isDisabled = !*usable;
                   r.actions.push_back(manage);
                   state_.confirmRequest = r;
                   changed();
               });
}

// Runs after the second question. The destination is worked out again from the drive chosen now,
// not carried over from the text of the question.
void DataDirsLinkFlow::performManageExistingLink(const DataDirItem& item, const std::string& target) {
    const std::string destination = normalizedManagementDestination(item, target);
    // Copied once, so that the check and the job use the same root even if another drive is chosen
    // in between.
    const auto root = state_.externalDrivePath;
    auto submit = [this, item, target, destination, root] {
        // Both ends are named as destinations, the present place and the normalized one, because
        // the job may move data from the first to the second.
        jobs_.submitDataTask(item, DisplayText::translated("整理已链接目录"), {target, destination}, std::nullopt, false, true,
                       std::nullopt, {},
                       data_link_jobs::normalizeManagedLink(item, target, destination, root, services_.makeMover));
    };
    if (!root) {
        submit();
        return;
    }
    validateDestinationThen(destination, *root, false, [submit](bool valid, std::string) {
        if (valid) submit();
    });
}

// --- Managed links ------------------------------------------------------------------------------

std::string DataDirsLinkFlow::normalizedManagementDestination(const DataDirItem& item,
                                                              const std::string& currentTarget) const {
    // With a drive chosen, a managed link belongs where a fresh move would put it.
    if (state_.externalDrivePath) return suggestedDestinationPath(item, *state_.externalDrivePath);
    // Without a drive the root must be read from the present target, by way of the Library path. A
    // dot folder has none, so it stays where it is.
    if (item.type == DataDirType::dotFolder) return currentTarget;
    const std::string library = volume_facts::standardizedPath(path_components::appending(services_.homeDirectory, "Library"));
    const std::string path = volume_facts::standardizedPath(item.path);
    if (!path.starts_with(library + "/")) return currentTarget;
    // The part below the Library, which should appear again in the target. With
    // /h/Library/Caches/Foo and a target of /v/old/Library/Caches/Foo it is Caches/Foo; the match
    // starts at 6, and the result is /v/old/Caches/Foo.
    const std::string rest = path.substr(library.size() + 1);
    const std::string target = volume_facts::standardizedPath(currentTarget);
    const size_t at = target.find("/Library/" + rest);
    // A target laid out otherwise gives no root to build on. Returning it unchanged means that it
    // counts as already normalized.
    if (at == std::string::npos) return currentTarget;
    return path_components::appending(target.substr(0, at), rest);
}

// The common start of the questions about a managed or found link. An empty answer means that the
// person has already been shown something, a job or an error, so the caller returns silently.
// `runningAppMessage` must hold one place for the application's name.
std::optional<std::string> DataDirsLinkFlow::linkedTargetToActOn(const DataDirItem& item,
                                                                 const std::string& runningAppMessage,
                                                                 const LogText& unreadableLog,
                                                                 const std::string& unreadableMessage) {
    if (auto job = jobs_.activeJob(item)) {
        jobs_.openJob(*job);
        return std::nullopt;
    }
    // Before the running test, so that nobody is told to quit an application for an operation that
    // would be refused anyway.
    if (isContainerSymlinkOperationBlocked(item)) return std::nullopt;
    if (const auto name = jobs_.runningAssociatedAppName(item, std::nullopt)) {
        showError(localizedFormat(runningAppMessage, {*name}));
        return std::nullopt;
    }
    if (!item.linkedDestination) {
        AppLogger::shared().logContext(unreadableLog, {{"item_name", item.name}, {"path", item.path}}, LogLevel::error);
        const std::string path = item.path;
        background([path] { logPathState("item", path); }, {});
        showError(localized(unreadableMessage));
        return std::nullopt;
    }
    return *item.linkedDestination;
}

// Without a drive `go` runs at once, within this call; with one it runs later, after the
// background check. On a refused destination it does not run, and the error has been shown.
void DataDirsLinkFlow::whenNormalizedDestinationValid(const std::string& destination, std::function<void()> go) {
    if (!state_.externalDrivePath) {
        go();
        return;
    }
    validateDestinationThen(destination, *state_.externalDrivePath, false, [go = std::move(go)](bool valid, std::string) {
        if (valid) go();
    });
}

// The first of two questions. It passes on the present target alone; the second one works out the
// destination for itself.
void DataDirsLinkFlow::askNormalizeManagedLink(const DataDirItem& item) {
    const auto linked = linkedTargetToActOn(item, "「%@」正在运行中，请先关闭该应用后再整理其数据目录。",
                                            "请求规范化受管软链失败：无法读取目标路径", "无法读取已链接目录的目标路径");
    if (!linked) return;
    const std::string current = *linked;
    const std::string destination = normalizedManagementDestination(item, current);
    auto present = [this, item, current, destination] {
        WarningSheetRequest r = blueRequest(
            "整理已链接目录", "questionmark.circle.fill",
            localizedFormat("检测到「%@」已经由 Moorwick 接管，但外部目标仍位于旧路径。\n\n当前外部路径：%@\n规范后路径：%@\n\n"
                            "继续后将进入二次确认，并执行真实迁移。",
                            {item.name, current, destination}));
        r.actions.push_back(action("继续", WarningActionStyle::preferred,
                                   [this, item, current] { queueManagedLinkNormalization(item, current); }));
        state_.confirmRequest = r;
        changed();
    };
    whenNormalizedDestinationValid(destination, present);
}

// The second question, reached from a managed link and from an existing link that is taken under
// management. Its destination is checked here, whichever way led to it.
void DataDirsLinkFlow::queueManagedLinkNormalization(const DataDirItem& item, const std::string& currentTarget) {
    const std::string destination = normalizedManagementDestination(item, currentTarget);
    auto queue = [this, item, currentTarget, destination] {
        // Equal paths mean that no data needs to move, and the note says so; the confirmation is
        // asked for either way.
        const std::string note = currentTarget == destination
                                     ? localized("当前路径已经符合 Moorwick 的规范路径。")
                                     : localized("当前路径与规范路径不同。本次操作会将外部数据移动到规范路径，并重建本地软链接。");
        // Kept in the state because the confirmation takes no arguments. Cancelling and confirming
        // both clear it, so a later question does not find the item of an earlier one.
        state_.managedLinkNormalizationItem = item;
        state_.managedLinkNormalizationCurrentTarget = currentTarget;
        WarningSheetRequest r = blueRequest(
            "确认规范化管理", "questionmark.circle.fill",
            localizedFormat("请确认是否继续规范化管理「%@」。\n\n现在的路径：%@\n规范后路径：%@\n\n%@",
                            {item.name, currentTarget, destination, note}));
        r.onCancel = [this] { clearManagedLinkNormalizationState(); };
        r.actions.push_back(action("确认", WarningActionStyle::preferred, [this] { confirmManagedLinkNormalization(); }));
        // The two questions live in separate fields; the first is withdrawn so that they do not
        // stand on the screen together.
        state_.confirmRequest.reset();
        changed();
        // Shown on a later turn, once the first request has gone.
        onMain([this, r] {
            state_.managedLinkNormalizationRequest = r;
            changed();
        });
    };
    whenNormalizedDestinationValid(destination, queue);
}

// Copies are taken, since the state is cleared at the end while the checks and the job go on in
// the background. With either value missing nothing is submitted, and the state is cleared all the
// same.
void DataDirsLinkFlow::confirmManagedLinkNormalization() {
    const auto item = state_.managedLinkNormalizationItem;
    const auto target = state_.managedLinkNormalizationCurrentTarget;
    if (item && target) performManageExistingLink(*item, *target);
    clearManagedLinkNormalizationState();
}

// Item, target and request go together: a request left without its item would be a question whose
// confirmation does nothing.
void DataDirsLinkFlow::clearManagedLinkNormalizationState() {
    state_.managedLinkNormalizationItem.reset();
    state_.managedLinkNormalizationCurrentTarget.reset();
    state_.managedLinkNormalizationRequest.reset();
    changed();
}

// Here the linked destination is external data found without a link at the local path. The same
// tests apply as for a managed link, so a container is refused outside classic mode.
void DataDirsLinkFlow::askRelinkExternalData(const DataDirItem& item) {
    const auto linked = linkedTargetToActOn(item, "「%@」正在运行中，请先关闭该应用后再接回其数据目录。",
                                            "请求接回外部数据失败：无法读取目标路径", "无法读取外部目录路径");
    if (!linked) return;
    const std::string target = *linked;
    WarningSheetRequest r = blueRequest(
        "接回外部数据", "questionmark.circle.fill",
        localizedFormat("检测到「%@」的数据目录已存在于外部存储，但本地原路径尚未建立链接。\n\n本地原路径：%@\n外部目录：%@\n\n"
                        "选择「接回」后，Moorwick 会在原路径补建符号链接，并将其纳入受管状态。",
                        {item.name, path_components::abbreviatingHome(item.path, services_.homeDirectory), target}));
    r.actions.push_back(
        action("接回", WarningActionStyle::preferred, [this, item, target] { performRelinkExternalData(item, target); }));
    state_.confirmRequest = r;
    changed();
}

// The data stays where it is, so no new place is worked out or checked; the target is named as the
// destination because the new link will point to it.
void DataDirsLinkFlow::performRelinkExternalData(const DataDirItem& item, const std::string& target) {
    jobs_.submitDataTask(item, DisplayText::translated("接回外部数据"), {target}, std::nullopt, false, true, std::nullopt, {},
                   data_link_jobs::relink(item, target, services_.makeMover));
}

}  // namespace moorwick
