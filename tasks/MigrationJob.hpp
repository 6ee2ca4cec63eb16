#pragma once
// One long-running operation of the task center: what it is and claims,
// its live progress and pause/cancel control, its state and result text,
// and what the task views show of it (state line, badge, elapsed time,
// progress fraction). A job object is shared by the center's list and every
// view; the fields that change are guarded by the job's own lock, so a view
// may read them from any thread.
#include "core/jobs/AppMigrationStartBlock.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/DisplayText.hpp"
#include "platform/portable/Error.hpp"
#include "tasks/MigrationResources.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace moorwick {

// The group of a job, by subject; its raw value is its stored form.
enum class MigrationCategory { apps, appData, tools, directories };
const char* rawValue(MigrationCategory category);
std::optional<MigrationCategory> migrationCategoryFromRawValue(const std::string& raw);

class MigrationTaskCenter;

class MigrationJob {
public:
    enum class Status { queued, running, completed, attention, cancelled, incomplete };
    // How the work of an observed job ended.
    enum class ObservedResult { recovered, rolledBack };
    // The attempt of a job that a screen passes back to retry it in place.
    struct RetryToken {
        std::string jobID;
        std::string attemptID;
        bool operator==(const RetryToken&) const = default;
    };

    using Clock = std::chrono::system_clock;
    // The job's work; a non-empty returned text is a warning that leaves the job in attention.
    using Operation = std::function<std::optional<std::string>(DataTransferProgress& progress)>;
    using Completion = std::function<void()>;
    // Receives the failure of the attempt and its token.
    using RecoveryHandler = std::function<void(const Error& failure, const RetryToken& token)>;
    using RecoveryAction = std::function<void()>;

    static const char* rawValue(Status status);
    static std::optional<Status> statusFromRawValue(const std::string& raw);
    static bool isFinished(Status status);
    // The translated title of a status.
    static std::string statusTitle(Status status);
    static const char* rawValue(ObservedResult result);
    static std::optional<ObservedResult> observedResultFromRawValue(const std::string& raw);

    // What changes over a job's life.
    struct State {
        Status status = Status::queued;
        // Kept in parts, rendered when shown: the language may change while the job runs.
        DisplayText message;
        std::optional<ObservedResult> observedResult;
        std::optional<AppMigrationStartBlock> blockedAppStart;
        std::optional<Clock::time_point> startedAt;
        std::optional<double> startedUptime;
        bool restoredPaused = false;
        bool rolledBackCleanly = false;
        // The job was queued or running when the program last ended: what
        // became of its work is for the journals to say once it is settled.
        bool cutShort = false;
        std::optional<double> restoredFraction;
        std::optional<double> restoredElapsed;
        std::optional<double> finishedAt;
    };

    MigrationJob(std::string id, DisplayText title, MigrationCategory category, MigrationResources resources,
                 std::optional<std::string> observedKey,
                 std::optional<AppMigrationStartBlock> expectedAppStart = std::nullopt);

    const std::string id;
    const std::string attemptID;
    // What the job is called, kept in parts like its message.
    const DisplayText titleText;
    const MigrationCategory category;
    const MigrationResources resources;
    const std::optional<std::string> observedKey;
    const std::shared_ptr<DataTransferProgress> progress;
    const std::shared_ptr<MigrationTaskControl> control;
    const double createdAt;

    State state() const;
    Status status() const;
    // The title and the message in the interface language of now; the
    // title is one line, whatever the names in it hold.
    std::string title() const;
    std::string message() const;
    RetryToken retryToken() const { return {id, attemptID}; }

    // Started now: status running, the wall-clock and uptime start recorded.
    void markStarted();
    // Running time in seconds without pauses, up to `uptime` (or the finish).
    double elapsed(double uptime) const;
    // An observed job whose outside handling was paused shows as cancelled.
    bool guardianPaused() const;
    // The translated state line of the task views.
    std::string stateTitle() const;
    double fraction() const;
    // Source text (untranslated) of the short status of a row that runs the job.
    std::string badgeStatus() const;
    // What the views call to retry or recover a job in attention; empty when none.
    RecoveryAction recoveryAction() const;
    bool hasOperation() const;

private:
    friend class MigrationTaskCenter;

    // The closures of a job, dropped when they are no longer needed.
    struct Actions {
        Operation operation;
        Completion completion;
        RecoveryHandler recoveryHandler;
        RecoveryAction recoveryAction;
        // The running worker's cancellation; empty while no worker runs.
        std::shared_ptr<TaskCancellation> worker;
    };

    mutable std::mutex mutex_;
    State state_;
    Actions actions_;
};

}  // namespace moorwick
