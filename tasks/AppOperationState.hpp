#pragma once
// The one application-wide answer to "is something running": at most one
// active operation outside the task center (an ejection, an update
// installation, a signature restore...) and the task center's count of
// unfinished jobs. Screens disable actions by it, the task center starts no
// job while an outside operation runs, quitting waits for it, and a counter
// tells the screens when stored records changed so they reload them.
//
// State lives behind one lock that is never held while a callback runs
// (the deferred quit answer, a cancellation, the task center's scheduling,
// change observers).
#include "core/jobs/TaskContext.hpp"
#include "platform/notifications/NotificationCenter.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace moorwick {

class AppOperationState {
public:
    static AppOperationState& shared();
    explicit AppOperationState(NotificationCenter& notificationCenter = NotificationCenter::defaultCenter());
    ~AppOperationState();
    AppOperationState(const AppOperationState&) = delete;
    AppOperationState& operator=(const AppOperationState&) = delete;

    std::optional<std::string> activeOperation() const;
    int migrationCount() const;
    uint64_t recordsRevision() const;
    bool isBusy() const;
    bool blocksInteraction() const;
    bool isOnlyOperation(const std::string& id) const;

    // Begins an outside operation when nothing is busy and no quit waits:
    // checks and sets in one step (threads may race for it). Returns its id.
    std::optional<std::string> beginOperation();

    // A running outside operation on a thread of its own; cancelling it
    // cancels that thread's task. The operation calls `finish` itself.
    class Task {
    public:
        ~Task();
        void cancel();
        void wait();

    private:
        friend class AppOperationState;
        std::shared_ptr<TaskCancellation> cancellation_;
        std::thread thread_;
    };
    std::shared_ptr<Task> startTask(const std::string& id, std::function<void()> operation);
    void registerCancellation(const std::string& id, std::function<void()> cancellation);
    void finish(const std::string& id, bool publishRecordsChange);
    void setMigrationCount(int count);
    // Work of the program's own that keeps it busy without holding back jobs
    // or the screens (a maintenance pass): quitting waits for it.
    void beginBackgroundWork();
    void endBackgroundWork();
    // Keeps the answer to a quit request until the state is idle; true when deferred.
    bool finishBeforeTerminating(std::function<void()> reply);
    bool hasPendingTermination() const;

    // The task center's scheduling pass, run when the blocking operation ends;
    // it answers whether it started something.
    void setScheduler(std::function<bool()> scheduler);
    // Called after every change of the published values.
    uint64_t addObserver(std::function<void()> observer);
    void removeObserver(uint64_t token);

private:
    struct Link;
    void recordsChanged();
    // Clears the pending change and raises the revision; under the lock.
    void announceLocked();
    void notifyObservers();
    bool busyLocked() const { return activeOperation_ || migrationCount_ > 0 || backgroundWork_ > 0; }

    mutable std::mutex mutex_;
    std::optional<std::string> activeOperation_;
    int migrationCount_ = 0;
    int backgroundWork_ = 0;
    uint64_t recordsRevision_ = 0;
    bool pendingRecordsChange_ = false;
    std::function<void()> terminationReply_;
    std::function<void()> cancellation_;
    std::function<bool()> scheduler_;
    uint64_t nextObserver_ = 1;
    std::map<uint64_t, std::function<void()>> observers_;

    NotificationCenter& notificationCenter_;
    std::shared_ptr<Link> link_;
    uint64_t recordObserver_ = 0;
};

}  // namespace moorwick
