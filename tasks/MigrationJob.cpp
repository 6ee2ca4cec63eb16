/*
 * Holds a job's identity, its mutex-guarded state and the texts, fraction and running time derived
 * from them. Readers copy the state under the lock and work on the copy, then combine it with the
 * separate progress and control objects. Values restored from an earlier run take precedence over
 * live ones where both could apply.
 */
#include "platform/portable/TextKey.hpp"
#include "tasks/MigrationJob.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <algorithm>
#include <utility>

namespace moorwick {
namespace {

constexpr std::pair<MigrationCategory, const char*> categories[] = {
    {MigrationCategory::apps, "apps"},
    {MigrationCategory::appData, "appData"},
    {MigrationCategory::tools, "tools"},
    {MigrationCategory::directories, "directories"},
};

using Status = MigrationJob::Status;
struct StatusCase {
    Status status;
    const char* raw;
    const char* title;
};
// One row per status ties together its raw text and its title key; a status without a row would
// read as "queued" and have an empty title.
constexpr StatusCase statuses[] = {
    {Status::queued, "queued", textKey("等待中")},          {Status::running, "running", textKey("处理中")},
    {Status::completed, "completed", textKey("已完成")},    {Status::attention, "attention", textKey("需要处理")},
    {Status::cancelled, "cancelled", textKey("已取消")},    {Status::incomplete, "incomplete", textKey("未完成（已归档）")},
};

constexpr std::pair<MigrationJob::ObservedResult, const char*> observedResults[] = {
    {MigrationJob::ObservedResult::recovered, "recovered"},
    {MigrationJob::ObservedResult::rolledBack, "rolledBack"},
};

}  // namespace

const char* rawValue(MigrationCategory category) {
    for (const auto& [value, raw] : categories)
        if (value == category) return raw;
    // Writing falls back to a default, while reading an unknown text below gives nullopt, so the
    // caller decides what to do with it.
    return "apps";
}

std::optional<MigrationCategory> migrationCategoryFromRawValue(const std::string& raw) {
    for (const auto& [value, text] : categories)
        if (raw == text) return value;
    return std::nullopt;
}

const char* MigrationJob::rawValue(Status status) {
    for (const auto& c : statuses)
        if (c.status == status) return c.raw;
    return "queued";
}

std::optional<MigrationJob::Status> MigrationJob::statusFromRawValue(const std::string& raw) {
    for (const auto& c : statuses)
        if (raw == c.raw) return c.status;
    return std::nullopt;
}

// Attention, cancelled and incomplete count as finished too: the test is that the job no longer
// waits or runs, not that it succeeded.
bool MigrationJob::isFinished(Status status) { return status != Status::queued && status != Status::running; }

std::string MigrationJob::title() const { return oneLineText(titleText.rendered()); }

std::string MigrationJob::statusTitle(Status status) {
    for (const auto& c : statuses)
        if (c.status == status) return localized(c.title);
    return {};
}

const char* MigrationJob::rawValue(ObservedResult result) {
    for (const auto& [value, raw] : observedResults)
        if (value == result) return raw;
    return "recovered";
}

std::optional<MigrationJob::ObservedResult> MigrationJob::observedResultFromRawValue(const std::string& raw) {
    for (const auto& [value, text] : observedResults)
        if (raw == text) return value;
    return std::nullopt;
}

// The id comes from the caller, but attemptID is drawn anew at each construction, so two jobs
// built with the same id can still be told apart.
MigrationJob::MigrationJob(std::string id, DisplayText title, MigrationCategory category,
                           MigrationResources resources, std::optional<std::string> observedKey,
                           std::optional<AppMigrationStartBlock> expectedAppStart)
    : id(std::move(id)),
      attemptID(uuid_text::random()),
      titleText(std::move(title)),
      category(category),
      resources(std::move(resources)),
      observedKey(std::move(observedKey)),
      progress(std::make_shared<DataTransferProgress>()),
      control(std::make_shared<MigrationTaskControl>(std::move(expectedAppStart))),
      createdAt(systemUptime()) {}

MigrationJob::State MigrationJob::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

MigrationJob::Status MigrationJob::status() const {
    std::lock_guard lock(mutex_);
    return state_.status;
}

std::string MigrationJob::message() const {
    DisplayText message;
    {
        // The lock covers only the copy; rendering happens after it is released, so a slow lookup
        // does not hold up threads that update the state.
        std::lock_guard lock(mutex_);
        message = state_.message;
    }
    return message.rendered();
}

void MigrationJob::markStarted() {
    std::lock_guard lock(mutex_);
    state_.startedAt = Clock::now();
    // The wall clock time is kept beside the uptime because elapsed() measures on uptime, which a
    // change of the system clock does not disturb.
    state_.startedUptime = systemUptime();
    state_.status = Status::running;
}

double MigrationJob::elapsed(double uptime) const {
    State s = state();
    // A restored job's uptime readings would belong to an earlier run, so its stored duration is
    // returned as it is.
    if (s.restoredElapsed) return *s.restoredElapsed;
    if (!s.startedUptime) return 0;
    const double end = s.finishedAt.value_or(uptime);
    // Pauses are counted up to the same end as the run: started at 100, finished at 160 with 15
    // paused gives 45. The clamp below keeps the result from going negative.
    const double paused = control->pausedDuration(end);
    return std::max(end - *s.startedUptime - paused, 0.0);
}

bool MigrationJob::guardianPaused() const { return observedKey.has_value() && status() == Status::cancelled; }

std::string MigrationJob::stateTitle() const {
    State s = state();
    // The order of these tests decides the text: an observed job that was cancelled must be caught
    // here, before the general finished case would call it simply cancelled.
    if (observedKey && s.status == Status::cancelled) return localized("已暂停自动处理");
    if (s.status == Status::completed && s.observedResult)
        return localized(*s.observedResult == ObservedResult::recovered ? "已接手成功" : "已回退更新");
    // Attention is held back so that a restored paused job shows its paused text first; without
    // that flag the next test gives the usual title.
    if (isFinished(s.status) && s.status != Status::attention) return statusTitle(s.status);
    if (s.restoredPaused) return localized("已暂停（待恢复）");
    if (s.status == Status::attention) return statusTitle(s.status);
    // One reading of the control serves all the tests below. Cancelling outranks pausing, and a
    // queued job with a pause request is told apart from a running one still on its way to a
    // stopping point.
    const auto c = control->state();
    if (c.cancelled) return localized("正在取消，等待安全收尾");
    if (s.status == Status::queued && c.pauseRequested) return localized("已暂停（尚未开始）");
    if (c.paused) return localized("已暂停");
    if (c.pauseRequested) return localized("正在等待可暂停的位置");
    return statusTitle(s.status);
}

double MigrationJob::fraction() const {
    State s = state();
    if (s.status == Status::completed) return 1;
    if (s.restoredFraction) return *s.restoredFraction;
    auto snapshot = progress->snapshot();
    // At least one unit, so a job that has reported none does not divide by zero. With 4 units,
    // index 1 and half of that unit done, the result is (1 + 0.5) / 4 = 0.375.
    const int units = std::max(snapshot.unitCount, 1);
    return (snapshot.unitIndex + snapshot.unitFraction) / units;
}

std::string MigrationJob::badgeStatus() const {
    // A pause request is enough here, even before the job has actually stopped, unlike in
    // stateTitle(). The key is returned without being localized.
    if (control->state().pauseRequested) return textKey("已暂停");
    return status() == Status::queued ? textKey("等待中") : textKey("处理中");
}

MigrationJob::RecoveryAction MigrationJob::recoveryAction() const {
    std::lock_guard lock(mutex_);
    return actions_.recoveryAction;
}

bool MigrationJob::hasOperation() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(actions_.operation);
}

}  // namespace moorwick
