#pragma once
// Finishing what earlier runs left unfinished. One pass works through three
// stages in a fixed order: interrupted data-folder and data-volume
// operations, interrupted application transfers, and the upkeep of
// code-signature backups. A pass never shows anything; it returns warnings
// (complete sentences, or a name, a colon, a space and a reason) and writes
// one log entry when there are any. One pass runs at a time per process;
// later triggers join it.
//
// The stages are the services of other subsystems. Each one plugs in
// through `Stages` when its service exists; a stage without a service is
// passed over.
#include "core/jobs/DataTransferProgress.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppOperationState;

// What the application-transfer stage asks of the relocation service.
class ApplicationTransferRecovery {
public:
    // One unfinished transfer as the stage handles it.
    struct PendingTransfer {
        std::string operationID;
        std::string appName;
    };
    struct Inspection {
        std::vector<PendingTransfer> transfers;
        // The texts of the records that cannot be read.
        std::vector<std::string> issueMessages;
    };
    virtual ~ApplicationTransferRecovery() = default;
    // Throws moorwick::Error when the records cannot be inspected.
    virtual Inspection pendingTransferInspection() = 0;
    // A reason why the transfer may not be retried automatically, or none.
    virtual std::optional<std::string> retryDisposition(const PendingTransfer& transfer) = 0;
    // Resumes the transfer without an administrator prompt; returns what is
    // still pending, or none. Throws moorwick::Error.
    virtual std::optional<std::string> retryTransfer(const std::string& operationID) = 0;
    virtual std::vector<std::string> retireUnrecoverableTransfers() = 0;
};

class OperationMaintenance {
public:
    using Warnings = std::vector<std::string>;
    using Body = std::function<Warnings()>;
    using Clock = std::chrono::system_clock;

    struct Stages {
        // The data stage: interactive or not, optionally one operation only.
        std::function<Warnings(bool interactive, const std::optional<std::string>& retryOperationID)> dataOperations;
        std::shared_ptr<ApplicationTransferRecovery> applicationTransfers;
        // Signature backups, waiting up to the given seconds for the signing locks.
        std::function<Warnings(double lockTimeout)> signatureBackups;
    };

    static OperationMaintenance& shared();
    // Without a body, a pass runs the installed stages; without a clock, the
    // throttle reads the system clock.
    explicit OperationMaintenance(Body perform = {}, AppOperationState* operationState = nullptr,
                                  std::function<Clock::time_point()> now = {});
    ~OperationMaintenance();
    OperationMaintenance(const OperationMaintenance&) = delete;
    OperationMaintenance& operator=(const OperationMaintenance&) = delete;

    // The services of the stages, process-wide; each subsystem adds its own.
    static void installStages(Stages stages);
    static Stages installedStages();

    // Joins the pass in progress; or, unless the last pass ended less than
    // `minimumInterval` seconds ago, starts one and waits for it. Never fails.
    Warnings run(double minimumInterval,
                 const std::function<void(const std::shared_ptr<DataTransferProgress>&)>& observeProgress = {});
    // The data stage alone, interactively, for all operations or one; does
    // not join or start a pass. Throws only the cancellation that stopped it.
    static Warnings runManagedDataOperations(const std::optional<std::string>& retryOperationID);

    bool isRunning() const;
    std::optional<Clock::time_point> lastFinishedAt() const;

    // The default body: the installed stages in order.
    static Warnings performMaintenance();

private:
    struct RunningMaintenance {
        std::shared_future<Warnings> task;
        std::shared_ptr<DataTransferProgress> progress;
    };

    Body perform_;
    AppOperationState* operationState_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::optional<RunningMaintenance> active_;
    std::optional<Clock::time_point> lastFinishedAt_;
    int passesInFlight_ = 0;
    std::condition_variable passesEnded_;
};

}  // namespace moorwick
