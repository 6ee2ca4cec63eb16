#pragma once
// Brings both background agents in line with their switches: the disk
// maintenance agent (as the journal and the library image need it) and the
// update guardian. Under the global operation lock, waited for as long as
// another operation holds it, and never while the program's own self-update
// is being installed.
#include "core/locks/OperationLock.hpp"

#include <functional>
#include <memory>

namespace moorwick {

class BackgroundAgents {
public:
    static constexpr const char* errorDomain = "Moorwick.BackgroundAgents";

    using MakeLock = std::function<std::unique_ptr<OperationLock>()>;
    // Asked on the interface thread (the self-update's state lives there).
    using IsInstalling = std::function<bool()>;
    using Synchronize = std::function<void()>;
    // What the wait for a busy lock goes by: the system's uptime and
    // TaskContext::sleep, unless the caller runs it on a clock of its own.
    struct Clock {
        std::function<double()> uptime;
        // Ends early with CancellationError when the task is cancelled.
        std::function<void(double)> sleep;
    };

    // Nothing in a test run. Throws CancellationError, an OperationBlockage,
    // or the agents' combined error.
    static void synchronize();
    // Tries the lock for a cycle of 15 seconds; while another operation
    // holds it, pauses a second and starts the next cycle.
    static void synchronizeAgents(const MakeLock& makeLock, const IsInstalling& isInstalling,
                                  const Synchronize& diskMaintenance, const Synchronize& updateGuardian,
                                  const Clock& clock = {});
    // Runs both, the second also when the first fails; one line per failed
    // agent ("<label>: <description>"), disk maintenance first.
    static void applyConfiguration(const Synchronize& diskMaintenance, const Synchronize& updateGuardian);
    // The self-update's state, read on the interface thread.
    static bool selfUpdateIsInstalling();
};

}  // namespace moorwick
