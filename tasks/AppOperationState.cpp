#include "tasks/AppOperationState.hpp"

#include "platform/identifiers/UuidText.hpp"

#include <vector>

namespace moorwick {

// Lets the records observer reach the state while it exists, and makes the
// state's destruction wait for an observer call in progress.
struct AppOperationState::Link {
    std::mutex mutex;
    AppOperationState* state = nullptr;
};

AppOperationState& AppOperationState::shared() {
    // Kept for the whole process, never destroyed during exit.
    static AppOperationState* instance = new AppOperationState();
    return *instance;
}

AppOperationState::AppOperationState(NotificationCenter& notificationCenter)
    : notificationCenter_(notificationCenter), link_(std::make_shared<Link>()) {
    link_->state = this;
    recordObserver_ = notificationCenter_.addObserver(
        notification_name::recordsDidChange, [link = std::weak_ptr<Link>(link_)](const std::string&) {
            auto strong = link.lock();
            if (!strong) return;
            std::lock_guard lock(strong->mutex);
            if (strong->state) strong->state->recordsChanged();
        });
}

AppOperationState::~AppOperationState() {
    notificationCenter_.removeObserver(recordObserver_);
    std::lock_guard lock(link_->mutex);
    link_->state = nullptr;
}

std::optional<std::string> AppOperationState::activeOperation() const {
    std::lock_guard lock(mutex_);
    return activeOperation_;
}

int AppOperationState::migrationCount() const {
    std::lock_guard lock(mutex_);
    return migrationCount_;
}

uint64_t AppOperationState::recordsRevision() const {
    std::lock_guard lock(mutex_);
    return recordsRevision_;
}

bool AppOperationState::isBusy() const {
    std::lock_guard lock(mutex_);
    return busyLocked();
}

bool AppOperationState::blocksInteraction() const {
    std::lock_guard lock(mutex_);
    return activeOperation_.has_value();
}

bool AppOperationState::isOnlyOperation(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return activeOperation_ == id && migrationCount_ == 0;
}

std::optional<std::string> AppOperationState::beginOperation() {
    std::string id = uuid_text::random();
    {
        std::lock_guard lock(mutex_);
        if (busyLocked() || terminationReply_) return std::nullopt;
        activeOperation_ = id;
    }
    notifyObservers();
    return id;
}

AppOperationState::Task::~Task() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void AppOperationState::Task::cancel() { cancellation_->cancel(); }

void AppOperationState::Task::wait() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<AppOperationState::Task> AppOperationState::startTask(const std::string& id,
                                                                      std::function<void()> operation) {
    if (activeOperation() != id) return nullptr;
    auto task = std::make_shared<Task>();
    TaskContext context = TaskContext::child(TaskContext::capture());
    task->cancellation_ = context.cancellation;
    task->thread_ = startThread(std::move(context), std::move(operation));
    registerCancellation(id, [cancellation = task->cancellation_] { cancellation->cancel(); });
    return task;
}

void AppOperationState::registerCancellation(const std::string& id, std::function<void()> cancellation) {
    std::lock_guard lock(mutex_);
    if (activeOperation_ == id) cancellation_ = std::move(cancellation);
}

void AppOperationState::announceLocked() {
    pendingRecordsChange_ = false;
    ++recordsRevision_;
}

void AppOperationState::recordsChanged() {
    {
        std::lock_guard lock(mutex_);
        if (busyLocked()) pendingRecordsChange_ = true;
        else announceLocked();
    }
    notifyObservers();
}

void AppOperationState::finish(const std::string& id, bool publishRecordsChange) {
    std::function<void()> reply;
    std::function<bool()> scheduler;
    {
        std::lock_guard lock(mutex_);
        if (activeOperation_ != id) return;
        activeOperation_.reset();
        cancellation_ = nullptr;
        const bool busy = busyLocked();
        if (publishRecordsChange) {
            if (busy) pendingRecordsChange_ = true;
            else announceLocked();
        } else if (!busy && pendingRecordsChange_) {
            announceLocked();
        }
        if (!busy && terminationReply_) reply = std::exchange(terminationReply_, nullptr);
        // While a quit waits no further job starts.
        if (!terminationReply_) scheduler = scheduler_;
    }
    notifyObservers();
    if (reply) reply();
    if (scheduler) scheduler();
}

void AppOperationState::setMigrationCount(int count) {
    std::function<void()> reply;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const bool wasBusy = busyLocked();
        changed = migrationCount_ != count;
        migrationCount_ = count;
        const bool busy = busyLocked();
        if (wasBusy && !busy) {
            announceLocked();
            changed = true;
            if (terminationReply_) reply = std::exchange(terminationReply_, nullptr);
        }
    }
    if (changed) notifyObservers();
    if (reply) reply();
}

void AppOperationState::beginBackgroundWork() {
    {
        std::lock_guard lock(mutex_);
        ++backgroundWork_;
    }
    notifyObservers();
}

void AppOperationState::endBackgroundWork() {
    std::function<void()> reply;
    {
        std::lock_guard lock(mutex_);
        if (backgroundWork_ > 0) --backgroundWork_;
        if (!busyLocked()) {
            if (pendingRecordsChange_) announceLocked();
            if (terminationReply_) reply = std::exchange(terminationReply_, nullptr);
        }
    }
    notifyObservers();
    if (reply) reply();
}

bool AppOperationState::finishBeforeTerminating(std::function<void()> reply) {
    std::function<void()> cancellation;
    {
        std::lock_guard lock(mutex_);
        if (!busyLocked()) return false;
        terminationReply_ = std::move(reply);
        cancellation = cancellation_;
    }
    if (cancellation) cancellation();
    return true;
}

bool AppOperationState::hasPendingTermination() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(terminationReply_);
}

void AppOperationState::setScheduler(std::function<bool()> scheduler) {
    std::lock_guard lock(mutex_);
    scheduler_ = std::move(scheduler);
}

uint64_t AppOperationState::addObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    uint64_t token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void AppOperationState::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void AppOperationState::notifyObservers() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
}

}  // namespace moorwick
