#pragma once
// The one object through which the graphical program brings the background
// agents in line with the settings and shows what happened: it starts a
// synchronization whenever something that affects the agents changes,
// folds requests that arrive meanwhile into exactly one more run, publishes
// whether one runs and its last error, and follows whether the update
// guardian process is up and ready. On quit it lets a running
// synchronization finish for a few seconds.
//
// Every member runs on the interface thread; the synchronization and the
// readiness probe run on threads of their own at utility priority, and
// their results come back through `postToMain`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class AppLibraryAgentSync {
public:
    struct Dependencies {
        // The synchronization itself, on a background thread; throws its failure.
        std::function<void()> synchronize;
        // The process of a ready update guardian, on a background thread.
        std::function<std::optional<int32_t>()> probe;
        std::function<bool()> updateGuardianEnabled;
        std::function<bool()> selfUpdateIsInstalling;
        // A test run watches no guardian.
        bool observesGuardian = true;
        // Runs a step on the interface thread after `seconds` (0: soon).
        std::function<void(double seconds, std::function<void()> step)> postToMain;
        // Calls `ended` (on any thread) once the process has ended; the
        // returned function stops watching.
        std::function<std::function<void()>(int32_t pid, std::function<void()> ended)> watchExit;
        // Seconds since start-up.
        std::function<double()> uptime;
        // The program's own (the background agents, the guardian's installer,
        // the switches and the interface thread's event loop).
        static Dependencies standard();
    };

    explicit AppLibraryAgentSync(Dependencies dependencies);
    ~AppLibraryAgentSync();
    AppLibraryAgentSync(const AppLibraryAgentSync&) = delete;
    AppLibraryAgentSync& operator=(const AppLibraryAgentSync&) = delete;
    static AppLibraryAgentSync& shared();

    // --- Published state --------------------------------------------------------
    bool isSynchronizing() const { return isSynchronizing_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool guardianReady() const { return guardianReady_; }
    bool guardianRetrying() const { return guardianRetrying_; }
    bool hasTask() const { return taskRunning_; }
    // Called on the interface thread after every change of the published state.
    uint64_t addObserver(std::function<void()> observer);
    void removeObserver(uint64_t token);

    // --- Actions -----------------------------------------------------------------
    // Requests a synchronization; returns at once.
    void selectionDidChange();
    // Follows the guardian with `probe` until one is ready.
    void observeGuardianReadiness(std::function<std::optional<int32_t>()> probe);
    // False when no synchronization runs (`done` is not called); otherwise
    // `done` is called once, with true when it ended within `timeout`
    // seconds, with false when the time ran out.
    bool finishBeforeTerminating(double timeout, std::function<void(bool finished)> done);

private:
    struct Readiness;
    void changed();
    void runSynchronization();
    void synchronizationEnded(uint64_t remembered, std::optional<std::string> failure);
    void invalidateGuardianReadiness();
    void refreshGuardianReadiness();
    void probeGuardian(std::shared_ptr<Readiness> readiness, std::function<std::optional<int32_t>()> probe, double delay);

    Dependencies deps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool isSynchronizing_ = false;
    std::optional<std::string> errorMessage_;
    bool taskRunning_ = false;
    bool guardianReady_ = false;
    bool guardianRetrying_ = false;
    std::shared_ptr<Readiness> readinessTask_;
    std::function<void()> guardianExit_;
    uint64_t generation_ = 0;

    std::map<uint64_t, std::function<void()>> observers_;
    uint64_t nextObserver_ = 1;
};

}  // namespace moorwick
