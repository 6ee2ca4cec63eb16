// How the custom folder screen's operations run: the writer check of every
// pair's folder (resolved in the writer panel) before one task-center job
// per pair, the row and bulk operations on pairs that already exist, the
// link removal under the operation lock, and the unlock of a data volume.
#include "ui/custom-dirs/CustomDirsModel.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/IsolatedValue.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/custom-dirs/CustomDirsModelSupport.hpp"
#include "ui/data-directories/DataDirsListing.hpp"

#include <algorithm>

#include <chrono>
#include <variant>

namespace moorwick {

using custom_dirs_support::standardized;

// --- Submission ---------------------------------------------------------------------------------

struct WriterCheck {
    DisplayText title;
    std::vector<CustomDirPair> pairs;
    // Runs parallel to pairs: entry i is the standardized local path of pairs[i]. checkWriters
    // uses one index for both vectors, so neither may be reordered or filtered on its own.
    std::vector<std::string> folders;
    // The operation works on the data at the pair's destination: a drive
    // that is not connected stops it before any folder is looked at.
    bool needsDestination = false;
    // Belongs to the request as a whole, but submitDirectoryTasksNow hands it to the first pair's
    // job and gives the others no token.
    std::optional<MigrationJob::RetryToken> retrying;
    MigrationJob::RecoveryHandler recovery;
    // Runs once, after the last folder has passed and just before the jobs are submitted. A failed
    // check or a refusal in the writer panel ends the request without calling it.
    std::function<void()> onBeforeSubmit;
    custom_directory_jobs::PairOperation operation;
    custom_directory_jobs::PairOutcome outcome;
};

void CustomDirsModel::submitDirectoryTasks(const DisplayText& title, std::vector<CustomDirPair> pairs,
                                           std::optional<MigrationJob::RetryToken> retrying,
                                           MigrationJob::RecoveryHandler recovery,
                                           std::function<void()> onBeforeSubmit, PairOperation operation,
                                           bool needsDestination, custom_directory_jobs::PairOutcome outcome) {
    // Shared because the check outlives this call: it travels through the callbacks of each folder
    // look and through the answer of the writer panel.
    auto check = std::make_shared<WriterCheck>();
    check->needsDestination = needsDestination;
    // The folders have to be collected before pairs is moved into the check below, as the loop
    // still reads the parameter.
    for (const auto& pair : pairs) check->folders.push_back(standardized(pair.config.localPath));
    check->title = title;
    check->pairs = std::move(pairs);
    check->retrying = std::move(retrying);
    check->recovery = std::move(recovery);
    check->onBeforeSubmit = std::move(onBeforeSubmit);
    check->operation = std::move(operation);
    check->outcome = std::move(outcome);
    checkWriters(std::move(check), 0);
}

// Walks the folders one after another without blocking. Each call looks at one folder, and its
// completion, or the user's answer, calls again with the next index. With three folders the calls
// carry 0, 1 and 2, and the call with 3 submits. Since submission waits for the end of the walk,
// the request goes out as a whole or not at all.
void CustomDirsModel::checkWriters(std::shared_ptr<WriterCheck> check, size_t index) {
    if (index >= check->folders.size()) {
        if (check->onBeforeSubmit) check->onBeforeSubmit();
        submitDirectoryTasksNow(check->title, check->pairs, check->retrying, check->recovery, check->operation,
                                check->outcome);
        return;
    }
    const std::string folder = check->folders[index];
    // What stopped the check: a failure of the look, or the text of a drive that is not there.
    struct AbsentDrive {
        std::string message;
    };
    using Found = std::variant<std::vector<WriterProcess>, std::shared_ptr<const Error>, std::string, AbsentDrive>;
    // Carries the result from the work callback to the completion callback. Both hold the pointer,
    // so it lives until the later of the two is done.
    auto found = std::make_shared<Found>();
    // Copied out so that the work callback holds what it needs by value and does not touch the
    // model, which may be gone by the time it runs.
    auto detect = services_.detectWriters;
    std::weak_ptr<Alive> alive = alive_;
    const std::optional<std::string> destination =
        check->needsDestination ? std::optional(check->pairs[index].config.externalDestinationPath()) : std::nullopt;
    services_.run(
        [found, detect, folder, destination] {
            // Exceptions are turned into values of the variant here, so the completion callback
            // can tell the user about them through the model.
            try {
                // The drive is asked about before the writers. A refusal returns at once, so
                // detect is not called for a pair whose destination drive is absent.
                if (destination) {
                    if (auto absent = DataOperationSafety::absentDriveRefusal(folder, *destination)) {
                        *found = AbsentDrive{localizedDescription(*absent)};
                        return;
                    }
                }
                *found = detect ? detect(folder) : std::vector<WriterProcess>{};
            } catch (const Error& error) {
                *found = std::shared_ptr<const Error>(std::make_shared<Error>(error));
            } catch (const std::exception& error) {
                *found = std::string(error.what());
            }
        },
        [alive, found, check, index, folder] {
            auto a = alive.lock();
            if (!a) return;
            CustomDirsModel& self = *a->model;
            // The drive, named as such: nothing is submitted, and nothing blames the folder.
            if (auto* absent = std::get_if<AbsentDrive>(found.get())) return self.fail(absent->message);
            if (!std::holds_alternative<std::vector<WriterProcess>>(*found)) {
                LogDetails details{{"local_path", folder}};
                // The absent drive has already returned above and a writer list does not enter
                // this branch, so two kinds of value remain: an Error, kept whole for its log
                // details, and the plain text of another exception. That is what makes the
                // std::get of a string in the else branch valid.
                if (auto* error = std::get_if<std::shared_ptr<const Error>>(found.get()))
                    for (auto& d : AppLogger::errorDetails(**error, "error")) details.push_back(std::move(d));
                else
                    details.push_back({"error_description", std::get<std::string>(*found)});
                AppLogger::shared().logContext("目录操作前占用探测失败", details, LogLevel::error);
                // Nothing of the request is submitted, not even for the folders checked before.
                return self.fail(localized("无法检查目录是否被占用，已停止操作：") + folder);
            }
            auto processes = std::get<std::vector<WriterProcess>>(*found);
            AppLogger::shared().logContext("提交目录任务前的写入者检查",
                                           {{"path", folder}, {"detected", std::to_string(processes.size())}}, LogLevel::info);
            // A folder without writers moves on without a question, so the panel appears just for
            // the folders that are in use.
            if (processes.empty()) return self.checkWriters(check, index + 1);
            // The panel may stay open for a long time, so its answer holds a weak pointer again.
            // Capturing the strong one would keep the Alive object in existence after its owner,
            // and locking it would no longer tell whether the model is still there.
            std::weak_ptr<Alive> again = a;
            self.services_.resolveWriters(folder, std::move(processes), [again, check, index, folder](bool proceed) {
                auto b = again.lock();
                if (!b) return;
                // A refusal drops the entire request, including folders that had already passed.
                // For two folders, passing the first and refusing the second submits no job.
                if (!proceed) {
                    AppLogger::shared().logContext("用户取消了目录操作：目录仍被占用", {{"path", folder}}, LogLevel::info);
                    return;
                }
                // Goes on with the next index rather than looking at this folder again: the
                // panel's yes is taken as the answer for it.
                b->model->checkWriters(check, index + 1);
            });
        });
}

void CustomDirsModel::submitDirectoryTasksNow(const DisplayText& title, const std::vector<CustomDirPair>& pairs,
                                              const std::optional<MigrationJob::RetryToken>& retrying,
                                              const MigrationJob::RecoveryHandler& recovery,
                                              const PairOperation& operation,
                                              const custom_directory_jobs::PairOutcome& outcome) {
    if (!services_.taskCenter) return;
    std::weak_ptr<Alive> alive = alive_;
    // Copied by value because a job can end after the model has gone. The completion can then
    // still post, and the lock inside the posted callback decides whether there is a screen to
    // update.
    auto post = services_.post;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const CustomDirPair pair = pairs[i];
        // Runs on the worker that ends the job: the screen is reached on its own thread.
        auto completion = [alive, post, pair] {
            post([alive, pair] {
                auto a = alive.lock();
                if (!a) return;
                CustomDirsModel& self = *a->model;
                // The completion receives no result, so both sides of the pair leave the selection
                // however the job ended.
                self.selectedLocalIDs_.erase(pair.local.id());
                self.selectedExternalIDs_.erase(pair.external.id());
                self.refresh(true);
                self.changed();
            });
        };
        // The first pair is marked as such and is the one that gets the token. For three pairs of
        // a retried request the jobs receive true with the token, then false without, then false
        // without. The recovery handler goes to each of them.
        custom_directory_jobs::submit(*services_.taskCenter, title, pair, i == 0, i == 0 ? retrying : std::nullopt,
                                      recovery, operation, completion, outcome);
    }
    changed();
}

