/*
 * Drives a sheet that helps repair an app whose signature was replaced: it checks the signature,
 * finds container directories linked to another disk, and restores them. Checks and scans run on
 * threads of their own and post results back under a random token, so a result that a newer run
 * has overtaken is dropped. The batch restore runs instead as the program's busy operation,
 * holding the global lock, and ends with a fresh scan. Posted work reaches the model through a
 * weak handle that the destructor empties, so it may arrive after the sheet is gone. Buttons that
 * leave the sheet close it first and then call the window.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/SignatureRepairModel.hpp"

#include "apps/model/AppStatus.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "signing/CodeSigner.hpp"
#include "signing/SignatureInspector.hpp"

#include <chrono>

namespace moorwick {

namespace {

// The program's global operation lock, polled for at most 15 seconds.
std::variant<std::shared_ptr<void>, std::string> acquireGlobalLock() {
    const std::string busy = localized("后台正在连接外部存储，本次操作尚未开始。请稍后重试。");
    auto lock = std::make_shared<OperationLock>(OperationLock::defaultFilePath());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The lock is tried before the clock is read, so at least one attempt is made. With 0.1 second
    // pauses, that makes about 150 attempts before the deadline.
    for (;;) {
        if (lock->tryAcquire()) {
            // The returned handle owns nothing itself; its deleter keeps the lock object alive.
            // Dropping the last copy of the handle releases the lock, so callers need no release
            // call.
            return std::shared_ptr<void>(lock.get(), [lock](void*) { lock->release(); });
        }
        // A refusal reported by the lock ends the wait at once and is passed on in its own words,
        // since only plain contention is worth polling for.
        if (auto refusal = lock->lastAdmissionFailure()) return *refusal;
        // Cancellation and timeout both answer with the busy text instead of throwing, so the
        // caller has a single failure path: a string to show.
        if (TaskContext::isTaskCancelled()) return busy;
        if (std::chrono::steady_clock::now() >= deadline) return busy;
        try {
            TaskContext::sleep(0.1);
        } catch (const CancellationError&) {
            // Looked at again at the top of the loop.
        }
    }
}

}  // namespace

// --- The restore loop ------------------------------------------------------------------------

SignatureRepairRestoreWorkflow::Outcome SignatureRepairRestoreWorkflow::run(
    const std::vector<DataDirItem>& items, const std::function<void(const DataDirItem&, size_t)>& restore) const {
    // Items are restored strictly in order, and the first obstacle ends the run. With three items
    // and a failure at index 1, item 0 stays restored and item 2 is never tried. An empty list is
    // Completed without looking at running apps.
    for (size_t index = 0; index < items.size(); ++index) {
        // The snapshot is taken anew for each item because the app can be launched while an
        // earlier, long copy is running. Without a provider the list is empty and no app counts as
        // running.
        const AppRunningState::Snapshot snapshot(runningApplications ? runningApplications()
                                                                     : std::vector<AppRunningState::RunningApplication>{});
        if (AppRunningState::isRunning(appBundlePath, snapshot)) return AppRunning{};
        // Cancellation is reported as a failure of the item about to start; that item has not been
        // touched yet.
        if (TaskContext::isTaskCancelled())
            return RestoreFailed{items[index], std::make_exception_ptr(CancellationError())};
        try {
            restore(items[index], index);
        } catch (...) {
            // Whatever was thrown is kept as an exception pointer, so it can cross to the
            // interface thread and be examined in finishRestore.
            return RestoreFailed{items[index], std::current_exception()};
        }
    }
    return Completed{};
}

// --- The model ---------------------------------------------------------------------------------

SignatureRepairModel::SignatureRepairModel(AppItem app, Host host, Services services)
    : signatureCheckToken(uuid_text::random()),
      containerScanToken(uuid_text::random()),
      app_(std::move(app)),
      host_(std::move(host)),
      services_(std::move(services)),
      alive_(std::make_shared<SignatureRepairModel*>(this)) {
    if (!services_.resolveAppPath)
        services_.resolveAppPath = [](const std::string& at) { return moorwick::CodeSigningQueries::resolveAppPath(at); };
    // This default must be set before the checkSignature default, which copies makeSigner into its
    // closure; in the other order an empty function would be copied.
    if (!services_.makeSigner) services_.makeSigner = [] { return std::make_unique<signing::CodeSigner>(); };
    // The factory and the backups are captured by value, so the check can run on a worker thread
    // without reading the model.
    if (!services_.checkSignature)
        services_.checkSignature = [make = services_.makeSigner, backups = services_.signatureBackups](const std::string& real) {
            SignatureCheck check;
            check.status = AppScanner(backups).checkSigningStatus(real);
            try {
                const auto inspection = signing::SignatureInspector::inspect(real);
                if (inspection.developerIdentity) check.authority = inspection.developerIdentity->authority;
            } catch (const Error& error) {
                // An unreadable signature shows as "cannot be checked".
                AppLogger::shared().logContext("修复面板：无法读取签名", {{"path", real}, {"error", error.description()}},
                                               LogLevel::warn);
            }
            // Being official is decided separately from the authority name: an app can show a
            // developer's authority and still not count as restored.
            check.official = make()->isVerifiedOfficialApplication(real);
            return check;
        };
    if (!services_.scanContainers)
        services_.scanContainers = [](const AppItem& app) {
            return DataDirScanner().scanLibraryDirsWithDiagnostics(app, std::nullopt);
        };
    if (!services_.runningApplications)
        services_.runningApplications = [] { return AppRunningState::workspaceApplications(); };
    if (!services_.acquireOperationLock) services_.acquireOperationLock = acquireGlobalLock;
    if (!services_.restoreItem)
        services_.restoreItem = [](const DataDirItem& item, const DataDirMover::ProgressHandler& progress) {
            return DataDirMover().restoreAndComplete(item, progress);
        };
}

// The handle is emptied before the threads are joined, so a result posted during the wait finds no
// model and does nothing. The join itself blocks until a running check or scan has ended.
SignatureRepairModel::~SignatureRepairModel() {
    *alive_ = nullptr;
    waitForWork();
}

// Covers the signature checks and container scans begun through startThread. The batch restore is
// started by the operation state and is not waited for here.
void SignatureRepairModel::waitForWork() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

void SignatureRepairModel::changed() {
    if (host_.changed) host_.changed();
}

void SignatureRepairModel::post(std::function<void()> work) {
    // Whether the model still exists is tested when the work runs, not when it is queued. The
    // closure holds only a weak pointer, so queued work does not prolong the handle's life.
    host_.post([alive = std::weak_ptr<SignatureRepairModel*>(alive_), work = std::move(work)] {
        auto self = alive.lock();
        if (self && *self) work();
    });
}

void SignatureRepairModel::startThread(std::function<void()> work) {
    // Finished threads are collected as new ones start.
    threads_.emplace_back(std::move(work));
}

std::string SignatureRepairModel::location() const { return app_.bundlePath ? *app_.bundlePath : app_.path; }

bool SignatureRepairModel::stepOneDone() const {
    // Finding no links is not enough: an unconfirmed identity or an unreadable directory could
    // hide one, so either keeps this step open.
    return !isScanning && !containerIdentityIssue && containerReadIssues.empty() && linkedContainerItems.empty();
}

bool SignatureRepairModel::showsStepThree() const {
    return !app_.isFolder && app_.bodyMigrationPolicy != AppBodyMigrationPolicy::localOnly;
}

// Without an operation state nothing counts as busy, so the buttons stay usable;
// restoreAllContainerItems refuses that case on its own.
bool SignatureRepairModel::isBusy() const { return host_.operationState && host_.operationState->isBusy(); }

bool SignatureRepairModel::bodyIsExternal() const {
    // A partially linked app counts as external too, so it is offered the move back before a
    // reinstall.
    return app_.status == app_status::linked || app_.status == app_status::partiallyLinked;
}

std::string SignatureRepairModel::title() const { return localizedFormat("修复「%@」的签名", {app_.displayName()}); }

std::string SignatureRepairModel::stepOneDetail() const {
    if (isScanning) return localized("正在检查容器目录…");
    // Tested before the count, because a number taken from an incomplete scan would look like the
    // full list.
    if (containerIdentityIssue || !containerReadIssues.empty())
        return localized("相关容器未能完整检查，请重新检查或先选择官方原件。");
    if (!linkedContainerItems.empty())
        return localizedFormat("还有 %lld 个容器目录指向外置盘。重装前必须先还原，否则重装后应用仍读不到数据。",
                               {std::to_string(linkedContainerItems.size())});
    return localized("当前检查未发现经典容器链接；恢复时还会核对官方原件声明的共享容器。");
}

std::string SignatureRepairModel::stepTwoDetail() const {
    if (isCheckingSignature) return localized("正在检查签名…");
    if (signatureRestored) return localizedFormat("签名已恢复：%@", {currentAuthority.value_or("")});
    return localizedFormat(
        "当前签名：%@。可使用已有原版备份或选择同版本官方原件修复；也可以从 App Store 或官网下载重装。应用数据目录不会被替换。",
        {currentAuthority ? *currentAuthority : localized("暂时无法检查签名")});
}

std::string SignatureRepairModel::reinstallText() const {
    return localized(bodyIsExternal() ? "仅在覆盖安装前需要迁回本地。使用原版备份或官方原件可以直接修复外置盘上的应用。"
                                      : "应用本体在本地。");
}

SignatureRepairModel::ReinstallAction SignatureRepairModel::reinstallAction() const {
    // The external case comes first: an App Store app whose body is on the external disk must move
    // back before the store is offered.
    if (bodyIsExternal()) return ReinstallAction::moveBack;
    if (app_.isAppStoreApp) return ReinstallAction::openAppStore;
    return ReinstallAction::revealInFinder;
}

bool SignatureRepairModel::reinstallEnabled() const {
    switch (reinstallAction()) {
    // isRunning comes from the row this model was given, not from a live look; the batch restore
    // takes its own snapshot.
    case ReinstallAction::moveBack: return !isBusy() && !app_.isRunning;
    // Reinstalling while containers still point to the external disk would leave the app unable to
    // read its data, so this waits for step one. Revealing the app changes nothing and is not held
    // back.
    case ReinstallAction::openAppStore: return stepOneDone() && !isBusy();
    case ReinstallAction::revealInFinder: return true;
    }
    return true;
}

bool SignatureRepairModel::canRestoreContainers() const { return !isRestoring && !isScanning && !isBusy(); }
bool SignatureRepairModel::canRestoreSignature() const {
    return !isScanning && !isCheckingSignature && !isBusy() && !app_.isRunning;
}
// Does not wait for the scan or the signature check, since the official original is the way
// forward that stepOneDetail names when containers cannot be fully checked.
bool SignatureRepairModel::canChooseOriginal() const { return !isBusy() && !app_.isRunning; }
bool SignatureRepairModel::canRecheck() const { return !isCheckingSignature && !isRestoring && !isBusy(); }
bool SignatureRepairModel::canOpenDataDirs() const { return stepOneDone() && signatureRestored && !isBusy(); }

void SignatureRepairModel::appear() {
    // Both calls return quickly and their threads run side by side, so either result may arrive
    // first; the two tokens keep them independent.
    refreshSignatureState();
    scanContainerItems();
}

void SignatureRepairModel::recordsChanged() { appear(); }

void SignatureRepairModel::disappear() {
    // Running threads are not stopped. Replacing the tokens makes their results fail the
    // comparison on arrival, so a closed sheet is not updated.
    signatureCheckToken = uuid_text::random();
    containerScanToken = uuid_text::random();
}

void SignatureRepairModel::refreshSignatureState() {
    const std::string token = uuid_text::random();
    // The new token is stored before the path is resolved, so even when resolving fails and no
    // thread starts, an earlier check can no longer write its result.
    signatureCheckToken = token;
    signatureRestored = false;
    currentAuthority.reset();
    std::string real;
    try {
        real = services_.resolveAppPath(location());
    } catch (const Error&) {
        realAppPath.reset();
        isCheckingSignature = false;
        changed();
        return;
    }
    realAppPath = real;
    isCheckingSignature = true;
    changed();
    // The thread gets copies of all it needs and reads no member, because the model may change or
    // be destroyed while the check runs.
    auto check = services_.checkSignature;
    auto weak = std::weak_ptr<SignatureRepairModel*>(alive_);
    auto post = host_.post;
    startThread([check, real, token, weak, post] {
        std::optional<SignatureCheck> found;
        try {
            found = check(real);
        } catch (const std::exception& error) {
            // The failure is only logged here; found stays empty and the posted part treats that
            // like an unavailable signature.
            AppLogger::shared().logContext("修复面板：签名检查失败", {{"path", real}, {"error", error.what()}}, LogLevel::warn);
        }
        post([weak, token, found] {
            auto self = weak.lock();
            if (!self || !*self) return;
            SignatureRepairModel& model = **self;
            // If check A is followed by check B and A finishes last, A's token no longer matches
            // and its result is dropped. isCheckingSignature is then left for B to clear.
            if (model.signatureCheckToken != token) return;
            // An unavailable check is handled before isResigned is read, so a signature that could
            // not be read is shown as unknown, not as ad hoc or restored.
            if (!found || found->status.signatureCheckUnavailable) {
                model.currentAuthority.reset();
                model.signatureRestored = false;
            } else if (found->status.isResigned) {
                model.currentAuthority = "Ad-hoc";
                model.signatureRestored = false;
            } else {
                model.currentAuthority = found->authority;
                model.signatureRestored = found->official;
            }
            model.isCheckingSignature = false;
            model.changed();
        });
    });
}

// Reduces a scan to the container and group container links that a batch restore should put back;
// its size is the count shown in step one.
std::vector<DataDirItem> SignatureRepairModel::containerItems(const std::vector<DataDirItem>& items) {
    std::vector<DataDirItem> out;
    for (const auto& item : items) {
        if (item.type != DataDirType::containers && item.type != DataDirType::groupContainers) continue;
        // Besides dropping items that are not links, this guarantees the destination that is
        // dereferenced further down.
        if (!item.linkedDestination) continue;
        if (item.status != textKey("已链接") && item.status != textKey("待规范") && item.status != textKey("现有软链")) continue;
        // An existing link that is merely a sandbox home entry should stay as it is. All the
        // conditions must hold: the same link with a managed record or a recovery operation ID
        // stays in the list, since it has something to undo.
        const bool systemLink = item.type == DataDirType::containers && item.status == textKey("现有软链") &&
                                !item.hasManagedLinkRecord && !item.recoveryOperationID &&
                                DataDirItem::isSandboxHomeEntryLink(item.path, *item.linkedDestination);
        if (systemLink) continue;
        out.push_back(item);
    }
    return out;
}

void SignatureRepairModel::scanContainerItems() {
    const std::string token = uuid_text::random();
    containerScanToken = token;
    // The previous list stays in place until the new result arrives; this flag keeps stepOneDone
    // false meanwhile, so stale items cannot complete the step.
    isScanning = true;
    changed();
    auto scan = services_.scanContainers;
    auto weak = std::weak_ptr<SignatureRepairModel*>(alive_);
    auto post = host_.post;
    startThread([scan, app = app_, token, weak, post] {
        DataDirScanResult result = scan(app);
        post([weak, token, result = std::move(result)] {
            auto self = weak.lock();
            if (!self || !*self) return;
            SignatureRepairModel& model = **self;
            if (model.containerScanToken != token) return;
            model.linkedContainerItems = containerItems(result.items);
            model.containerReadIssues = result.readIssues;
            model.containerIdentityIssue = result.identityIssue;
            // Only an identity issue writes an error message. Read issues alone keep step one open
            // through containerReadIssues and leave any earlier message standing, such as one from
            // a failed restore.
            if (result.identityIssue)
                model.errorMessage = localized("无法确认应用身份，请重新检查：") + result.identityIssue->url;
            model.isScanning = false;
            model.changed();
        });
    });
}

void SignatureRepairModel::showAppRunningRestoreError() {
    errorMessage = localizedFormat("「%@」正在运行中，请先关闭该应用后再还原其数据目录。", {app_.displayName()});
    AppLogger::shared().logContext("修复面板：拒绝还原正在运行的应用数据",
                                   {{"app_name", app_.displayName()}, {"app_path", location()}}, LogLevel::warn);
    changed();
}

void SignatureRepairModel::restoreAllContainerItems() {
    SignatureRepairRestoreWorkflow workflow{location(), services_.runningApplications};
    // Checked before the operation begins, so a refusal leaves no busy state to undo. The workflow
    // looks again before each item.
    if (AppRunningState::isRunning(workflow.appBundlePath, AppRunningState::Snapshot(workflow.runningApplications()))) {
        showAppRunningRestoreError();
        return;
    }
    if (!host_.operationState || host_.operationState->isBusy() || host_.operationState->hasPendingTermination())
        return;
    // Beginning can still be refused after the tests above; nothing has been changed at that
    // point, so returning is enough.
    const auto operation = host_.operationState->beginOperation();
    if (!operation) return;
    isRestoring = true;
    errorMessage.reset();
    cleanupWarning.reset();
    // The run works on this copy. A rescan may replace linkedContainerItems in the meantime
    // without shifting the indexes or the total shown.
    const std::vector<DataDirItem> items = linkedContainerItems;
    AppLogger::shared().logContext("修复面板：批量还原容器目录",
                                   {{"app_name", app_.displayName()}, {"count", std::to_string(items.size())}}, LogLevel::info);
    changed();

    const std::string id = *operation;
    // Kept as a plain pointer because the closures below use it even when the model is gone; the
    // operation state must therefore outlive the restore.
    AppOperationState* operations = host_.operationState;
    auto weak = std::weak_ptr<SignatureRepairModel*>(alive_);
    auto post = host_.post;
    auto acquire = services_.acquireOperationLock;
    auto restoreItem = services_.restoreItem;
    // The restore goes on when the sheet closes; the holder keeps its thread
    // until the finish on the interface thread lets it go.
    auto holder = std::make_shared<std::shared_ptr<AppOperationState::Task>>();
    *holder = operations->startTask(id, [=] {
        // Taken on the task thread, because the default implementation can wait up to 15 seconds
        // and would freeze the interface.
        auto lock = acquire();
        if (auto* refusal = std::get_if<std::string>(&lock)) {
            post([=, message = *refusal] {
                if (auto self = weak.lock(); self && *self) (*self)->finishRestore(id, false, message, std::nullopt);
                // Runs whether or not the model still exists; otherwise closing the sheet during
                // the restore would leave the program busy. The model is looked up afresh
                // afterwards, so nothing relies on it surviving this call.
                operations->finish(id, true);
                if (auto self = weak.lock(); self && *self) (*self)->scanContainerItems();
                holder->reset();
            });
            return;
        }
        auto held = std::get<std::shared_ptr<void>>(lock);
        const size_t count = items.size();
        auto outcome = workflow.run(items, [&](const DataDirItem& item, size_t index) {
            // The index counts from zero and the text from one: index 0 of 3 items reads 1 / 3.
            const std::string position = std::to_string(index + 1);
            const std::string total = std::to_string(count);
            post([=] {
                if (auto self = weak.lock(); self && *self) {
                    (*self)->restoreProgressText =
                        localizedFormat("正在还原 %lld / %lld：%@", {position, total, item.name});
                    (*self)->changed();
                }
            });
            // Progress may be reported from the task thread, so each report is posted and the
            // model's fields are written only there. Copies with byte progress show the amount
            // copied, others the current file name.
            auto result = restoreItem(item, [=](const FileCopyProgress& progress) {
                post([=] {
                    auto self = weak.lock();
                    if (!self || !*self) return;
                    (*self)->restoreProgressText =
                        progress.showsByteProgress
                            ? localizedFormat("正在还原 %lld / %lld：%@（%@）",
                                              {position, total, item.name,
                                               LocalizedByteCountFormatter::string(progress.copiedBytes)})
                            : item.name + " · " + progress.currentFile;
                    (*self)->changed();
                });
            });
            if (result.cleanupWarning) {
                post([=, warning = *result.cleanupWarning] {
                    auto self = weak.lock();
                    if (!self || !*self) return;
                    auto& current = (*self)->cleanupWarning;
                    // Warnings are appended with a blank line between them, so a warning from a
                    // second item does not hide the first one's.
                    current = current ? *current + "\n\n" + warning : warning;
                    (*self)->changed();
                });
            }
        });
        // The closure is mutable because it resets its own copy of the lock handle. Carrying the
        // handle here keeps the global lock until the result has been recorded.
        post([=]() mutable {
            if (auto self = weak.lock(); self && *self) (*self)->finishRestore(id, true, std::nullopt, outcome);
            held.reset();  // released before the busy state ends
            operations->finish(id, true);
            // Rescans after success, failure or refusal alike, so the list shows what really
            // remains linked, including after a run that stopped halfway.
            if (auto self = weak.lock(); self && *self) (*self)->scanContainerItems();
            holder->reset();
        });
    });
    // No task was started, so the posted ending will never run; the busy state and the restoring
    // flag have to be undone here.
    if (!*holder) {
        isRestoring = false;
        operations->finish(id, false);
        changed();
    }
}

void SignatureRepairModel::finishRestore(const std::string&, bool, std::optional<std::string> lockMessage,
                                         std::optional<SignatureRepairRestoreWorkflow::Outcome> outcome) {
    // Callers pass either a lock message or an outcome. A Completed outcome matches neither branch
    // below and adds no message.
    if (lockMessage) errorMessage = *lockMessage;
    if (outcome) {
        if (std::holds_alternative<SignatureRepairRestoreWorkflow::AppRunning>(*outcome)) {
            showAppRunningRestoreError();
        } else if (auto* failed = std::get_if<SignatureRepairRestoreWorkflow::RestoreFailed>(&*outcome)) {
            const Error* error = nullptr;
            std::optional<Error> kept;
            try {
                // Rethrowing is the way to recover the type behind the exception pointer. The
                // error is copied into kept because the caught reference must not be used after
                // its handler, while the log call comes later.
                std::rethrow_exception(failed->error);
            } catch (const Error& e) {
                kept.emplace(e);
                error = &*kept;
            } catch (...) {
                // Logged without error details.
            }
            AppLogger::shared().logError("修复面板：还原容器目录失败", error, "SIGNATURE-REPAIR-RESTORE-FAILED",
                                         {{"app_name", app_.displayName()}, {"item_name", failed->item.name}},
                                         {{"local", failed->item.path}});
            errorMessage = localizedFormat("「%@」还原失败：%@", {failed->item.name, failureText(failed->error)});
        }
    }
    // Reached for every outcome, so the restore button is not left disabled after a refusal or a
    // failure.
    isRestoring = false;
    changed();
}

// --- Buttons handing over to the window ------------------------------------------------------

void SignatureRepairModel::dismiss() {
    if (host_.onDismiss) host_.onDismiss();
}

void SignatureRepairModel::restoreSignature() {
    // The app and the callback are copied before dismiss, because closing the sheet may destroy
    // this model. After that call only the local copies are used; the other buttons that hand over
    // follow the same order.
    const AppItem app = app_;
    auto hand = host_.onRestoreSignature;
    dismiss();
    if (hand) hand(app);
}

void SignatureRepairModel::chooseOfficialOriginal() {
    const AppItem app = app_;
    auto hand = host_.onChooseOfficialOriginal;
    dismiss();
    if (hand) hand(app);
}

void SignatureRepairModel::openDataDirs() {
    const AppItem app = app_;
    auto hand = host_.onOpenDataDirs;
    dismiss();
    if (hand) hand(app);
}

void SignatureRepairModel::moveBackOrReinstall() {
    // Only the move back closes the sheet. Opening the store or revealing the app leaves it open,
    // so the user can come back and check again.
    switch (reinstallAction()) {
    case ReinstallAction::moveBack: {
        const AppItem app = app_;
        auto hand = host_.onMoveBack;
        dismiss();
        if (hand) hand(app);
        return;
    }
    case ReinstallAction::openAppStore:
        if (host_.openAppStore) host_.openAppStore();
        return;
    case ReinstallAction::revealInFinder:
        // Prefers the path resolved by the last signature refresh; when resolving failed or has
        // not happened, the listed location is shown instead.
        if (host_.revealInFinder) host_.revealInFinder(realAppPath ? *realAppPath : location());
        return;
    }
}

void SignatureRepairModel::recheck() {
    // Safe to call while earlier checks run, in the sense that both calls draw new tokens and the
    // older results are then ignored.
    refreshSignatureState();
    scanContainerItems();
}

}  // namespace moorwick
