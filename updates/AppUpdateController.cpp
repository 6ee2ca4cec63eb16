/*
 * Carries an update through two stages, both begun on the interface thread. download() resolves
 * and prepares a package on a detached thread and posts the outcome back, where it becomes
 * prepared_, an error message or a workspace to delete. install() claims a busy token, starts the
 * helper script and asks for a quit; installToken_ marks the installation as under way until
 * stopInstallation() gives the token back. Removals form a chain through cleanupTask_, which the
 * quit request waits for. Steps posted back check alive_ before touching the controller, and those
 * that may be stale also compare a task, helper or cancellation handle.
 */
#include "updates/AppUpdateController.hpp"

#include "core/agents/LaunchAgentTools.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "updates/UpdateLogging.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <mutex>

namespace moorwick {

namespace {

// A piece of background work others may wait for.
struct Completion {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    void finish() {
        {
            std::lock_guard guard(lock);
            // Set under the lock so that a waiter cannot miss the wake-up between testing the flag
            // and going to sleep. The flag is not cleared again, so a wait that begins after the
            // end returns at once.
            done = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done; });
    }
};

}  // namespace

namespace {
// Filled at start-up by the program: the agent synchronization, which lives
// above this layer.
std::mutex resumptionLock;
std::function<void()> resumption;
}  // namespace

struct AppUpdateController::Cleanup : Completion {};

// Besides being waited for, the object's address identifies one download: posted steps compare it
// with task_ to see whether they still belong to the current one.
struct AppUpdateController::DownloadTask : Completion {
    std::shared_ptr<TaskCancellation> cancellation = TaskCancellation::make();
};

AppUpdateController::Dependencies AppUpdateController::Dependencies::standard() {
    Dependencies d;
    d.makeOperationLock = [] { return std::make_unique<OperationLock>(); };
    d.launchInstaller = AppUpdateInstaller::launch;
    // The guardian would take the bundle being replaced for an update of its
    // own: it is out of launchd while the installer is written and started.
    d.suspendUpdateAgent = [] { return LaunchAgentTools::suspendAgent(UpdateRecoveryAgentInstaller::label); };
    d.resumeUpdateAgent = [] {
        std::function<void()> resume;
        {
            std::lock_guard guard(resumptionLock);
            // Copied out under the lock and run after it is released, so the callback may itself
            // call setUpdateAgentResumption without deadlocking.
            resume = resumption;
        }
        if (resume) resume();
    };
    d.requestTermination = [](std::function<void(std::exception_ptr)> done) {
        AppLogger::shared().log("更新退出开始关闭弹窗", LogLevel::info);
        NotificationCenter::defaultCenter().post(willInstallUpdateNotification);
        AppLogger::shared().log("更新退出弹窗关闭已完成", LogLevel::info);
        AppLogger::shared().log("更新请求 AppKit 退出", LogLevel::info);
        if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); });
        // Reports that the quit was asked for, not that it happened. A quit that does not follow
        // shows up later, when the helper gives up waiting for this process and exits.
        done(nullptr);
    };
    d.resolvePackage = [](const AppUpdateInfo& update, UpdateChannel channel) {
        if (channel == UpdateChannel::official) return UpdateChecker::shared().domesticUpdate(update);
        // A GitHub update that already carries its asset needs no second lookup; one without it,
        // or from another source, is looked up again.
        if (update.source == AppUpdateInfo::Source::github && update.githubAsset) return update;
        return UpdateChecker::shared().githubUpdate(update);
    };
    d.prepare = [](const AppUpdateInfo& update, const std::string& destination,
                   const std::function<void(double)>& progress) {
        ProcessCommandRunner runner;
        return GitHubUpdatePackage(runner, UpdateSession::shared()).prepare(update, destination, progress);
    };
    d.destination = currentBundlePath;
    d.postToMain = [](std::function<void()> step) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
    };
    return d;
}