// --- The bulk buttons of the external pane ------------------------------------------------------

void CustomDirsModel::relinkSelected() {
    const auto jobs = services_.jobs;
    // The final true asks for the destination check, so a disconnected drive stops the request
    // before the writers of that folder are looked up.
    submitDirectoryTasks(DisplayText::translated("接回目录"), relinkablePairs(), std::nullopt, {}, {},
                         [jobs](const CustomDirPair& pair, const custom_directory_jobs::ProgressHandler&) {
                             return custom_directory_jobs::relinkPair(pair, jobs);
                         },
                         true);
}

void CustomDirsModel::restoreSelected() {
    std::vector<CustomDirPair> asked = restorablePairs();
    const auto volumes = volumeRestorablePairs();
    asked.insert(asked.end(), volumes.begin(), volumes.end());
    if (asked.empty()) return;
    // Only the ids are kept for the time the question is open. restorePairs matches them against
    // fresh lists, so the pairs gathered here serve just for the text of the sheet.
    std::set<std::string> ids;
    for (const auto& pair : asked) ids.insert(pair.config.id);
    // The callback captures this without a guard of its own. It relies on askRestore, which calls
    // it after locking the Alive object.
    askRestore(asked, [this, ids] { restorePairs(ids); });
}

void CustomDirsModel::askRestoreVolumeEntry(const CustomDirEntry& entry) {
    if (auto job = busyJob(entry.config)) return openJobDetail(*job);
    const auto found = std::find_if(pairs_.begin(), pairs_.end(),
                                    [&](const CustomDirPair& pair) { return pair.config.id == entry.config.id; });
    // The row may come from an older listing. If its pair is no longer in the list, no question is
    // asked.
    if (found == pairs_.end()) return;
    askRestore({*found}, [this, entry] { restoreVolumeEntry(entry, std::nullopt); });
}

