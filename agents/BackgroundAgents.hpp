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

    // Nothing in a test run. Throws CancellationError, an OperationBlockage,
    // or the agents' combined error.
    static void synchronize();
    static void synchronizeAgents(const MakeLock& makeLock, const IsInstalling& isInstalling,
                                  const Synchronize& diskMaintenance, const Synchronize& updateGuardian);
    // Runs both, the second also when the first fails; one line per failed
    // agent ("<label>: <description>"), disk maintenance first.
    static void applyConfiguration(const Synchronize& diskMaintenance, const Synchronize& updateGuardian);
    // The self-update's state, read on the interface thread.
    static bool selfUpdateIsInstalling();
};

}  // namespace moorwick
