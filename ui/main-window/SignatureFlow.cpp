#include "ui/main-window/SignatureFlow.hpp"

#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationPreferences.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/app-list/MoveActions.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

namespace moorwick {

namespace {

using SigningError = CodeSigningQueries::SigningError;

std::string location(const AppItem& app) { return app.bundlePath ? *app.bundlePath : app.path; }

// The error behind a kept failure, when it is one of the program's.
template <typename E>
const E* errorOf(const std::exception_ptr& failure, std::optional<E>& keep) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        keep.emplace(error);
        return &*keep;
    } catch (...) {
        return nullptr;
    }
}

std::optional<SigningError::Case> signingCase(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SigningError& error) {
        return error.errorCase();
    } catch (...) {
        return std::nullopt;
    }
}

bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return CancellationError::matches(error);
    } catch (...) {
        return false;
    }
}

// An unreadable backup record: the property list decoders' corrupt-file error.
bool isDecodingError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SigningError&) {
        return false;
    } catch (const Error& error) {
        return error.isCocoa(cocoa_code::fileReadCorruptFile);
    } catch (...) {
        return false;
    }
}

LogDetails withPrefix(const std::exception_ptr& failure, const std::string& prefix) {
    std::optional<Error> kept;
    if (const Error* error = errorOf<Error>(failure, kept)) return AppLogger::errorDetails(*error, prefix);
    return {{prefix + "_description", failureText(failure)}};
}

}  // namespace

SignatureFlow::SignatureFlow(Host host, Services services)
    : host_(std::move(host)), services_(std::move(services)), alive_(std::make_shared<SignatureFlow*>(this)) {
    if (!services_.signingTarget)
        services_.signingTarget = [](const std::string& at) { return signing::DataMigrationWorkflow::signingTarget(at); };
    if (!services_.resolveAppPath)
        services_.resolveAppPath = [](const std::string& at) { return CodeSigningQueries::resolveAppPath(at); };
    if (!services_.bundleIdentifier)
        services_.bundleIdentifier = [](const std::string& at) { return CodeSigningQueries::bundleIdentifier(at); };
    if (!services_.makeSigner) services_.makeSigner = [] { return std::make_unique<signing::CodeSigner>(); };
    if (!services_.sign)
        services_.sign = [make = services_.makeSigner](const SigningTarget& target,
                                                       const std::optional<std::string>& bundleID, bool sandboxed) {
            return make()->sign(target.url, bundleID, sandboxed, target.fingerprint, target.identity);
        };
    if (!services_.restore)
        services_.restore = [make = services_.makeSigner](const std::string& app, const std::string& bundleID,
                                                          const std::optional<std::string>& original) {
            return make()->restoreSignature(app, bundleID, original, std::nullopt);
        };
    if (!services_.signatureReplacedApps)
        services_.signatureReplacedApps = [](const std::vector<std::string>& roots) {
            return AppScanner().signatureReplacedApps(roots);
        };
    if (!services_.systemMajorVersion) services_.systemMajorVersion = [] { return system_facts::operatingSystemVersion().major; };
}

SignatureFlow::~SignatureFlow() {
    *alive_ = nullptr;
    if (task_) task_->cancel();
    task_.reset();
    for (auto& search : searches_)
        if (search->joinable()) search->join();
}

void SignatureFlow::waitForTask() {
    if (task_) task_->wait();
    for (auto& search : searches_)
        if (search->joinable()) search->join();
    searches_.clear();
}

void SignatureFlow::changed() {
    if (host_.changed) host_.changed();
}

void SignatureFlow::post(std::function<void()> work) {
    host_.post([alive = std::weak_ptr<SignatureFlow*>(alive_), work = std::move(work)] {
        auto self = alive.lock();
        if (self && *self) work();
    });
}

bool SignatureFlow::isBusyOrQuitting() const {
    return !host_.operationState || host_.operationState->isBusy() || host_.operationState->hasPendingTermination();
}

std::string SignatureFlow::logOperationID(const std::string& prefix) {
    std::string name = prefix;
    std::replace(name.begin(), name.end(), ' ', '-');
    std::string uuid = uuid_text::random().substr(0, 8);
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::toupper(c); });
    return name + "-" + uuid;
}

std::string SignatureFlow::diagnosticCode(const std::exception_ptr& failure) {
    std::optional<Error> kept;
    const Error* error = errorOf<Error>(failure, kept);
    for (int depth = 0; error && depth < 6; ++depth, error = error->underlying()) {
        const auto& fields = error->diagnosticFields();
        if (auto found = fields.find("diagnostic_code"); found != fields.end()) return found->second;
    }
    return "OPERATION-FAILED";
}