void AppUpdateController::setUpdateAgentResumption(std::function<void()> resume) {
    std::lock_guard guard(resumptionLock);
    resumption = std::move(resume);
}

AppUpdateController::AppUpdateController(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.operations) deps_.operations = &AppOperationState::shared();
}

// Detached threads may outlive the controller. They hold their own reference to this flag, and
// their posted steps read it before using `this`.
AppUpdateController::~AppUpdateController() { *alive_ = false; }

AppUpdateController& AppUpdateController::shared() {
    static AppUpdateController controller(Dependencies::standard());
    return controller;
}

uint64_t AppUpdateController::addObserver(std::function<void()> observer) {
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void AppUpdateController::removeObserver(uint64_t token) { observers_.erase(token); }

void AppUpdateController::changed() {
    // Iterates over a copy, so an observer may add or remove observers while being called. One
    // removed during a round is still called in that round.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

bool AppUpdateController::installationBlocked() const {
    // Without an installation any running operation blocks; during one, its own token does not
    // count. With only the installer's operation running this returns false, and a second
    // operation makes it true.
    if (!installToken_) return deps_.operations->isBusy();
    return !deps_.operations->isOnlyOperation(*installToken_);
}

void AppUpdateController::download(const AppUpdateInfo& update, UpdateChannel channel) {
    if (isPreparing_ || installToken_) return;
    discardPrepared();
    version_ = update.version;
    errorMessage_.reset();
    isPreparing_ = true;
    progress_ = 0;
    // Read before the thread starts. An unknown bundle path becomes an empty string, which the
    // worker turns into a location error, so it is reported like other failures.
    const std::string destination = deps_.destination ? deps_.destination().value_or("") : "";
    auto task = std::make_shared<DownloadTask>();
    task_ = task;
    changed();

    auto alive = alive_;
    auto deps = deps_;
    std::thread([this, alive, deps, task, update, channel, destination] {
        TaskContext context;
        context.cancellation = task->cancellation;
        // Makes this download's cancellation the one that TaskContext::checkCancellation sees on
        // this thread.
        TaskContextScope scope(context);
        std::optional<PreparedAppUpdate> result;
        std::exception_ptr failure;
        try {
            if (destination.empty()) throw AppUpdateError(AppUpdateError::Case::location);
            const AppUpdateInfo resolved = deps.resolvePackage(update, channel);
            // A cancel that arrived during the lookup stops here, before the preparation begins.
            TaskContext::checkCancellation();
            result = deps.prepare(resolved, destination, [deps, alive, task, this](double value) {
                deps.postToMain([this, alive, task, value] {
                    if (!*alive || task_ != task) return;
                    progress_ = value;
                    changed();
                });
            });
        } catch (...) {
            failure = std::current_exception();
        }
        const bool cancelled = task->cancellation->isCancelled();
        deps.postToMain([this, alive, task, result, failure, cancelled] {
            if (*alive) {
                // Cancelling can lose the race with a finishing preparation. If prepare returns a
                // workspace after cancel() has cleared task_, nobody would own it, so it is
                // removed instead of published.
                if (result && (cancelled || task_ != task)) {
                    queueCleanup(result, nullptr);
                } else if (result) {
                    prepared_ = result;
                } else if (!cancelled && failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                        if (!CancellationError::matches(e)) {
                            AppLogger::shared().logContext("应用更新失败", updateErrorDetails(e), LogLevel::error);
                            errorMessage_ = AppUpdateError::message(e);
                        }
                    }
                }
                // After a cancel, a newer download may already own task_ and isPreparing_; the old
                // one must leave both alone.
                if (task_ == task) {
                    isPreparing_ = false;
                    task_.reset();
                }
                changed();
            }
            // Outside the alive check, so that a thread waiting for this download is released even
            // when the controller is gone.
            task->finish();
        });
    }).detach();
}

void AppUpdateController::discardPrepared() {
    auto old = std::move(prepared_);
    // Moving from an optional leaves it engaged with a moved-from value, so it must be emptied
    // explicitly.
    prepared_.reset();
    if (old) queueCleanup(old, nullptr);
}

// Each clean-up waits for its predecessor: with A, B and C queued, C waits for B, which has waited
// for A. Waiting for the newest therefore covers them all. A process without an update queues just
// the wait for its exit.
void AppUpdateController::queueCleanup(const std::optional<PreparedAppUpdate>& update,
                                       std::shared_ptr<InstallerProcess> process) {
    auto previous = cleanupTask_;
    auto cleanup = std::make_shared<Cleanup>();
    cleanupTask_ = cleanup;
    std::thread([previous, cleanup, update, process] {
        if (previous) previous->wait();
        if (process && process->isRunning()) process->waitUntilExit();
        if (update) work_folder::remove(update->workspace);
        cleanup->finish();
    }).detach();
}

void AppUpdateController::waitForCleanups() {
    if (auto cleanup = cleanupTask_) cleanup->wait();
}

// Stopping comes first because it queues the wait for the helper's exit. A prepared workspace
// discarded below is chained behind that, so it is not deleted while the script still runs in it.
void AppUpdateController::cancel() {
    stopInstallation();
    if (isPreparing_) {
        if (task_) task_->cancellation->cancel();
        isPreparing_ = false;
        task_.reset();
    } else {
        discardPrepared();
        errorMessage_.reset();
        version_.reset();
    }
    changed();
}

// Claims are taken in the order token, lock, agent suspension, and each early exit gives back what
// it had taken. installToken_ is set once the helper has started, so a failed start leaves no
// installation to stop.
void AppUpdateController::install(const PreparedAppUpdate& update) {
    if (isPreparing_ || installToken_) return;
    // Checked and claimed in one step: no other operation and no quit waiting.
    const auto token = deps_.operations->beginOperation();
    if (!token) {
        errorMessage_ = localized("还有任务尚未结束");
        changed();
        return;
    }
    auto lock = deps_.makeOperationLock();
    if (!lock->tryAcquire()) {
        deps_.operations->finish(*token, true);
        errorMessage_ = lock->lastAdmissionFailure().value_or(localized("其他程序正在处理磁盘，请稍后重试。"));
        changed();
        return;
    }
    std::shared_ptr<InstallerProcess> process;
    try {
        // Remembered as a member because the agent stays suspended past this method; whichever
        // path ends the installation resumes it, and only if it was really taken out.
        updateAgentSuspended_ = deps_.suspendUpdateAgent();
        process = deps_.launchInstaller(update);
    } catch (const std::exception& e) {
        installToken_.reset();
        deps_.operations->finish(*token, true);
        errorMessage_ = updateErrorDescription(e);
        if (updateAgentSuspended_) {
            updateAgentSuspended_ = false;
            deps_.resumeUpdateAgent();
        }
        lock->release();
        changed();
        return;
    }
    installationHelper_ = process;
    installToken_ = *token;
    errorMessage_.reset();
    AppLogger::shared().logContext("更新安装 helper 已启动", {{"version", update.version}}, LogLevel::info);
    startRestart();
    auto alive = alive_;
    auto post = deps_.postToMain;
    // A helper that has already ended still reports: the script's process object then calls the
    // new handler at once from another thread. The call is posted, so state is changed on the
    // interface thread.
    process->setTerminationHandler([this, alive, post, process](int status) {
        post([this, alive, process, status] {
            if (*alive) installationHelperExited(process, status);
        });
    });
    lock->release();
    changed();
}

void AppUpdateController::startRestart() {
    auto restart = TaskCancellation::make();
    restartTask_ = restart;
    auto alive = alive_;
    auto deps = deps_;
    auto cleanup = cleanupTask_;
    AppLogger::shared().log("更新安装等待历史清理", LogLevel::info);
    std::thread([this, alive, deps, cleanup, restart] {
        // Removals run on detached threads that would die with the process, so the quit is not
        // requested until those queued so far are done.
        if (cleanup) cleanup->wait();
        deps.postToMain([this, alive, restart] {
            if (!*alive || restart->isCancelled()) return;
            AppLogger::shared().log("更新安装历史清理已完成", LogLevel::info);
            // Taken from deps_ at this moment rather than from the thread's copy, so a request set
            // meanwhile by setRequestTermination is the one used.
            deps_.requestTermination([this, alive, restart](std::exception_ptr failure) {
                if (!*alive || restart->isCancelled()) return;
                if (!failure) {
                    AppLogger::shared().log("更新退出请求已返回，等待进程退出", LogLevel::info);
                    // The installation stays claimed here: the script is polling for this process
                    // to disappear. Should the program stay open, the script's exit leads to
                    // installationHelperExited.
                    return;
                }
                stopInstallation();
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    errorMessage_ = AppUpdateError::message(e);
                }
                changed();
            });
        });
    }).detach();
}

