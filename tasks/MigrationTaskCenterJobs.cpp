// Running a started job, the user's controls on unfinished jobs, and
// finishing a job with its status, message, log entries and retry action.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticCode.hpp"
#include "platform/portable/TextKey.hpp"
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "volumes/AutomaticRecoveryError.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace moorwick {
namespace {

constexpr auto pollInterval = std::chrono::milliseconds(100);

std::string joinedSorted(const std::set<std::string>& paths) {
    std::string out;
    for (const auto& path : paths) {
        if (!out.empty()) out += "\n";
        out += path;
    }
    return out;
}

// Any failure as an error the job can carry and show. A failure that is not
// the program's own error is a fault of the program: the person reads that
// the task stopped and nothing was harmed; its own words (the name of a
// library's exception) go to the log with the failure, never to the window.
std::exception_ptr asError(std::exception_ptr failure) {
    auto internal = [](const std::string& cause) {
        Error error("Moorwick.MigrationTask", 1,
                    textKey("程序内部出错，此任务已停止，数据未受影响。请导出诊断信息并反馈。"));
        error.withUnderlying(Error("Moorwick.MigrationTask", 2, "%@", {cause}));
        return std::make_exception_ptr(error);
    };
    try {
        std::rethrow_exception(failure);
    } catch (const Error&) {
        return failure;
    } catch (const std::exception& e) {
        return internal(e.what());
    } catch (...) {
        return internal("unknown failure");
    }
}

}  // namespace

void MigrationTaskCenter::launchWorker(const JobPointer& job) {
    // A job that starts waits for nothing yet: until its worker finds the
    // lock held, it is being prepared, not waiting for other operations.
    job->progress->begin(DataTransferStage::preparing);
    TaskContext context;
    {
        std::lock_guard lock(job->mutex_);
        context.cancellation = job->actions_.worker;
    }
    // A fresh context: the worker inherits nothing of the thread that scheduled it.
    std::thread worker = startThread(std::move(context), [this, job] {
        runWorker(job);
        std::lock_guard lock(mutex_);
        --runningWorkers_;
        workersEnded_.notify_all();
    });
    worker.detach();
}

