#include "agents/AppLibraryAgentSync.hpp"

#include "agents/BackgroundAgents.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/processes/ProcessExitWatch.hpp"
#include "platform/processes/ThreadPriority.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <thread>

namespace moorwick {

// One readiness observation: cancelled by the next invalidation.
struct AppLibraryAgentSync::Readiness {
    std::atomic<bool> cancelled{false};
};

namespace {

// Runs `work` on a thread of its own at utility priority.
void detachedAtUtility(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        thread_priority::runCurrentThreadAtUtility();
        work();
    }).detach();
}

}  // namespace

AppLibraryAgentSync::Dependencies AppLibraryAgentSync::Dependencies::standard() {
    Dependencies d;
    d.synchronize = BackgroundAgents::synchronize;
    d.probe = UpdateRecoveryAgentInstaller::readyGuardianPID;
    d.updateGuardianEnabled = [] { return BackgroundAgentPreferences::updateGuardianEnabled(UserDefaults::standard()); };
    d.selfUpdateIsInstalling = BackgroundAgents::selfUpdateIsInstalling;
    d.observesGuardian = process_kind::isProgram();
    d.postToMain = [](double seconds, std::function<void()> step) {
        auto* application = QCoreApplication::instance();
        if (!application) return;
        const int milliseconds = static_cast<int>(std::max(0.0, seconds) * 1000);
        QMetaObject::invokeMethod(
            application,
            [application, milliseconds, step = std::move(step)] { QTimer::singleShot(milliseconds, application, step); },
            Qt::QueuedConnection);
    };
    d.watchExit = process_exit_watch::start;
    d.uptime = systemUptime;
    return d;
}

AppLibraryAgentSync::AppLibraryAgentSync(Dependencies dependencies) : deps_(std::move(dependencies)) {}

AppLibraryAgentSync::~AppLibraryAgentSync() {
    *alive_ = false;
    if (guardianExit_) guardianExit_();
}

AppLibraryAgentSync& AppLibraryAgentSync::shared() {
    // Never released: the threads it starts may still report to it at exit.
    static AppLibraryAgentSync* sync = new AppLibraryAgentSync(Dependencies::standard());
    return *sync;
}

uint64_t AppLibraryAgentSync::addObserver(std::function<void()> observer) {
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void AppLibraryAgentSync::removeObserver(uint64_t token) { observers_.erase(token); }

void AppLibraryAgentSync::changed() {
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

// ---- Synchronization

void AppLibraryAgentSync::selectionDidChange() {
    invalidateGuardianReadiness();
    ++generation_;
    if (taskRunning_) return;  // the running one repeats itself for this request
    taskRunning_ = true;
    isSynchronizing_ = true;
    errorMessage_.reset();
    changed();
    runSynchronization();
}

void AppLibraryAgentSync::runSynchronization() {
    const uint64_t remembered = generation_;
    auto alive = alive_;
    auto synchronize = deps_.synchronize;
    auto post = deps_.postToMain;
    detachedAtUtility([this, alive, remembered, synchronize, post] {
        std::optional<std::string> failure;
        std::optional<Error> error;
        try {
            synchronize();
        } catch (const Error& e) {
            error = e;
            failure = localizedDescription(e);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (error || failure) {
            LogDetails details;
            if (error) details = AppLogger::errorDetails(*error, "error");
            else details = {{"error_description", *failure}};
            AppLogger::shared().logContext("同步后台代理设置失败", details, LogLevel::error);
        }
        post(0, [this, alive, remembered, failure] {
            if (*alive) synchronizationEnded(remembered, failure);
        });
    });
}

void AppLibraryAgentSync::synchronizationEnded(uint64_t remembered, std::optional<std::string> failure) {
    errorMessage_ = std::move(failure);
    if (generation_ != remembered) {
        // However many requests came meanwhile, one more run answers them all.
        changed();
        runSynchronization();
        return;
    }
    taskRunning_ = false;
    isSynchronizing_ = false;
    changed();
    refreshGuardianReadiness();
}

// ---- Update guardian readiness

void AppLibraryAgentSync::invalidateGuardianReadiness() {
    if (readinessTask_) readinessTask_->cancelled = true;
    if (guardianExit_) {
        guardianExit_();
        guardianExit_ = {};
    }
    const bool was = guardianReady_ || guardianRetrying_;
    guardianReady_ = false;
    guardianRetrying_ = false;
    if (was) changed();
}

void AppLibraryAgentSync::refreshGuardianReadiness() {
    invalidateGuardianReadiness();
    if (!deps_.observesGuardian || !deps_.updateGuardianEnabled() || deps_.selfUpdateIsInstalling()) return;
    observeGuardianReadiness(deps_.probe);
}

void AppLibraryAgentSync::observeGuardianReadiness(std::function<std::optional<int32_t>()> probe) {
    if (readinessTask_) readinessTask_->cancelled = true;
    readinessTask_ = std::make_shared<Readiness>();
    probeGuardian(readinessTask_, std::move(probe), 0.5);
}

void AppLibraryAgentSync::probeGuardian(std::shared_ptr<Readiness> readiness,
                                        std::function<std::optional<int32_t>()> probe, double delay) {
    if (readiness->cancelled) return;
    std::weak_ptr<bool> alive = alive_;
    auto post = deps_.postToMain;
    detachedAtUtility([this, alive, readiness, probe, delay, post] {
        const std::optional<int32_t> pid = probe();
        post(0, [this, alive, readiness, probe, delay, pid, post] {
            auto living = alive.lock();
            if (!living || !*living || readiness->cancelled) return;
            if (!pid) {
                if (delay >= 1 && !guardianRetrying_) {
                    guardianRetrying_ = true;
                    changed();
                }
                post(delay, [this, alive, readiness, probe, delay] {
                    auto living = alive.lock();
                    if (!living || !*living || readiness->cancelled) return;
                    probeGuardian(readiness, probe, std::min(delay * 2, 15.0));
                });
                return;
            }
            // Ready: its end invalidates the readiness and starts looking again.
            if (guardianExit_) guardianExit_();
            guardianExit_ = deps_.watchExit(*pid, [this, alive, post] {
                post(0, [this, alive] {
                    auto living = alive.lock();
                    if (living && *living) refreshGuardianReadiness();
                });
            });
            guardianRetrying_ = false;
            guardianReady_ = true;
            changed();
        });
    });
}

// ---- Quitting

bool AppLibraryAgentSync::finishBeforeTerminating(double timeout, std::function<void(bool finished)> done) {
    if (!taskRunning_) return false;
    const double end = deps_.uptime() + std::max(0.0, timeout);
    auto alive = alive_;
    auto check = std::make_shared<std::function<void()>>();
    *check = [this, alive, end, done, check] {
        if (!*alive) return;
        if (taskRunning_ && deps_.uptime() < end) {
            deps_.postToMain(0.05, *check);
            return;
        }
        auto finish = done;
        *check = {};  // the step held itself; let it go
        finish(!taskRunning_);
    };
    deps_.postToMain(0, *check);
    return true;
}

}  // namespace moorwick