void AppUpdateController::installationHelperExited(const std::shared_ptr<InstallerProcess>& process, int status) {
    // An exit already posted when the installation was stopped arrives late; by then the helper is
    // cleared or replaced, and the report is ignored.
    if (process != installationHelper_ || !installToken_) return;
    AppLogger::shared().logContext("更新安装 helper 在应用退出前结束", {{"status", std::to_string(status)}}, LogLevel::info);
    stopInstallation();
    errorMessage_ = updateErrorDescription(AppUpdateError(AppUpdateError::Case::quitBlocked));
    changed();
}

// Safe to repeat, since without a token it does no more than cancel a pending restart. It sets no
// error itself; callers that have a reason to show set it afterwards and notify again.
void AppUpdateController::stopInstallation() {
    if (restartTask_) restartTask_->cancel();
    restartTask_.reset();
    if (!installToken_) return;
    const std::string token = *installToken_;
    auto process = std::move(installationHelper_);
    installationHelper_.reset();
    if (process) {
        // Cleared before terminating, so that a stop made here is not reported as a helper that
        // ended by itself.
        process->setTerminationHandler(nullptr);
        if (process->isRunning()) process->terminate();
    }
    // terminate() merely requests the stop. Queuing the process makes later removals wait until it
    // has really exited.
    queueCleanup(std::nullopt, process);
    installToken_.reset();
    deps_.operations->finish(token, true);
    if (updateAgentSuspended_) {
        updateAgentSuspended_ = false;
        deps_.resumeUpdateAgent();
    }
    changed();
}

