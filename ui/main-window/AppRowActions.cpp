/*
 * Runs the Dock repair and the portal removal of a row, each off the interface thread. Both take
 * the same path: beginOperation claims the program's operation slot, startTask runs the work, and
 * a `done` closure posts the outcome to the interface thread, where the operation is finished and
 * the window, if it still exists, is told. Every way out after a successful beginOperation has to
 * reach finish, or the program would stay busy. The worker gets copies of what it needs and does
 * not touch the members of this object.
 */
#include "ui/main-window/AppRowActions.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/TextKey.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {

AppRowActions::AppRowActions(Host host) : host_(std::move(host)) {}

const AppSearchRecordStore& AppRowActions::searchRecords() const {
    return host_.searchRecords ? *host_.searchRecords : AppSearchRecordStore::shared();
}

AppMigrationService AppRowActions::relocationService() const {
    return host_.relocationOptions ? AppMigrationService(host_.relocationOptions()) : AppMigrationService();
}

void AppRowActions::repairDockShortcuts(const AppItem& app) {
    AppOperationState* operations = host_.operationState;
    // Nothing starts without an operation state or while the program is waiting to quit; an empty
    // result of beginOperation below means that the slot is not to be had, and the click is
    // dropped without a message.
    if (!operations || operations->hasPendingTermination()) return;
    auto operation = operations->beginOperation();
    if (!operation) return;
    ProgressOverlayValues progress;
    progress.title = localized("修复 Dock 图标");
    progress.appName = app.displayName();
    progress.current = 1;
    progress.total = 1;
    host_.setProgress(progress);

    // Resolved here, on the interface thread, into a function that owns its copy of the options:
    // the worker must not read host_, which goes away with the window.
    auto repair = host_.repairDock;
    if (!repair)
        repair = [options = host_.relocationOptions](const AppItem& item) {
            return (options ? AppMigrationService(options()) : AppMigrationService()).repairDockShortcuts(item);
        };
    const std::string id = *operation;
    // Expires when this object is destroyed. It is tested only inside the posted closure, on the
    // interface thread. `post` and `operations` are captured by themselves because they are needed
    // even when `this` is gone.
    std::weak_ptr<bool> alive = alive_;
    // The operation ends whether or not the window is still there to show the outcome.
    auto done = [this, alive, post = host_.post, operations, id, app](std::optional<int64_t> updated,
                                                                      std::optional<Error> failure, bool cancelled) {
        post([this, alive, operations, id, app, updated, failure, cancelled] {
            if (!alive.expired()) host_.setProgress(std::nullopt);
            // Finished before any alert is shown, and also when the window is gone or the work was
            // cancelled.
            operations->finish(id, true);
            if (alive.expired() || cancelled) return;
            if (updated) {
                AppLogger::shared().logContext(
                    "用户修复 Dock 固定项完成",
                    {{"app_name", app.displayName()}, {"updated_count", std::to_string(*updated)}}, LogLevel::info);
                // The count decides the wording: 2 updated items report a repair, 0 reports that
                // nothing needed one, which is a success too.
                const bool changed = *updated > 0;
                const std::string title = changed ? textKey("Dock 图标已修复") : textKey("Dock 图标无需修复");
                const std::string message =
                    changed ? localized("已更新现有 Dock 固定项，位置保持不变。Dock 将短暂刷新；从 Dock 打开此应用需要连接外部存储。")
                            : localized("没有需要更新的 Dock 固定项。如果还未固定此应用，请打开应用后选择“在程序坞中保留”。");
                host_.alert(localized(title), message);
                return;
            }
            AppLogger::shared().logError("修复 Dock 固定项失败", failure ? &*failure : nullptr, "APP-DOCK-REPAIR-FAILED",
                                         {{"app_name", app.displayName()}}, {{"local", app.path}});
            host_.showError("Dock 图标修复失败",
                            localized("无法更新 Dock 固定项。请确认外部存储已连接后重试；也可以移除旧图标，再将运行中的应用保留在程序坞中。"));
        });
    };
    dockRepair_ = operations->startTask(id, [repair, app, done] {
        // A task cancelled before it got going leaves the Dock untouched and ends without an
        // alert.
        if (TaskContext::isTaskCancelled()) return done(std::nullopt, std::nullopt, true);
        try {
            const int64_t updated = repair(app);
            // A cancellation that arrives while the repair runs does not undo it; the flag only
            // suppresses the log entry and the notice.
            done(updated, std::nullopt, TaskContext::isTaskCancelled());
        } catch (const CancellationError&) {
            done(std::nullopt, std::nullopt, true);
        } catch (const Error& error) {
            done(std::nullopt, error, false);
        } catch (const std::exception& error) {
            done(std::nullopt, Error("Moorwick.MainWindow", 1, error.what()), false);
        }
    });
    // Without a task `done` is never called, so the card and the operation are ended here.
    if (!dockRepair_) {
        host_.setProgress(std::nullopt);
        operations->finish(id, false);
    }
}

