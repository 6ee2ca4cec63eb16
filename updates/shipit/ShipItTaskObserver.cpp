#include "updates/shipit/ShipItTaskObserver.hpp"

#include "core/fs/FolderMonitor.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "updates/shipit/ShipItRecoveryMonitor.hpp"

namespace moorwick {

namespace {

std::mutex mainQueueMutex;
ShipItTaskObserver::MainQueue mainQueue;

void onMain(std::function<void()> step) {
    ShipItTaskObserver::MainQueue queue;
    {
        std::lock_guard lock(mainQueueMutex);
        queue = mainQueue;
    }
    if (queue) queue(std::move(step));
    else step();
}

std::map<std::string, std::string> readApplied(UserDefaults& defaults) {
    std::map<std::string, std::string> applied;
    std::optional<plist::Value> value;
    try {
        value = defaults.object(ShipItTaskObserver::appliedKey);
    } catch (const Error&) {
        return applied;  // unreadable defaults: every entry counts as new
    }
    if (!value || !value->dictionaryValue()) return applied;
    for (const auto& [key, revision] : *value->dictionaryValue()) {
        if (!revision.stringValue()) return {};
        applied[key] = *revision.stringValue();
    }
    return applied;
}

}  // namespace

ShipItTaskObserver& ShipItTaskObserver::shared() {
    static auto* observer = new ShipItTaskObserver(std::nullopt, MigrationTaskCenter::shared(), UserDefaults::standard());
    return *observer;
}

void ShipItTaskObserver::setMainQueue(MainQueue queue) {
    std::lock_guard lock(mainQueueMutex);
    mainQueue = std::move(queue);
}

ShipItTaskObserver::ShipItTaskObserver(std::optional<ShipItObservedTaskStore> store, MigrationTaskCenter& taskCenter,
                                       UserDefaults& defaults, Rollback rollback)
    : store_(store ? *store : ShipItObservedTaskStore()),
      taskCenter_(taskCenter),
      defaults_(defaults),
      rollback_(rollback ? std::move(rollback)
                         : Rollback([](const ShipItUpdateRecovery::Candidate& c) {
                               ShipItRecoveryMonitor::shared().rollbackInBackground(c);
                           })),
      applied_(readApplied(defaults)) {}

ShipItTaskObserver::~ShipItTaskObserver() {
    *alive_ = false;
    std::unique_ptr<FolderMonitor> monitor;
    {
        std::lock_guard lock(mutex_);
        monitor = std::move(monitor_);
    }
    if (monitor) monitor->stopMonitoring();
}

void ShipItTaskObserver::start() {
    {
        std::lock_guard lock(mutex_);
        if (monitor_) return;
    }
    try {
        store_.prepare();
    } catch (const Error& e) {
        AppLogger::shared().logContext("监听后台更新任务失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
        return;
    }
    auto monitor = std::make_unique<FolderMonitor>(store_.directory());
    std::weak_ptr<bool> alive = alive_;
    monitor->startMonitoring([this, alive] {
        onMain([this, alive] {
            if (auto living = alive.lock(); living && *living) refresh();
        });
    });
    {
        std::lock_guard lock(mutex_);
        if (monitor_) return;
        monitor_ = std::move(monitor);
    }
    refresh();
}

void ShipItTaskObserver::refresh() {
    std::vector<ShipItObservedTaskStore::Entry> entries;
    try {
        entries = store_.entries();
    } catch (const Error& e) {
        AppLogger::shared().logContext("同步后台更新任务失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
        return;
    }
    std::map<std::string, std::string> applied;
    std::set<std::string> imported;
    {
        std::lock_guard lock(mutex_);
        applied = applied_;
        imported = imported_;
    }
    const auto jobs = taskCenter_.jobs();
    for (const auto& entry : entries) {
        const std::string key = entry.candidate.key();
        MigrationTaskCenter::JobPointer existing;
        for (const auto& job : jobs)
            if (job->observedKey == key) {
                existing = job;
                break;
            }
        const bool working = entry.status == MigrationJob::Status::queued || entry.status == MigrationJob::Status::running;
        const bool stale = working && (!entry.worker || !WriterAdmission::matchesRunningProcess(*entry.worker));
        const auto known = applied.find(key);
        bool apply = false;
        if (known == applied.end() || known->second != entry.revision) apply = true;
        else if (!existing) apply = false;  // the user removed the job: it is not brought back
        else if (!imported.count(key)) apply = true;  // the first import in this process re-attaches its action
        else if (stale && existing->status() != MigrationJob::Status::attention) apply = true;
        if (!apply) continue;
        this->apply(entry, stale);
        applied[key] = entry.revision;
        imported.insert(key);
    }
    plist::Dictionary stored;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, revision] : applied) applied_[key] = revision;
        imported_.insert(imported.begin(), imported.end());
        for (const auto& [key, revision] : applied_) stored[key] = plist::Value(revision);
    }
    try {
        defaults_.set(appliedKey, plist::Value(stored));
    } catch (const Error& e) {
        AppLogger::shared().logContext("同步后台更新任务失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
    }
}

void ShipItTaskObserver::apply(const ShipItObservedTaskStore::Entry& entry, bool stale) {
    const auto& candidate = entry.candidate;
    const DisplayText title = DisplayText::translated("应用更新恢复") + DisplayText(" · " + candidate.record.name);
    MigrationResources resources({candidate.request.targetPath(), candidate.record.localPath}, {}, std::nullopt,
                                 std::set<std::string>{});
    MigrationJob::Status status = entry.status;
    DisplayText message = entry.message;
    if (stale) {
        status = MigrationJob::Status::attention;
        message = DisplayText::translated("上次运行时更新接手未结束，等待检查更新现场。") + DisplayText("\n" + entry.message);
    }
    MigrationJob::RecoveryAction recovery;
    if (entry.offersRollback || stale) {
        auto rollback = rollback_;
        recovery = [rollback, candidate] { onMain([rollback, candidate] { rollback(candidate); }); };
    }
    taskCenter_.updateObserved(candidate.key(), title, resources, status, message, entry.result, recovery);
}

}  // namespace moorwick