// Puts up the question and returns; nothing is restored here. The given callback runs later, from
// the button that continues, while cancelling just clears the request.
void CustomDirsModel::askRestore(const std::vector<CustomDirPair>& pairs, std::function<void()> restore) {
    WarningSheetRequest r;
    r.title = localized(pairs.size() == 1 ? "还原目录" : "还原文件夹");
    r.icon = "questionmark.circle.fill";
    r.tint = "blue";
    r.intro = localized("以下文件夹将从外部存储还原到本机原来的位置。复制并核对无误后才会切换，外部存储上的旧副本随后清理。");
    for (const auto& pair : pairs)
        r.bullets.push_back({uuid_text::random(), "folder",
                             isolatedValue(path_components::abbreviatingHome(standardized(pair.config.localPath), services_.homeDirectory))});
    r.cancelTitle = localized("取消");
    r.onCancel = [this] {
        restoreConfirmRequest.reset();
        changed();
    };
    std::weak_ptr<Alive> alive = alive_;
    // After the sheet has finished handling its button.
    r.actions = {{localized("继续"), WarningActionStyle::preferred, true, false, false, [this, alive, restore] {
                      services_.post([alive, restore] {
                          auto a = alive.lock();
                          if (!a) return;
                          // The question is cleared and the screen told before restore() runs,
                          // because the restore may itself change what the screen presents, such
                          // as an error or the writer panel.
                          a->model->restoreConfirmRequest.reset();
                          a->model->changed();
                          restore();
                      });
                  }}};
    restoreConfirmRequest = std::move(r);
    changed();
}

