#pragma once
// The main program's mirror of the guardian's observed update tasks: it
// watches the recovery folder and turns each new state written there into an
// observed job of the task center, marks a job whose guardian died while it
// was at work, and gives jobs that offer it a rollback action. What was
// applied is remembered across launches in "observedBackgroundUpdateTasks".
#include "updates/shipit/ShipItObservedTaskStore.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class FolderMonitor;
class MigrationTaskCenter;
class UserDefaults;

class ShipItTaskObserver {
public:
    static constexpr const char* appliedKey = "observedBackgroundUpdateTasks";
    using Rollback = std::function<void(const ShipItUpdateRecovery::Candidate&)>;
    // Runs a step on the interface thread (the program installs its own; by default the step runs at once).
    using MainQueue = std::function<void(std::function<void()>)>;

    // The default store, the shared task center, the standard defaults and
    // the shared recovery monitor's rollback.
    static ShipItTaskObserver& shared();
    static void setMainQueue(MainQueue queue);

    ShipItTaskObserver(std::optional<ShipItObservedTaskStore> store, MigrationTaskCenter& taskCenter,
                       UserDefaults& defaults, Rollback rollback = {});
    ~ShipItTaskObserver();
    ShipItTaskObserver(const ShipItTaskObserver&) = delete;
    ShipItTaskObserver& operator=(const ShipItTaskObserver&) = delete;

    // Begins watching (again after a failed start); a second call does nothing.
    void start();
    void refresh();

    const ShipItObservedTaskStore& store() const { return store_; }

private:
    void apply(const ShipItObservedTaskStore::Entry& entry, bool stale);

    ShipItObservedTaskStore store_;
    MigrationTaskCenter& taskCenter_;
    UserDefaults& defaults_;
    Rollback rollback_;
    std::mutex mutex_;  // applied_, imported_ and monitor_; refreshes run one at a time
    std::unique_ptr<FolderMonitor> monitor_;
    std::map<std::string, std::string> applied_;
    std::set<std::string> imported_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
