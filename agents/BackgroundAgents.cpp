#include "agents/BackgroundAgents.hpp"

#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/system/MainThread.hpp"
#include "platform/system/UserPaths.hpp"
#include "updates/AppUpdateController.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>
#include <thread>

namespace moorwick {

namespace {

// Sleeps, ending early when the task is cancelled (the caller looks then).
void pause(const std::function<void(double)>& sleep, double seconds) {
    try {
        sleep(seconds);
    } catch (const CancellationError&) {
    }
}

}  // namespace

bool BackgroundAgents::selfUpdateIsInstalling() {
    auto* application = QCoreApplication::instance();
    if (!application || isMainThread()) return AppUpdateController::shared().isInstalling();
    bool installing = false;
    QMetaObject::invokeMethod(
        application, [&] { installing = AppUpdateController::shared().isInstalling(); }, Qt::BlockingQueuedConnection);
    return installing;
}

void BackgroundAgents::synchronize() {
    if (!process_kind::isProgram()) return;
    synchronizeAgents(
        [] {
            // Only other holders of the global lock are kept out: settling the
            // agents needs no writer admission of its own.
            return std::make_unique<OperationLock>(
                path_components::appending(user_paths::applicationSupport(), "operation.lock"), [] {});
        },
        selfUpdateIsInstalling, [] { agents::ContainerMountAgentInstaller::synchronizeConfiguration(ContainerMountStore::shared()); },
        [] {
            UpdateRecoveryAgentInstaller::synchronizeConfiguration(
                BackgroundAgentPreferences::updateGuardianEnabled(UserDefaults::standard()),
                UpdateRecoveryAgentInstaller::definitionPath());
        });
}

void BackgroundAgents::synchronizeAgents(const MakeLock& makeLock, const IsInstalling& isInstalling,
                                         const Synchronize& diskMaintenance, const Synchronize& updateGuardian,
                                         const Clock& clock) {
    const std::function<double()> uptime = clock.uptime ? clock.uptime : systemUptime;
    const std::function<void(double)> sleep = clock.sleep ? clock.sleep : TaskContext::sleep;
    auto lock = makeLock();
    for (;;) {
        TaskContext::checkCancellation();
        const double deadline = uptime() + 15;
        for (;;) {
            if (lock->tryAcquire()) {
                struct Release {
                    OperationLock& lock;
                    ~Release() { lock.release(); }
                } release{*lock};
                TaskContext::checkCancellation();
                // The self-update replaces the program now: the agents stay
                // as they are and follow once it is done or stopped.
                if (isInstalling()) return;
                applyConfiguration(diskMaintenance, updateGuardian);
                return;
            }
            if (lock->lastAdmissionFailure() || TaskContext::isTaskCancelled() || uptime() >= deadline) break;
            pause(sleep, 0.1);
        }
        const OperationBlockage blockage = lock->diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
        if (blockage.reason() != OperationBlockage::Reason::globalLockBusy) throw blockage;
        sleep(1);
    }
}

void BackgroundAgents::applyConfiguration(const Synchronize& diskMaintenance, const Synchronize& updateGuardian) {
    std::string lines;
    auto attempt = [&](const char* label, const Synchronize& step) {
        try {
            step();
        } catch (const std::exception& error) {
            if (!lines.empty()) lines += "\n";
            lines += localized(label) + ": " + failureText(error);
        }
    };
    attempt("Disk maintenance agent", diskMaintenance);
    attempt("Application update guardian", updateGuardian);
    if (!lines.empty()) throw Error(errorDomain, 1, lines);
}

}  // namespace moorwick