void SignatureFlow::logFailure(const std::string& prefix, const std::string& category, const AppItem& app,
                               const std::exception_ptr& failure, bool withPathState) {
    AppLogger& log = AppLogger::shared();
    const std::string id = logOperationID(prefix);
    const std::string code = diagnosticCode(failure);
    LogDetails details{{"operation_id", id},        {"category", category},
                       {"diagnostic_code", code},   {"failure_stage", std::nullopt},
                       {"application_path", location(app)}};
    for (auto& pair : withPrefix(failure, "error")) details.push_back(pair);
    log.logContext("操作执行失败", details, LogLevel::error);
    if (withPathState) log.logContext("路径状态[target_app]", AppLogger::pathStateDetails(location(app)), LogLevel::error);
    LogDetails summary{{"failure_stage", std::nullopt}, {"application_path", location(app)}};
    for (auto& pair : withPrefix(failure, "cause")) summary.push_back(pair);
    log.logOperationSummary(category, id, "failed", std::nullopt, code, summary);
}

// --- Re-signing ---------------------------------------------------------------------------------

void SignatureFlow::performSingleResign(const AppItem& app, const std::optional<SigningTarget>& approvedTarget) {
    if (host_.taskCenter) {
        if (auto job = host_.taskCenter->activeJobOverlappingAllPaths(move_actions::claimPaths(app), true)) {
            if (host_.openJobDetail) host_.openJobDetail(job->id);
            return;
        }
    }
    if (host_.isRunning && host_.isRunning(location(app))) {
        if (host_.showError) host_.showError("签名失败", localizedDescription(BrackwellError::appIsRunning()));
        return;
    }
    if (!host_.operationState) return;
    const auto operation = host_.operationState->beginOperation();
    if (!operation) return;
    ProgressOverlayValues progress;
    progress.title = localized(approvedTarget ? "重签名此应用" : "正在检查应用…");
    progress.appName = app.displayName();
    progress.current = 1;
    progress.total = 1;
    if (host_.setProgress) host_.setProgress(progress);

    const std::string id = *operation;
    Services services = services_;
    auto weak = std::weak_ptr<SignatureFlow*>(alive_);
    task_ = host_.operationState->startTask(id, [this, weak, services, id, app, approvedTarget] {
        std::optional<SigningTarget> inspected;
        std::optional<signing::SignatureOperationResult> result;
        std::exception_ptr failure;
        try {
            if (!approvedTarget) {
                inspected = services.signingTarget(location(app));
                TaskContext::checkCancellation();
            } else {
                TaskContext::checkCancellation();
                const std::string resolved = services.resolveAppPath(location(app));
                if (volume_facts::standardizedPath(resolved) != approvedTarget->url) throw SigningError::applicationChanged();
                const auto bundleID = services.bundleIdentifier(approvedTarget->url);
                result = services.sign(*approvedTarget, bundleID, approvedTarget->isSandboxed);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (weak.expired()) return;
        post([this, id, app, approvedTarget, inspected, result, failure] {
            finishResign(id, app, approvedTarget, inspected, result, failure);
        });
    });
    if (!task_) {
        if (host_.setProgress) host_.setProgress(std::nullopt);
        host_.operationState->finish(id, false);
    }
}

void SignatureFlow::finishResign(const std::string& operationID, const AppItem& app,
                                 const std::optional<SigningTarget>& approved, std::optional<SigningTarget> inspected,
                                 std::optional<signing::SignatureOperationResult> result, std::exception_ptr failure) {
    if (failure) {
        if (!isCancellation(failure)) {
            logFailure("manual-sign", "manual_sign", app, failure, true);
            if (host_.showError) host_.showError("签名失败", failureText(failure));
        }
    } else if (!approved && inspected) {
        slots_.pendingManualResignApp = app;
        slots_.pendingManualResignTarget = inspected;
        WarningSheetRequest request;
        request.title = localized("手动重签名");
        request.icon = "exclamationmark.triangle.fill";
        request.tint = "red";
        request.intro = inspected->confirmationMessage();
        request.cancelTitle = localized("取消");
        auto weak = std::weak_ptr<SignatureFlow*>(alive_);
        request.onCancel = [weak] {
            auto self = weak.lock();
            if (!self || !*self) return;
            (*self)->slots_.pendingManualResignApp.reset();
            (*self)->slots_.pendingManualResignTarget.reset();
        };
        WarningAction resign;
        resign.title = localized("重签名");
        resign.style = WarningActionStyle::destructive;
        resign.handler = [weak] {
            auto self = weak.lock();
            if (self && *self) (*self)->confirmManualResign();
        };
        request.actions.push_back(std::move(resign));
        slots_.manualResignRequest = std::move(request);
    } else if (result) {
        if (result->cleanupWarning && host_.showError)
            host_.showError("签名已完成，正在完成收尾", *result->cleanupWarning);
        // The task's own operation still holds the busy state here.
        if (host_.operationState && host_.operationState->isBusy()) {
            if (host_.oweRescan) host_.oweRescan();
        } else if (host_.scan) {
            host_.scan(true, true);
        }
    }
    if (host_.setProgress) host_.setProgress(std::nullopt);
    if (host_.operationState) host_.operationState->finish(operationID, true);
    changed();
}

void SignatureFlow::confirmManualResign() {
    auto app = std::move(slots_.pendingManualResignApp);
    auto target = std::move(slots_.pendingManualResignTarget);
    slots_.pendingManualResignApp.reset();
    slots_.pendingManualResignTarget.reset();
    if (!app || !target) return;
    // After the sheet's own button action has returned, through every refusal again.
    post([this, app = *app, target = *target] { performSingleResign(app, target); });
}

// --- Restoring ----------------------------------------------------------------------------------

void SignatureFlow::performRestoreSignature(const AppItem& app) {
    if (host_.taskCenter) {
        if (auto job = host_.taskCenter->activeJobOverlappingAllPaths(move_actions::claimPaths(app), true)) {
            if (host_.openJobDetail) host_.openJobDetail(job->id);
            return;
        }
    }
    restoreSignature(app, std::nullopt);
}

void SignatureFlow::restoreSignature(const AppItem& app, const std::optional<std::string>& originalApplication) {
    if (host_.isRunning && host_.isRunning(location(app))) {
        if (host_.showError) host_.showError("签名失败", localizedDescription(BrackwellError::appIsRunning()));
        return;
    }
    if (isBusyOrQuitting()) return;
    const auto operation = host_.operationState->beginOperation();
    if (!operation) return;
    ProgressOverlayValues progress;
    progress.title = localized("恢复原始签名");
    progress.appName = app.displayName();
    progress.current = 1;
    progress.total = 1;
    if (host_.setProgress) host_.setProgress(progress);

    const std::string id = *operation;
    Services services = services_;
    auto isRunning = host_.isRunning;
    auto weak = std::weak_ptr<SignatureFlow*>(alive_);
    task_ = host_.operationState->startTask(id, [this, weak, services, isRunning, id, app, originalApplication] {
        std::optional<signing::SignatureOperationResult> result;
        std::exception_ptr failure;
        try {
            const std::string real = services.resolveAppPath(location(app));
            const auto bundleID = services.bundleIdentifier(real);
            if (!bundleID) throw SigningError::restoreFailed(localized("无法读取应用 Bundle Identifier"));
            AppLogger::shared().logContext(
                "用户请求恢复原始签名", {{"app_name", app.displayName()}, {"real_path", real}, {"bundle_id", *bundleID}},
                LogLevel::info);
            if (isRunning && isRunning(real)) throw BrackwellError::appIsRunning();
            TaskContext::checkCancellation();
            result = services.restore(real, *bundleID, originalApplication);
        } catch (...) {
            failure = std::current_exception();
        }
        if (weak.expired()) return;
        post([this, id, app, result, failure] { finishRestore(id, app, result, failure); });
    });
    if (!task_) {
        if (host_.setProgress) host_.setProgress(std::nullopt);
        host_.operationState->finish(id, false);
    }
}

void SignatureFlow::finishRestore(const std::string& operationID, const AppItem& app,
                                  std::optional<signing::SignatureOperationResult> result, std::exception_ptr failure) {
    if (!failure && result) {
        // Said either way: the list's badge going is no word that it worked.
        if (result->cleanupWarning && host_.showError)
            host_.showError("应用已恢复，正在完成收尾", *result->cleanupWarning);
        else if (host_.showError)
            host_.showError("原始签名已恢复", localizedFormat("「%@」已恢复官方原始签名。", {app.displayName()}));
        if (host_.scan) {
            host_.scan(true, false);
            host_.scan(false, true);
        }
    } else if (failure) {
        const auto which = signingCase(failure);
        if (which == SigningError::Case::noBackupFound) {
            offerOriginalApplication(app, localized("没有内置原版备份，请选择同版本官方原件。"));
        } else if (which == SigningError::Case::legacyBackupIncomplete || which == SigningError::Case::snapshotInvalid ||
                   which == SigningError::Case::applicationChanged) {
            offerOriginalApplication(app, failureText(failure));
        } else if (isDecodingError(failure)) {
            offerOriginalApplication(app, localizedDescription(SigningError::snapshotInvalid()));
        } else {
            logFailure("signature-restore", "signature_restore", app, failure, false);
            if (host_.showError) host_.showError("恢复签名失败", failureText(failure));
        }
    }
    if (host_.setProgress) host_.setProgress(std::nullopt);
    if (host_.operationState) host_.operationState->finish(operationID, true);
    changed();
}

void SignatureFlow::offerOriginalApplication(const AppItem& app, const std::string& reason) {
    WarningSheetRequest request;
    request.title = localized("恢复原始签名");
    request.icon = "arrow.counterclockwise";
    request.tint = "blue";
    request.intro = reason + "\n\n" +
                    localized("选择同版本的官方原版 .app 后，Moorwick 会校验并替换当前应用文件。应用数据目录不会被替换；本地启动入口仍指向当前应用位置。");
    request.cancelTitle = localized("取消");
    WarningAction choose;
    choose.title = localized("选择原版应用…");
    choose.style = WarningActionStyle::preferred;
    choose.isDefault = true;
    auto weak = std::weak_ptr<SignatureFlow*>(alive_);
    choose.handler = [weak, app] {
        auto self = weak.lock();
        if (!self || !*self || !(*self)->host_.chooseOriginal) return;
        (*self)->host_.chooseOriginal([weak, app](std::optional<std::string> chosen) {
            auto again = weak.lock();
            if (chosen && again && *again) (*again)->restoreSignature(app, chosen);
        });
    };
    request.actions.push_back(std::move(choose));
    slots_.signatureRestoreSourceRequest = std::move(request);
    changed();
}

// --- The reminder -------------------------------------------------------------------------------

std::string SignatureFlow::dismissalKey(const SignatureReplacedApp& app) {
    return volume_facts::standardizedPath(app.bundlePath ? *app.bundlePath : app.path);
}

std::string SignatureFlow::displayName(const SignatureReplacedApp& app) {
    if (!app.bundlePath) return app.name;
    std::string path = *app.bundlePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> SignatureFlow::storedDismissals() const {
    const auto stored = host_.defaults ? MigrationPreferences::dismissedSignatureRepairApps(*host_.defaults)
                                       : MigrationPreferences::dismissedSignatureRepairApps();
    return {stored.begin(), stored.end()};
}

void SignatureFlow::checkSignatureReplacedAppsOnLaunch(const std::vector<std::string>& searchRoots) {
    if (slots_.hasShownSignatureRepairReminder) return;
    auto search = services_.signatureReplacedApps;
    auto weak = std::weak_ptr<SignatureFlow*>(alive_);
    auto post = host_.post;
    searches_.push_back(std::make_shared<std::thread>([search, searchRoots, weak, post] {
        std::vector<SignatureReplacedApp> found;
        try {
            found = search(searchRoots);
        } catch (const std::exception& error) {
            // An unreadable folder only means that no reminder is shown now.
            AppLogger::shared().logContext("检查签名已被替换的应用失败", {{"error", error.what()}}, LogLevel::warn);
        }
        if (weak.expired()) return;
        post([weak, found] {
            auto self = weak.lock();
            if (self && *self) (*self)->presentSignatureRepairReminderIfNeeded(found);
        });
    }));
}

void SignatureFlow::presentSignatureRepairReminderIfNeeded(const std::vector<SignatureReplacedApp>& apps) {
    if (slots_.hasShownSignatureRepairReminder || apps.empty()) return;
    if (host_.operationState && host_.operationState->isBusy()) return;
    const auto stored = storedDismissals();
    const std::set<std::string> dismissed(stored.begin(), stored.end());
    const bool allDismissed =
        std::all_of(apps.begin(), apps.end(), [&](const auto& app) { return dismissed.count(dismissalKey(app)) > 0; });
    if (allDismissed) return;
    slots_.hasShownSignatureRepairReminder = true;
    slots_.signatureRepairReminderApps = apps;
    std::string names;
    for (const auto& app : apps) names += (names.empty() ? "" : ", ") + displayName(app);
    AppLogger::shared().logContext("提醒用户处理签名已被替换的应用",
                                   {{"count", std::to_string(apps.size())}, {"apps", names}}, LogLevel::warn);
    WarningSheetRequest request;
    request.title = localized("检测到签名已被替换的应用");
    request.icon = "exclamationmark.shield.fill";
    request.tint = "red";
    request.intro = signatureRepairReminderMessage();
    request.cancelTitle = localized("以后再说");
    auto weak = std::weak_ptr<SignatureFlow*>(alive_);
    request.onCancel = [weak] {
        auto self = weak.lock();
        if (self && *self) (*self)->dismissSignatureRepairReminder();
    };
    WarningAction show;
    show.title = localized("查看");
    show.style = WarningActionStyle::preferred;
    show.isDefault = true;
    show.handler = [weak] {
        auto self = weak.lock();
        if (self && *self && (*self)->host_.showSignatureReplacedApps) (*self)->host_.showSignatureReplacedApps();
    };
    request.actions.push_back(std::move(show));
    slots_.signatureRepairReminderRequest = std::move(request);
    changed();
}

std::string SignatureFlow::signatureRepairReminderMessage() const {
    std::string names;
    const std::string separator = localized("、");
    for (const auto& app : slots_.signatureRepairReminderApps)
        names += (names.empty() ? "" : separator) + displayName(app);
    // Each reminder is one whole text, so that its translation reads as one.
    return localizedFormat(services_.systemMajorVersion() > 26
                               ? "Moorwick 曾用 Ad-hoc 签名替换了 %lld 个应用的开发者签名：\n\n%@\n\n"
                                 "在 macOS 27 上它们可能无法打开。能正常打开的可以先不处理；打不开的点右侧的「修复」按钮。"
                               : "Moorwick 曾用 Ad-hoc 签名替换了 %lld 个应用的开发者签名：\n\n%@\n\n"
                                 "升级到 macOS 27 后它们可能无法打开。建议升级前检查一遍：点这些应用右侧的「修复」按钮。",
                           {std::to_string(slots_.signatureRepairReminderApps.size()), names});
}

void SignatureFlow::dismissSignatureRepairReminder() {
    const auto stored = storedDismissals();
    std::set<std::string> keys(stored.begin(), stored.end());
    for (const auto& app : slots_.signatureRepairReminderApps) keys.insert(dismissalKey(app));
    if (host_.defaults) MigrationPreferences::setDismissedSignatureRepairApps(keys, *host_.defaults);
    else MigrationPreferences::setDismissedSignatureRepairApps(keys);
}

// --- The repair sheet ---------------------------------------------------------------------------

void SignatureFlow::openRepairSheet(const AppItem& app) {
    std::optional<AppItem> listed = host_.listedRow ? host_.listedRow(app) : std::nullopt;
    slots_.signatureRepairApp = listed ? *listed : app;
    changed();
}

SignatureFlow::RepairCallbacks SignatureFlow::repairCallbacks() {
    auto weak = std::weak_ptr<SignatureFlow*>(alive_);
    auto later = [weak](std::function<void(SignatureFlow&)> work) {
        auto self = weak.lock();
        if (self && *self) (*self)->post([weak, work] {
            auto again = weak.lock();
            if (again && *again) work(**again);
        });
    };
    RepairCallbacks callbacks;
    callbacks.onRestoreSignature = [later](const AppItem& app) {
        later([app](SignatureFlow& flow) { flow.performRestoreSignature(app); });
    };
    callbacks.onMoveBack = [later](const AppItem& app) {
        later([app](SignatureFlow& flow) {
            if (flow.host_.moveBack) flow.host_.moveBack(app);
        });
    };
    callbacks.onOpenDataDirs = [weak](const AppItem& app) {
        auto self = weak.lock();
        if (self && *self && (*self)->host_.openDataDirs) (*self)->host_.openDataDirs(app);
    };
    callbacks.onDismiss = [weak] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->slots_.signatureRepairApp.reset();
        (*self)->changed();
    };
    callbacks.onChooseOfficialOriginal = [later](const AppItem& app) {
        later([app](SignatureFlow& flow) { flow.offerOriginalApplication(app, localized("选择同版本的官方原版应用")); });
    };
    return callbacks;
}

}  // namespace moorwick
