#include "tasks/OperationMaintenance.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/ShownFailure.hpp"
#include "tasks/AppOperationState.hpp"

#include <thread>

namespace moorwick {
namespace {

std::mutex stagesMutex;
OperationMaintenance::Stages& stages() {
    static OperationMaintenance::Stages installed;
    return installed;
}

constexpr double signatureLockTimeout = 15;

void appendWarnings(OperationMaintenance::Warnings& to, const OperationMaintenance::Warnings& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Runs one stage of a pass, adding to what the stages before it found. A
// failure inside the stage becomes its warning after whatever it had added,
// and the next stage runs all the same. Nothing cancels a pass: a
// cancellation met inside a stage only ends that stage.
void runStage(OperationMaintenance::Warnings& warnings, const char* stage,
              const std::function<void(OperationMaintenance::Warnings&)>& body) {
    try {
        body(warnings);
    } catch (const std::exception& error) {
        if (CancellationError::matches(error)) {
            AppLogger::shared().logContext("维护阶段被取消", {{"stage", stage}}, LogLevel::warn);
            return;
        }
        warnings.push_back(shown_failure::describe(error));
    }
}

void applicationTransferStage(ApplicationTransferRecovery& recovery, OperationMaintenance::Warnings& warnings) {
    ApplicationTransferRecovery::Inspection inspection;
    try {
        inspection = recovery.pendingTransferInspection();
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        // Without a readable inventory nothing is retried or retired this time.
        warnings.push_back(localizedDescription(error));
        return;
    }
    appendWarnings(warnings, inspection.issueMessages);
    for (const auto& transfer : inspection.transfers) {
        try {
            // A transfer that must wait for the user is left alone, silently.
            if (recovery.retryDisposition(transfer)) continue;
            if (auto pending = recovery.retryTransfer(transfer.operationID); pending && !pending->empty())
                warnings.push_back(*pending);
        } catch (const std::exception& error) {
            if (CancellationError::matches(error)) throw;
            // One transfer's failure is its own; the next one is still tried.
            warnings.push_back(transfer.appName + ": " + shown_failure::describe(error));
        }
    }
    appendWarnings(warnings, recovery.retireUnrecoverableTransfers());
}

}  // namespace

OperationMaintenance& OperationMaintenance::shared() {
    // Lives for the whole process; a pass in progress refers to it.
    static OperationMaintenance* instance = new OperationMaintenance();
    return *instance;
}

OperationMaintenance::OperationMaintenance(Body perform, AppOperationState* operationState,
                                           std::function<Clock::time_point()> now)
    : perform_(perform ? std::move(perform) : Body(&OperationMaintenance::performMaintenance)),
      operationState_(operationState ? operationState : &AppOperationState::shared()),
      now_(now ? std::move(now) : std::function<Clock::time_point()>(&Clock::now)) {}

OperationMaintenance::~OperationMaintenance() {
    std::unique_lock lock(mutex_);
    passesEnded_.wait(lock, [this] { return passesInFlight_ == 0; });
}

void OperationMaintenance::installStages(Stages installed) {
    std::lock_guard lock(stagesMutex);
    stages() = std::move(installed);
}

OperationMaintenance::Stages OperationMaintenance::installedStages() {
    std::lock_guard lock(stagesMutex);
    return stages();
}

OperationMaintenance::Warnings OperationMaintenance::run(
    double minimumInterval, const std::function<void(const std::shared_ptr<DataTransferProgress>&)>& observeProgress) {
    RunningMaintenance pass;
    bool started = false;
    {
        std::unique_lock lock(mutex_);
        if (active_) {
            pass = *active_;
        } else {
            if (lastFinishedAt_) {
                const double since = std::chrono::duration<double>(now_() - *lastFinishedAt_).count();
                if (minimumInterval > since) return {};
            }
            pass.progress = std::make_shared<DataTransferProgress>();
            auto promise = std::make_shared<std::promise<Warnings>>();
            pass.task = promise->get_future().share();
            // Recorded before anything waits, so every later call joins this pass.
            active_ = pass;
            ++passesInFlight_;
            started = true;
            // A running pass keeps the program busy: a quit waits for it.
            operationState_->beginBackgroundWork();
            // The pass runs on its own thread, bound to no caller's job.
            std::thread([this, progress = pass.progress, promise] {
                TaskContextScope scope{TaskContext{}};
                Warnings warnings;
                // The stages turn their failures into warnings; a body that
                // fails all the same answers with that failure, never with
                // nothing.
                try {
                    warnings = progress->track([&](const auto&) {
                        progress->begin(DataTransferStage::recovering);
                        return perform_();
                    });
                } catch (const std::exception& error) {
                    if (!CancellationError::matches(error)) warnings = {shown_failure::describe(error)};
                }
                // No longer busy before any caller learns the pass ended, so
                // whoever waited for it sees the program idle.
                operationState_->endBackgroundWork();
                promise->set_value(std::move(warnings));
                std::lock_guard lock(mutex_);
                --passesInFlight_;
                passesEnded_.notify_all();
            }).detach();
        }
    }
    if (observeProgress) observeProgress(pass.progress);
    Warnings result = pass.task.get();
    if (started) {
        std::lock_guard lock(mutex_);
        active_.reset();
        lastFinishedAt_ = now_();
    }
    return result;
}

OperationMaintenance::Warnings OperationMaintenance::runManagedDataOperations(
    const std::optional<std::string>& retryOperationID) {
    auto data = installedStages().dataOperations;
    return data ? data(true, retryOperationID) : Warnings{};
}

bool OperationMaintenance::isRunning() const {
    std::lock_guard lock(mutex_);
    return active_.has_value();
}

std::optional<OperationMaintenance::Clock::time_point> OperationMaintenance::lastFinishedAt() const {
    std::lock_guard lock(mutex_);
    return lastFinishedAt_;
}

OperationMaintenance::Warnings OperationMaintenance::performMaintenance() {
    const Stages installed = installedStages();
    Warnings warnings;
    if (installed.dataOperations)
        runStage(warnings, "data", [&](Warnings& to) { appendWarnings(to, installed.dataOperations(false, std::nullopt)); });
    if (installed.applicationTransfers)
        runStage(warnings, "applications",
                 [&](Warnings& to) { applicationTransferStage(*installed.applicationTransfers, to); });
    if (installed.signatureBackups)
        runStage(warnings, "signatures",
                 [&](Warnings& to) { appendWarnings(to, installed.signatureBackups(signatureLockTimeout)); });
    if (!warnings.empty()) {
        std::string reason;
        for (const auto& warning : warnings) reason += (reason.empty() ? "" : "\n") + warning;
        AppLogger::shared().logContext("操作自动收尾尚未完成", {{"reason", reason}}, LogLevel::warn);
    }
    return warnings;
}

}  // namespace moorwick
