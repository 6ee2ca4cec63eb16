#pragma once
// The stub launcher's controller: it receives the launch, reopen, document and
// URL events of the portal, lets the main program prepare a library image
// first where the portal asks for it, and hands every request on to the real
// application under a shared launch lease, or explains in a dialog why it
// cannot. The process ends once every request has been answered. All of its
// state belongs to the main thread.
#include "platform/events/AppleEvents.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "stub-launcher/launcher/PortalBundle.hpp"
#include "stub-launcher/launcher/StubRunLoop.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::stub {

// What the launcher asks of the system; tests replace each part.
struct StubServices {
    using Environment = std::map<std::string, std::string>;
    enum class HelperOutcome { ready, notReady, timedOut };

    std::function<void(const std::string& message, const std::string& button)> showDialog;
    // Opens the real application with the URLs; runs on a worker thread.
    // Returns the process that took the request; throws moorwick::Error.
    std::function<pid_t(const std::string& application, const std::vector<std::string>& urls, const Environment&)> open;
    // Runs the image-launch helper; runs on a worker thread; throws
    // moorwick::Error when it cannot be started.
    std::function<HelperOutcome(const std::string& helper, const std::string& portal)> runHelper;
    // Takes the application's launch lock shared.
    std::function<std::shared_ptr<ApplicationLaunchGate::Lease>(const std::string& identifier)> acquireLaunchLease;
    // The private temporary folder of a relocated Tauri application, if valid.
    std::function<std::optional<std::string>(const std::string& application, const std::string& identifier)>
        tauriTemporaryDirectory;
    std::vector<std::string> languages;
    UnifiedLogSink* log = nullptr;

    // The system's own: the workspace, the image-launch helper with its time
    // limit, the launch gate's default folder, dialogs by the script runner.
    static StubServices live(std::chrono::milliseconds helperLimit);
};

class AppDelegate {
public:
    AppDelegate(PortalBundle bundle, StubServices services, StubRunLoop& loop);

    // Schedules the first turn of the main thread.
    void start();
    // The four event handlers; the answer goes back to the sender.
    int32_t handle(const AppleEvent& event);
    void handleLaunch();
    void handleReopen();
    int32_t handleDocuments(const AppleEvent& event);
    int32_t handleURL(const AppleEvent& event);

    // Hands one request (no URLs for a plain launch) on to the real application.
    void openRealApplication(const std::vector<std::string>& urls);

    // --- State, for the process's entry and for tests ---
    bool finished() const { return finished_; }
    bool failed() const { return failed_; }
    int64_t pendingRequests() const { return pendingRequests_; }
    bool storagePrepared() const { return storagePrepared_; }

private:
    void prepareStorage(const std::vector<std::string>& urls);
    void finishPreparation(bool succeeded);
    void rejectPreparation(bool busy);
    void finishCheck();
    // Shows the dialog without holding up the main thread; the process
    // lives on until it is closed.
    void showDialog(const std::string& message);
    void showStorageMissing();
    std::string text(const std::string& key) const;
    int64_t elapsedMilliseconds() const;
    UnifiedLogSink& log() const;

    PortalBundle bundle_;
    StubServices services_;
    StubRunLoop& loop_;
    const std::chrono::steady_clock::time_point startedAt_;

    bool canTerminate_ = false;
    bool receivedOpenRequest_ = false;
    int64_t pendingRequests_ = 0;
    bool failed_ = false;
    // The failure shown was missing storage, which a later request checks again.
    bool storageMissing_ = false;
    bool finished_ = false;
    bool storagePrepared_ = false;
    bool preparingStorage_ = false;
    std::vector<std::vector<std::string>> waitingRequests_;
    std::shared_ptr<ApplicationLaunchGate::Lease> preparationLease_;
};

// Whether a text is a URL as the system parses one: a scheme, or a relative
// reference, made only of the characters URLs may hold, escapes well formed.
bool isValidURLText(const std::string& text);

}  // namespace moorwick::stub