void CustomDirsModel::restorePairs(const std::set<std::string>& configIDs) {
    // What became busy or changed while the question was open is left alone.
    std::vector<CustomDirPair> restorable, volumes;
    // Takes the overlap of what was asked and what can be restored now. If the question named a, b
    // and c, and the list now holds a, c and d, then a and c are taken: b has dropped out, and d
    // was not part of the question.
    for (const auto& pair : restorablePairs())
        if (configIDs.count(pair.config.id)) restorable.push_back(pair);
    for (const auto& pair : volumeRestorablePairs())
        if (configIDs.count(pair.config.id)) volumes.push_back(pair);
    // These pairs form one request with a shared writer check, so refusing one folder holds back
    // all of them. The volume pairs below are separate, and a refusal there affects just that
    // volume.
    if (!restorable.empty()) {
        const auto jobs = services_.jobs;
        submitDirectoryTasks(DisplayText::translated("还原目录"), restorable, std::nullopt, {}, {},
                             [jobs](const CustomDirPair& pair, const custom_directory_jobs::ProgressHandler& progress) {
                                 return custom_directory_jobs::restoreLinkedPair(pair, progress, jobs);
                             },
                             true, custom_directory_jobs::restoredOutcome);
    }
    // Each volume pair is a request of its own, with its own writer check.
    for (const auto& pair : volumes) restoreVolumeEntry(pair.local, std::nullopt);
}

// --- Row operations ------------------------------------------------------------------------------

void CustomDirsModel::deleteLocalLink(const CustomDirEntry& entry) {
    if (auto job = busyJob(entry.config)) return openJobDetail(*job);
    if (entry.kind != CustomDirEntryKind::local || !services_.operationState) return;
    // Nothing while another operation keeps the program busy or it waits to quit.
    const auto operation = services_.operationState->beginOperation();
    // Early returns are possible up to here. Once an id has been handed out it must be given back
    // through finish(), which is why failures from now on are caught and carried to the posted
    // callback at the end of the task.
    if (!operation) return;
    invalidateRefresh();
    AppLogger::shared().logContext("用户请求断开目录迁移链接",
                                   {{"name", path_components::lastComponent(entry.url)},
                                    {"local_path", entry.url},
                                    {"external_path", entry.config.externalDestinationPath()},
                                    {"status", entry.status}},
                                   LogLevel::info);
    const std::string id = *operation;
    const auto services = services_;
    std::weak_ptr<Alive> alive = alive_;
    const CustomDirEntry shown = entry;
    auto task = services_.operationState->startTask(id, [id, services, alive, shown] {
        std::unique_ptr<OperationLock> lock = services.makeOperationLock();
        std::optional<std::string> failure;
        // Separates the two ways of failing. If the wait for the lock fails, this stays false and
        // nothing is released. If deleteLink fails, it is already true and the lock is given back.
        bool acquired = false;
        try {
            // The lock is waited for, not taken from another operation; a
            // time-out says that one is running, in the lock's own words.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(static_cast<int64_t>(services.lockWaitSeconds * 1000));
            // The first attempt comes before the deadline is looked at, so a wait of 0 seconds
            // still tries once. With 1.5 seconds the deadline lies 1500 ms ahead and a new attempt
            // follows roughly every 0.1 seconds.
            while (!(acquired = lock->tryAcquire())) {
                // The wait ends early when the lock reports an admission failure or the task is
                // cancelled. In those cases, as at the deadline, the lock supplies the error that
                // the user sees.
                if (lock->lastAdmissionFailure() || TaskContext::isTaskCancelled() ||
                    std::chrono::steady_clock::now() >= deadline)
                    throw lock->diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
                try {
                    TaskContext::sleep(0.1);
                } catch (const Error&) {
                    // Interrupted: the next attempt follows at once, then the cancellation ends the wait.
                }
            }
            auto mover = services.jobs.makeMover ? services.jobs.makeMover() : std::make_unique<DataDirMover>();
            // Reached only with the lock held, since the loop above leaves either by acquiring it
            // or by throwing.
            mover->deleteLink(shown.url);
        } catch (const Error& error) {
            failure = localizedDescription(error);
        } catch (const std::exception& error) {
            failure = std::string(error.what());
        }
        // The lock moves into this callback and stays held until the model has been updated, not
        // just until the link is gone.
        services.post([id, services, alive, shown, failure, acquired, lock = std::shared_ptr<OperationLock>(std::move(lock))] {
            if (auto a = alive.lock()) {
                CustomDirsModel& self = *a->model;
                // On failure the row stays selected, so the user can try again without picking it
                // anew.
                if (!failure) self.selectedLocalIDs_.erase(shown.id());
                if (failure) {
                    self.errorMessage = *failure;
                    self.showError = true;
                }
                self.refresh(false);
                self.linkRemoval_.reset();
                self.changed();
            }
            // This part lies outside the check for the model on purpose: closing the screen must
            // not leave the lock held or the operation open. The lock is released before finish(),
            // so it is free again by the time the operation is reported as ended.
            if (acquired) lock->release();
            services.operationState->finish(id, true);
        });
    });
    // Keeps the task while the removal runs; the posted callback resets it at the end.
    linkRemoval_ = task;
    changed();
}