void MigrationTaskCenter::runWorker(const JobPointer& job) {
    MigrationJob::Operation operation;
    {
        std::lock_guard lock(job->mutex_);
        operation = job->actions_.operation;
    }
    std::optional<std::string> text;
    std::exception_ptr failure;
    {
        auto managed = MigrationExecution::bindManaged(true);
        auto control = MigrationExecution::bindControl(job->control);
        try {
            // Held while the user has paused the job; a cancel ends it here.
            MigrationExecution::checkpoint();
            text = job->progress->track([&](const auto&) { return runBody(job, operation); });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    finish(job, text, failure);
}

std::optional<std::string> MigrationTaskCenter::runBody(const JobPointer& job,
                                                        const MigrationJob::Operation& operation) {
    auto& progress = *job->progress;
    // The job says it waits for other operations only once the lock was
    // found held: a free lock is taken without the job ever showing a wait.
    progress.begin(DataTransferStage::preparing);
    std::unique_ptr<OperationLock> lock = makeOperationLock_();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(lockWaitSeconds);
    bool acquired = false;
    for (;;) {
        if (lock->tryAcquire()) {
            acquired = true;
            break;
        }
        if (lock->lastAdmissionFailure() || TaskContext::isTaskCancelled()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        progress.begin(DataTransferStage::waiting, localized("正在等待取得磁盘操作权限。"));
        std::this_thread::sleep_for(pollInterval);
    }
    if (!acquired) {
        if (TaskContext::isTaskCancelled()) throw CancellationError();
        throw lock->diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
    }
    struct Release {
        OperationLock& lock;
        ~Release() { lock.release(); }
    } release{*lock};
    // A job paused here keeps its share of the lock while it waits.
    MigrationExecution::checkpoint();
    // The task is in the history on disk before its work can change anything:
    // a program killed from here on comes back with the task to tell what
    // became of it. Written here, on the worker, so a start never waits for
    // the disk on the interface thread.
    persistHistory();
    progress.begin(DataTransferStage::preparing);
    auto dataTask = MigrationExecution::bindDataTaskID(job->id);
    return operation(progress);
}

void MigrationTaskCenter::recordFailure(const JobPointer& job, const Error& error) {
    const auto stage = job->progress->snapshot().stage;
    LogDetails task{{"task_title", job->title()},
                    {"attempt_id", job->attemptID},
                    {"task_category", rawValue(job->category)},
                    {"resource_paths", joinedSorted(job->resources.paths)}};
    const std::string code = firstDiagnosticCode(error);
    const std::string failureStage = caseName(stage);
    LogDetails details{{"operation_id", job->id},
                       {"category", "migration_task"},
                       {"diagnostic_code", code},
                       {"failure_stage", failureStage}};
    details.insert(details.end(), task.begin(), task.end());
    for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
    auto& logger = AppLogger::shared();
    logger.logContext("操作执行失败", details, LogLevel::error);

    LogDetails summary{{"failure_stage", failureStage}};
    summary.insert(summary.end(), task.begin(), task.end());
    for (auto& d : AppLogger::errorDetails(error, "cause")) summary.push_back(std::move(d));
    logger.logOperationSummary("migration_task", job->id, "failed", job->state().startedAt, code, summary);
}

void MigrationTaskCenter::finish(const JobPointer& job, const std::optional<std::string>& text,
                                 std::exception_ptr failure) {
    MigrationJob::Status status = MigrationJob::Status::completed;
    DisplayText message;
    bool rolledBackCleanly = false;
    std::optional<AppMigrationStartBlock> blockedAppStart;
    MigrationJob::RecoveryAction recoveryAction;

    MigrationJob::Operation operation;
    MigrationJob::Completion completion;
    MigrationJob::RecoveryHandler recoveryHandler;
    {
        std::lock_guard lock(job->mutex_);
        operation = job->actions_.operation;
        completion = job->actions_.completion;
        recoveryHandler = job->actions_.recoveryHandler;
    }

    if (failure) {
        failure = asError(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const Error& error) {
            if (CancellationError::matches(error)) {
                status = MigrationJob::Status::cancelled;
                message = DisplayText(CancellationError::reason(error));
                if (message.empty()) message = DisplayText::translated("任务已取消。已保留的数据和未完成的清理可在原页面查看。");
            } else {
                recordFailure(job, error);
                status = MigrationJob::Status::attention;
                message = DisplayText::describing(failure);
                if (auto* recovery = dynamic_cast<const AutomaticRecoveryError*>(&error))
                    rolledBackCleanly = recovery->isCleanRollback();
                const MigrationJob::RetryToken token = job->retryToken();
                if (auto* block = dynamic_cast<const AppMigrationStartBlockError*>(&error)) {
                    blockedAppStart = block->block();
                    // Once the user has dealt with the application, the same job runs again in place.
                    recoveryAction = [this, title = job->titleText, resources = job->resources, token, operation,
                                      completion] {
                        submit(title, MigrationCategory::apps, resources, true, token, {}, operation, completion);
                    };
                } else if (recoveryHandler) {
                    recoveryAction = [recoveryHandler, failure, token] {
                        try {
                            std::rethrow_exception(failure);
                        } catch (const Error& e) {
                            recoveryHandler(e, token);
                        }
                    };
                }
            }
        }
    } else if (text && !text->empty()) {
        status = MigrationJob::Status::attention;
        message = *text;
    } else if (job->control->state().cancelled) {
        status = MigrationJob::Status::cancelled;
        message = DisplayText::translated("取消请求已处理；已完成的迁移步骤不会撤销。");
    } else {
        message = DisplayText(job->progress->snapshot().outcome);
    }

    const double now = systemUptime();
    {
        std::lock_guard lock(job->mutex_);
        auto& s = job->state_;
        s.status = status;
        s.message = message;
        if (rolledBackCleanly) s.rolledBackCleanly = true;
        if (blockedAppStart) s.blockedAppStart = blockedAppStart;
        s.finishedAt = now;
        s.restoredPaused = false;
        auto& a = job->actions_;
        a.recoveryAction = recoveryAction;
        a.worker.reset();
        a.operation = nullptr;
        a.recoveryHandler = nullptr;
        a.completion = nullptr;
    }
    job->control->resume(now);
    if (completion) completion();
    scheduleRunnableJobs();
    publishCount();
    if (notificationService_) notificationService_->notify(job);
}

void MigrationTaskCenter::pause(const std::set<std::string>& ids) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_)
            if (ids.count(job->id) && !job->observedKey && !MigrationJob::isFinished(job->status()))
                job->control->requestPause();
    }
    announce();
    persistHistoryLater();
}

void MigrationTaskCenter::resume(const std::set<std::string>& ids) {
    const double now = systemUptime();
    {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_)
            if (ids.count(job->id) && !job->observedKey && !MigrationJob::isFinished(job->status()))
                job->control->resume(now);
    }
    scheduleRunnableJobs();
    announce();
    persistHistoryLater();
}

void MigrationTaskCenter::cancel(const std::set<std::string>& ids) {
    const double now = systemUptime();
    {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_) {
            if (!ids.count(job->id) || job->observedKey) continue;
            std::lock_guard jobLock(job->mutex_);
            auto& s = job->state_;
            if (MigrationJob::isFinished(s.status)) continue;
            job->control->cancel(now);
            if (s.status == MigrationJob::Status::queued) {
                // Never started: no completion, no message, no notification.
                s.status = MigrationJob::Status::cancelled;
                s.finishedAt = now;
                job->actions_.operation = nullptr;
                job->actions_.completion = nullptr;
                job->actions_.recoveryHandler = nullptr;
            } else if (job->actions_.worker) {
                job->actions_.worker->cancel();
            }
        }
    }
    scheduleRunnableJobs();
    publishCount();
}

}  // namespace moorwick
