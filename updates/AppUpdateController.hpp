#pragma once
// The one object that turns an available update into an installed one: it
// resolves and prepares the package in the background (publishing its
// progress), keeps the prepared update until the user installs it, and
// installs by claiming the busy state and, briefly, the operation lock,
// starting the installer script and asking the program to quit. When the
// quit does not happen it stops the installer and says why. It also removes
// discarded workspaces one after another and takes part in quitting.
//
// Every member runs on the interface thread; work happens on threads of its
// own, whose results come back through `postToMain`.
#include "core/locks/OperationLock.hpp"
#include "tasks/AppOperationState.hpp"
#include "updates/AppUpdateInstaller.hpp"
#include "updates/GitHubUpdatePackage.hpp"
#include "updates/UpdateChecker.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace moorwick {

class AppUpdateController {
public:
    static constexpr const char* willInstallUpdateNotification = "Moorwick.willInstallUpdate";

    struct Dependencies {
        AppOperationState* operations = nullptr;  // none: the shared busy state
        std::function<std::unique_ptr<OperationLock>()> makeOperationLock;
        std::function<std::shared_ptr<InstallerProcess>(const PreparedAppUpdate&)> launchInstaller;
        // True when the update guardian was loaded and has been taken out
        // (standard: unloaded from launchd, its definition kept).
        std::function<bool()> suspendUpdateAgent;
        // Standard: what setUpdateAgentResumption installed (the background
        // agent synchronization, which brings the guardian back as its switch says).
        std::function<void()> resumeUpdateAgent;
        // Closes sheets and asks the program to quit; calls `done` on the
        // interface thread with the failure, or with none once the quit was asked for.
        std::function<void(std::function<void(std::exception_ptr)> done)> requestTermination;
        // The package lookup of a channel (on a background thread).
        std::function<AppUpdateInfo(const AppUpdateInfo&, UpdateChannel)> resolvePackage;
        // The preparation (on a background thread, cancellable through its task).
        std::function<PreparedAppUpdate(const AppUpdateInfo&, const std::string& destination,
                                        const std::function<void(double)>& progress)>
            prepare;
        // The running program's own bundle.
        std::function<std::optional<std::string>()> destination;
        // Runs a step on the interface thread later.
        std::function<void(std::function<void()>)> postToMain;
        // The defaults of the program (the lookups of the shared checker, the
        // standard preparation and installer, the busy state and lock).
        static Dependencies standard();
    };

    // The standard resumption of the update guardian; set once at start-up.
    static void setUpdateAgentResumption(std::function<void()> resume);

    explicit AppUpdateController(Dependencies dependencies);
    ~AppUpdateController();
    static AppUpdateController& shared();

    // --- Published state --------------------------------------------------------
    bool isPreparing() const { return isPreparing_; }
    double progress() const { return progress_; }
    const std::optional<PreparedAppUpdate>& prepared() const { return prepared_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<std::string>& version() const { return version_; }
    const std::optional<std::string>& installToken() const { return installToken_; }
    bool isInstalling() const { return installToken_.has_value(); }
    bool installationBlocked() const;
    // Called on the interface thread after every change of the published state.
    uint64_t addObserver(std::function<void()> observer);
    void removeObserver(uint64_t token);

    // --- Actions -----------------------------------------------------------------
    void download(const AppUpdateInfo& update, UpdateChannel channel);
    void cancel();
    void install(const PreparedAppUpdate& update);
    void stopInstallation();
    // The quit handling found other work running: the installation stops and
    // the user learns why the program did not quit.
    void stopInstallationForBlockedQuit();
    // The shell's own quit request (closing its sheets, then quitting), in
    // place of the standard one; set once at start-up on the interface thread.
    void setRequestTermination(std::function<void(std::function<void(std::exception_ptr)> done)> request);
    // False when nothing needs to finish; true when `reply` will be called
    // (on the interface thread) once the download and queued clean-ups ended.
    bool finishBeforeTerminating(std::function<void()> reply);
    // Blocks until every queued clean-up has run (tests, quitting).
    void waitForCleanups();

private:
    struct Cleanup;
    void changed();
    void discardPrepared();
    void queueCleanup(const std::optional<PreparedAppUpdate>& update, std::shared_ptr<InstallerProcess> process);
    void installationHelperExited(const std::shared_ptr<InstallerProcess>& process, int status);
    void startRestart();

    Dependencies deps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool isPreparing_ = false;
    double progress_ = 0;
    std::optional<PreparedAppUpdate> prepared_;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> version_;
    std::optional<std::string> installToken_;
    std::shared_ptr<InstallerProcess> installationHelper_;
    bool updateAgentSuspended_ = false;

    struct DownloadTask;
    std::shared_ptr<DownloadTask> task_;
    std::shared_ptr<TaskCancellation> restartTask_;
    std::shared_ptr<Cleanup> cleanupTask_;

    std::map<uint64_t, std::function<void()>> observers_;
    uint64_t nextObserver_ = 1;
};

}  // namespace moorwick