// Asks first if the data lies on a missing drive or volume, and otherwise forgets the record at
// once. A config without a matching pair in the list is also removed without a question.
void CustomDirsModel::removeConfig(const CustomDirConfig& config) {
    if (auto job = busyJob(config)) return openJobDetail(*job);
    if (services_.operationState && services_.operationState->isBusy()) return;
    if (!services_.configStore) return;
    // The pair is where its data is found again: while that data lies on a
    // drive that is not connected, the record is dropped only when the user
    // says so, and is kept by default.
    for (const auto& pair : pairs_) {
        // Ids are compared without regard to ASCII case, so "ab12" and "AB12" count as the same
        // record.
        if (ascii_case::uppercased(pair.config.id) != ascii_case::uppercased(config.id)) continue;
        if (pair.local.status != CustomDirStatus::driveMissing && pair.local.status != CustomDirStatus::volumeMissing)
            break;
        WarningSheetRequest r;
        r.title = localized("移除记录");
        r.icon = "exclamationmark.triangle.fill";
        r.tint = "orange";
        r.intro = localizedFormat(
            textKey("「%@」的数据可能仍在外部存储「%@」上，它现在没有连接。连接后还原这些数据需要这条记录。"),
            {path_components::lastComponent(standardized(config.localPath)),
             MountMigrationGuidance::driveName(config.externalDestinationPath())});
        r.cancelTitle = localized("保留记录");
        r.onCancel = [this] {
            removeConfirmRequest.reset();
            changed();
        };
        std::weak_ptr<Alive> alive = alive_;
        // After the sheet has finished handling its button.
        r.actions = {{localized("仍然移除"), WarningActionStyle::destructive, false, false, false, [this, alive, config] {
                          services_.post([alive, config] {
                              auto a = alive.lock();
                              if (!a) return;
                              a->model->removeConfirmRequest.reset();
                              a->model->forgetConfig(config);
                          });
                      }}};
        removeConfirmRequest = std::move(r);
        changed();
        return;
    }
    forgetConfig(config);
}

// Repeats the guards of removeConfig because it may be called from the sheet's button, long after
// they were first passed. A job may have started in the meantime.
void CustomDirsModel::forgetConfig(const CustomDirConfig& config) {
    if (auto job = busyJob(config)) return openJobDetail(*job);
    if (services_.operationState && services_.operationState->isBusy()) return;
    if (!services_.configStore) return;
    // The store comes first. If it refuses, the function returns with the list and the selection
    // untouched, so the screen goes on showing a record that still exists.
    try {
        services_.configStore->remove(config.id);
    } catch (const Error& error) {
        return fail(localizedDescription(error));
    }
    pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(),
                                [&](const CustomDirPair& p) {
                                    return ascii_case::uppercased(p.config.id) == ascii_case::uppercased(config.id);
                                }),
                 pairs_.end());
    // A selection may hold the id in either spelling. For the config id "ab12" this clears
    // "AB12-local" here and "ab12-local" further down, and likewise for the external side.
    selectedLocalIDs_.erase(ascii_case::uppercased(config.id) + "-local");
    selectedExternalIDs_.erase(ascii_case::uppercased(config.id) + "-external");
    selectedLocalIDs_.erase(config.id + "-local");
    selectedExternalIDs_.erase(config.id + "-external");
    refresh(false);
    changed();
}

// A request without a token is a fresh one and passes. With a token, the task center has to exist
// and still accept it.
bool CustomDirsModel::canRetry(const std::optional<MigrationJob::RetryToken>& token) const {
    return !token || (services_.taskCenter && services_.taskCenter->canRetry(*token));
}

