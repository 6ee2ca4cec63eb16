/*
 * Gathers what an ended application job left unfinished and turns the choice made for one record
 * into a new task-center job. Both readings, the full one and the permission alone, run through
 * services_.run: a first callback fills a shared result, a second moves it into loaded_ and
 * reports through changed(). The ways out pass the ended job's resources to app_recovery_jobs and
 * then call onClose. The callbacks hold alive_ themselves, so one that arrives after the model is
 * destroyed sees false and leaves the model alone.
 */
#include "ui/tasks/AppTaskRecoveryModel.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/ShownFailure.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tasks/AppRecoveryJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <QString>

namespace moorwick {

AppTaskRecoveryModel::AppTaskRecoveryModel(std::shared_ptr<MigrationJob> job, TaskViewServices services)
    : job_(std::move(job)), services_(services.completed()) {}

AppTaskRecoveryModel::~AppTaskRecoveryModel() { *alive_ = false; }

// Paths are compared as whole strings, not as prefixes: a job path "/A/X.app" does not select a
// record for "/A/X.app/Contents". Either end of a transfer is enough for a record to match.
AppTaskRecoveryModel::Loaded AppTaskRecoveryModel::select(const AppTransferStore::Inventory& inventory,
                                                          const std::set<std::string>& paths) {
    Loaded loaded;
    for (const auto& issue : inventory.issues)
        loaded.message += (loaded.message.empty() ? "" : "\n") + issue.message;
    for (const auto& record : inventory.records)
        if (paths.count(record.sourcePath) || paths.count(record.destinationPath)) loaded.records.push_back(record);
    for (const auto& issue : inventory.issues)
        for (const auto& known : issue.knownPaths)
            if (paths.count(known)) {
                loaded.issues.push_back(issue);
                // An issue that knows both the source and the destination would otherwise be
                // listed twice.
                break;
            }
    return loaded;
}

bool AppTaskRecoveryModel::showsRefusal(const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (t.contains(QLatin1String("permission denied"), Qt::CaseInsensitive) ||
        t.contains(QLatin1String("operation not permitted"), Qt::CaseInsensitive))
        return true;
    // Unlike the two English phrases above, these are searched byte for byte, so "EPERM" matches
    // and "eperm" does not.
    for (const char* exact : {"权限被拒绝", "不允许", "权限不足", "App 管理", "EACCES", "EPERM"})
        if (text.find(exact) != std::string::npos) return true;
    return false;
}

std::optional<std::string> AppTaskRecoveryModel::issueOperationID(const AppTransferRecordIssue& issue) {
    std::string name = path_components::lastComponent(issue.path);
    // Cuts only the last extension: "a.b.json" gives "a.b". A name such as ".json" has its dot at
    // 0, stays whole and then fails the UUID check.
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    if (!uuid_text::isValid(name)) return std::nullopt;
    return uuid_text::canonical(name);
}

bool AppTaskRecoveryModel::needsAppManagementGuidance() const {
    // Only a definite denial counts. While the state is still unknown, no guidance is due,
    // whatever the messages say.
    if (loaded_.appManagement != AppManagementPermission::State::denied) return false;
    if (showsRefusal(job_->message())) return true;
    for (const auto& record : loaded_.records) {
        if (record.recoverableReason && showsRefusal(*record.recoverableReason)) return true;
        for (const auto& task : record.pendingTasks())
            if (showsRefusal(task.message)) return true;
    }
    return false;
}

void AppTaskRecoveryModel::load() {
    // The flag is never cleared, so a second call does nothing, even after a failed reading; that
    // failure's text stays as the message.
    if (loadStarted_) return;
    loadStarted_ = true;
    const std::set<std::string> paths = job_->resources.paths;
    auto loaded = std::make_shared<Loaded>();
    auto pending = services_.pendingTransfers;
    auto permission = services_.appManagementState;
    services_.run(
        [loaded, paths, pending, permission] {
            // Read before the try and stored after it: the catch swaps in a fresh Loaded, which
            // would otherwise reset the permission to unknown.
            const auto state = permission();
            try {
                *loaded = select(pending(), paths);
            } catch (const std::exception& error) {
                *loaded = Loaded{};
                loaded->message = shown_failure::describe(error);
            }
            loaded->appManagement = state;
        },
        [this, alive = alive_, loaded] {
            if (!*alive) return;
            loaded_ = std::move(*loaded);
            // An empty message alone is not enough for this text; with records or issues to show,
            // the sheet speaks for itself.
            if (loaded_.records.empty() && loaded_.issues.empty() && loaded_.message.empty())
                loaded_.message = localized("未找到待处理的迁移记录，可能已由后台完成收尾。请关闭窗口后刷新应用列表。");
            loading_ = false;
            changed();
        });
}

void AppTaskRecoveryModel::refreshAppManagementState() {
    auto state = std::make_shared<AppManagementPermission::State>();
    auto permission = services_.appManagementState;
    services_.run([state, permission] { *state = permission(); },
                  [this, alive = alive_, state] {
                      if (!*alive) return;
                      loaded_.appManagement = *state;
                      changed();
                  });
}

void AppTaskRecoveryModel::openAppManagementSettings() {
    // The sheet stays open beside System Settings and the guide.
    services_.openPermissionSettings(FullDiskAccessGuide::Action::appManagement, [] {});
}

void AppTaskRecoveryModel::revealInFileViewer(const std::string& path) { services_.revealInFileViewer(path); }

void AppTaskRecoveryModel::retry(const AppTransferRecord& record) {
    app_recovery_jobs::Resumption resumption;
    resumption.title = DisplayText::translated("重试处理") + DisplayText(" · " + record.appName);
    resumption.resources = job_->resources;
    resumption.operationID = record.operationID;
    resumption.sourcePath = record.sourcePath;
    app_recovery_jobs::submitResumption(*services_.center, std::move(resumption), services_.retryTransfer);
    if (onClose) onClose();
}

// Only remembers the request and reports the change; nothing is submitted until
// confirmForcedRecovery().
void AppTaskRecoveryModel::requestForcedRecovery(ForcedRecoveryRequest request) {
    forcedOperation_ = std::move(request);
    changed();
}

void AppTaskRecoveryModel::cancelForcedRecovery() {
    forcedOperation_.reset();
    changed();
}

void AppTaskRecoveryModel::confirmForcedRecovery() {
    // Taking the request out first means a second confirmation finds none and cannot submit the
    // same job twice.
    auto request = std::exchange(forcedOperation_, std::nullopt);
    if (request) forceRecover(*request);
}

void AppTaskRecoveryModel::forceRecover(const ForcedRecoveryRequest& request) {
    app_recovery_jobs::ForcedEnd end;
    end.operationID = request.id;
    end.appName = request.appName;
    end.restore = request.restore;
    // The ended job is named here as well as its resources; a resumption passes only the
    // resources.
    end.endedJob = job_->id;
    end.resources = job_->resources;
    app_recovery_jobs::submitForcedEnd(*services_.center, std::move(end), services_.recoverTransfer);
    if (onClose) onClose();
}

void AppTaskRecoveryModel::changed() {
    if (onChange) onChange();
}

}  // namespace moorwick