void AppRowActions::confirmAndDeleteLink(const AppItem& app) {
    const std::string title = localized("删除本地入口");
    const std::string message = localizedFormat("确定删除「%@」的本地入口吗？外部应用文件会保留。", {app.displayName()});
    if (host_.confirm(title, message, localized("直接删除"))) deleteLink(app);
}

// Deletion comes between two record updates. A failure of either update is logged and swallowed,
// so that a broken record store cannot block the removal; a failure of deleteLink itself leaves
// the function, and recordDeletion is then not reached, so the portal is not recorded as deleted
// while it may still exist.
void AppRowActions::removePortalKeepingRecords(const AppItem& app, const AppMigrationService& service,
                                               const AppSearchRecordStore& records) {
    // The search records keep the portal until it is really gone.
    try {
        AppPortalMaintenance::rememberEntries(app.path, false, records);
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存删除前的应用搜索记录失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
    }
    service.deleteLink(app);
    try {
        AppPortalMaintenance::recordDeletion(app.path, records);
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存入口删除后的搜索状态失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
    }
}

void AppRowActions::deleteLink(const AppItem& app) {
    // An application that a job already works on is not touched: its job is shown instead.
    if (host_.claimingJob)
        if (auto job = host_.claimingJob(app)) return host_.openJobDetail(job->id);
    AppOperationState* operations = host_.operationState;
    if (!operations) return;
    auto operation = operations->beginOperation();
    if (!operation) return;
    AppLogger::shared().logContext("用户请求删除本地入口",
                                   {{"app_name", app.displayName()}, {"path", app.path}, {"status", app.status}},
                                   LogLevel::info);
    // The removal waits for the portals' lock and works on the files: on a
    // thread of its own, the window busy until it ends.
    const std::string id = *operation;
    std::weak_ptr<bool> alive = alive_;
    // At most one of `failure` and `other` is set: an Error is translated for the user, any other
    // exception is shown with its own text. Both lists are read again only after a successful
    // removal.
    auto done = [this, alive, post = host_.post, operations, id](bool removed, std::optional<Error> failure,
                                                                 std::optional<std::string> other) {
        post([this, alive, operations, id, removed, failure, other] {
            operations->finish(id, true);
            if (alive.expired()) return;
            if (failure) host_.showError("错误", localizedDescription(*failure));
            if (other) host_.showError("错误", *other);
            if (removed && host_.portalRemoved) host_.portalRemoved();
        });
    };
    // The service and the record store are copied into the task, so the worker needs neither
    // `this` nor the host.
    portalRemoval_ = operations->startTask(id, [app, service = relocationService(), records = searchRecords(), done] {
        try {
            removePortalKeepingRecords(app, service, records);
            done(true, std::nullopt, std::nullopt);
        } catch (const Error& error) {
            auto details = AppLogger::errorDetails(error, "error");
            details.insert(details.begin(), {"app_name", app.displayName()});
            AppLogger::shared().logContext("删除本地入口失败", details, LogLevel::error);
            AppLogger::shared().logContext("路径状态[path]", AppLogger::pathStateDetails(app.path), LogLevel::error);
            done(false, error, std::nullopt);
        } catch (const std::exception& error) {
            AppLogger::shared().logContext("删除本地入口失败", {{"app_name", app.displayName()}, {"error", error.what()}},
                                           LogLevel::error);
            done(false, std::nullopt, std::string(error.what()));
        }
    });
    // No task means no `done`; the slot is given back here.
    if (!portalRemoval_) operations->finish(id, false);
}

}  // namespace moorwick