// The common gate of mounting, unmounting and restoring a volume. It gives nothing for a token
// that can no longer be retried, a row of the external side, a missing mount record or a pair that
// has left the list. The missing record is the one case reported to the user; the others end
// quietly.
std::optional<std::pair<CustomDirPair, ContainerMountRecord>> CustomDirsModel::volumeOperationStart(
    const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying, bool checksRetry) {
    if (checksRetry && !canRetry(retrying)) return std::nullopt;
    if (entry.kind != CustomDirEntryKind::local) return std::nullopt;
    ContainerMountStore& store = services_.mountStore ? *services_.mountStore : ContainerMountStore::shared();
    const auto record = store.record(entry.url);
    if (!record) {
        fail(localized("找不到该目录的挂载记录"));
        return std::nullopt;
    }
    // The pair is taken from the current list rather than built from the row, so the job works
    // with what the model knows now.
    for (const auto& pair : pairs_)
        if (ascii_case::uppercased(pair.config.id) == ascii_case::uppercased(entry.config.id))
            return std::make_pair(pair, *record);
    return std::nullopt;
}

// Builds the handler that a failed mount or restore calls later. The entry is held by value for
// that reason, and mount decides which of the two operations is repeated after the unlock.
MigrationJob::RecoveryHandler CustomDirsModel::unlockOrAlert(CustomDirEntry entry, bool mount) {
    std::weak_ptr<Alive> alive = alive_;
    auto post = services_.post;
    // The task center runs the recovery on the interface thread when the user asks for it.
    return [alive, post, entry, mount](const Error& error, const MigrationJob::RetryToken& token) {
        // Everything needed from the error is copied into plain values before posting, because the
        // posted callback must not rely on a reference that belongs to the handler's caller.
        const bool locked = isEncryptionFailure(error, APFSVolumeEncryptionFailure::Case::waitingForUnlock);
        std::string volume;
        if (auto* encryption = dynamic_cast<const APFSVolumeEncryptionFailure*>(&error)) volume = encryption->volume();
        const std::string message = localizedDescription(error);
        post([alive, entry, mount, token, locked, volume, message] {
            auto a = alive.lock();
            if (!a) return;
            CustomDirsModel& self = *a->model;
            // Checked again at this point because the job could have been retried or removed
            // between the handler's call and the posted callback.
            if (!self.canRetry(token)) return;
            // Unlocking helps in one case, a volume waiting for its password. Other failures are
            // shown as a message.
            if (!locked) return self.fail(message);
            std::weak_ptr<Alive> weak = a;
            self.unlockRequest = UnlockRequest{uuid_text::random(), entry.url, volume, token, [weak, entry, mount, token] {
                                                   auto b = weak.lock();
                                                   if (!b) return;
                                                   mount ? b->model->mountEntry(entry, token)
                                                         : b->model->restoreVolumeEntry(entry, token);
                                               }};
            self.changed();
        });
    };
}

// Checks the entry again although mountEntry has just done so, because it is also called from the
// unlock sheet, where the list or the record may have changed while the password was typed.
void CustomDirsModel::submitMount(const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying) {
    auto start = volumeOperationStart(entry, retrying, true);
    if (!start) return;
    const auto jobs = services_.jobs;
    const ContainerMountRecord record = start->second;
    submitDirectoryTasks(DisplayText::translated("挂载卷"), {start->first}, retrying, unlockOrAlert(entry, true), {},
                         [jobs, record](const CustomDirPair&, const custom_directory_jobs::ProgressHandler&) {
                             return custom_directory_jobs::mountPairVolume(record, jobs);
                         });
}

void CustomDirsModel::mountEntry(const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying) {
    auto start = volumeOperationStart(entry, retrying, true);
    if (!start) return;
    // The token matters here: a retry comes with the entry as captured before the unlock, whose
    // status may still say awaitingUnlock. Without this condition the password would be asked for
    // a second time.
    if (!retrying && entry.status == CustomDirStatus::awaitingUnlock) {
        // The password first; after the unlock the mount runs without asking again.
        std::weak_ptr<Alive> alive = alive_;
        // There is no failed job behind this request, so it carries no token, and performUnlock
        // then leaves out its retry check.
        unlockRequest = UnlockRequest{uuid_text::random(), entry.url, start->second.volumeUUID, std::nullopt,
                                      [alive, entry] {
                                          if (auto a = alive.lock()) a->model->submitMount(entry, std::nullopt);
                                      }};
        changed();
        return;
    }
    submitMount(entry, retrying);
}