void AppUpdateController::stopInstallationForBlockedQuit() {
    // Without an installation a blocked quit has nothing to explain here, so no error appears.
    if (!installToken_) return;
    stopInstallation();
    errorMessage_ = updateErrorDescription(AppUpdateError(AppUpdateError::Case::quitBlocked));
    changed();
}

void AppUpdateController::setRequestTermination(
    std::function<void(std::function<void(std::exception_ptr)> done)> request) {
    deps_.requestTermination = std::move(request);
}

// Cancels a download and drops a prepared update, but does not stop an installation. cleanupTask_
// is kept after its work ends, so once anything was queued the answer is true, and a finished
// clean-up just lets the reply through quickly.
bool AppUpdateController::finishBeforeTerminating(std::function<void()> reply) {
    auto task = task_;
    if (task) {
        task->cancellation->cancel();
        isPreparing_ = false;
        task_.reset();
        discardPrepared();
    } else {
        discardPrepared();
        if (!cleanupTask_) return false;
    }
    changed();
    auto alive = alive_;
    auto post = deps_.postToMain;
    post([this, alive, task, post, reply] {
        if (!*alive) return;
        auto cleanup = cleanupTask_;
        // The wait needs its own thread: a download signals its end from a step on the interface
        // thread, which could not run if that thread were blocked here.
        std::thread([task, cleanup, post, reply] {
            if (task) task->wait();
            if (cleanup) cleanup->wait();
            post(reply);
        }).detach();
    });
    return true;
}

}  // namespace moorwick