// Takes no token and installs no recovery handler, so a failed unmount does not lead to the unlock
// sheet.
void CustomDirsModel::unmountEntry(const CustomDirEntry& entry) {
    auto start = volumeOperationStart(entry, std::nullopt, false);
    if (!start) return;
    const auto jobs = services_.jobs;
    const ContainerMountRecord record = start->second;
    submitDirectoryTasks(DisplayText::translated("卸载卷"), {start->first}, std::nullopt, {}, {},
                         [jobs, record](const CustomDirPair&, const custom_directory_jobs::ProgressHandler&) {
                             return custom_directory_jobs::unmountPairVolume(record, jobs);
                         });
}

void CustomDirsModel::restoreVolumeEntry(const CustomDirEntry& entry,
                                         const std::optional<MigrationJob::RetryToken>& retrying) {
    auto start = volumeOperationStart(entry, retrying, true);
    if (!start) return;
    const auto jobs = services_.jobs;
    const ContainerMountRecord record = start->second;
    // The size comes from the listing and is fixed at submission, so the job need not reach back
    // into the model for it.
    const int64_t estimate = start->first.local.sizeBytes;
    submitDirectoryTasks(DisplayText::translated("还原目录"), {start->first}, retrying, unlockOrAlert(entry, false), {},
                         [jobs, record, estimate](const CustomDirPair&,
                                                  const custom_directory_jobs::ProgressHandler& progress) {
                             return custom_directory_jobs::restorePairVolume(record, estimate, progress, jobs);
                         },
                         false, custom_directory_jobs::restoredOutcome);
}

// --- The unlock sheet --------------------------------------------------------------------------------

CustomDirsModel::UnlockOutcome CustomDirsModel::performUnlock(const Services& services, const UnlockRequest& request,
                                                              const APFSVolumeEncryption::Credentials& credentials) {
    // Works on its arguments alone and touches no member, which lets unlock() run it apart from
    // the model.
    custom_directory_jobs::Unlocking unlocking;
    unlocking.inspectJournal = services.inspectJournal;
    unlocking.volumeIsLocked = services.volumeIsLocked;
    unlocking.unlockVolume = services.unlockVolume;
    unlocking.verifyPassphrase = services.verifyPassphrase;
    unlocking.saveCredentials = services.saveCredentials;
    // Lets the unlocking ask whether the failed job can still be retried. Without a token there is
    // no such job and the callback stays unset.
    if (request.retryToken)
        unlocking.stillRetryable = [center = services.taskCenter, token = *request.retryToken] {
            return center && center->canRetry(token);
        };
    return custom_directory_jobs::unlockRecordedVolume(unlocking, request.volumeUUID, credentials);
}

// A failure keeps the request for another attempt. A lost retry closes it without repeating
// anything, and success closes it and then repeats the operation.
void CustomDirsModel::unlockFinished(const UnlockRequest& request, const UnlockOutcome& outcome) {
    if (outcome.failure) return;  // the sheet shows it and stays
    // The ids are compared because another request may have taken the place of this one while the
    // unlock ran, and that one must stay open.
    if (unlockRequest && unlockRequest->id == request.id) unlockRequest.reset();
    changed();
    if (outcome.retryLost) return;
    // After the sheet has gone.
    services_.post([retry = request.retry] {
        if (retry) retry();
    });
}

void CustomDirsModel::unlock(const APFSVolumeEncryption::Credentials& credentials,
                             std::function<void(std::optional<std::string>)> done) {
    // With no open request there is nothing to unlock, and done is still called, with no failure,
    // so the caller is not left waiting.
    if (!unlockRequest) return done(std::nullopt);
    // Copied because the member may be reset or replaced before the unlock ends.
    const UnlockRequest request = *unlockRequest;
    const auto services = services_;
    std::weak_ptr<Alive> alive = alive_;
    auto outcome = std::make_shared<UnlockOutcome>();
    services_.run([services, request, credentials, outcome] { *outcome = performUnlock(services, request, credentials); },
                  [alive, request, outcome, done] {
                      // The model is brought up to date before done is called. If the model has
                      // gone, done still reports the result.
                      if (auto a = alive.lock()) a->model->unlockFinished(request, *outcome);
                      done(outcome->failure);
                  });
}

}  // namespace moorwick
