#pragma once
// The main window's signature flows, apart from any widget: re-signing one
// application ad hoc (inspect, confirm, sign), putting its official
// signature back (from the kept backup, or from an official copy the user
// picks when there is none), and the reminder about applications whose
// signature was replaced, with the repair sheet it leads to. The window
// shows the sheets this model keeps in its slots; the slow work runs as the
// program's one busy operation on a task thread and comes back to the
// interface thread through `Host::post`.
#include "apps/model/AppItem.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "signing/CodeSigner.hpp"
#include "signing/DataMigrationWorkflow.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/ProgressOverlayValues.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class MigrationTaskCenter;
class UserDefaults;

using SigningTarget = signing::DataMigrationWorkflow::SigningTarget;

struct SignatureFlowSlots {
    // The confirmation of a re-sign and what waits behind it.
    std::optional<WarningSheetRequest> manualResignRequest;
    std::optional<AppItem> pendingManualResignApp;
    std::optional<SigningTarget> pendingManualResignTarget;
    // The question for an official copy when no backup can be used.
    std::optional<WarningSheetRequest> signatureRestoreSourceRequest;
    // The reminder about replaced signatures, shown once per window.
    std::optional<WarningSheetRequest> signatureRepairReminderRequest;
    std::vector<SignatureReplacedApp> signatureRepairReminderApps;
    bool hasShownSignatureRepairReminder = false;
    // While set, the repair sheet of this application is shown.
    std::optional<AppItem> signatureRepairApp;
};

class SignatureFlow {
public:
    // The calls into the services; every absent one calls the program's own
    // (a code signer with its default settings, the application scanner).
    struct Services {
        // The signer the default re-sign and restore use (none: one with its default settings).
        std::function<std::unique_ptr<signing::CodeSigner>()> makeSigner;
        std::function<SigningTarget(const std::string& location)> signingTarget;
        std::function<std::string(const std::string& location)> resolveAppPath;
        std::function<std::optional<std::string>(const std::string& bundle)> bundleIdentifier;
        std::function<signing::SignatureOperationResult(const SigningTarget& target,
                                                        const std::optional<std::string>& bundleIdentifier,
                                                        bool allowSandboxed)>
            sign;
        std::function<signing::SignatureOperationResult(const std::string& app, const std::string& bundleIdentifier,
                                                        const std::optional<std::string>& originalApplication)>
            restore;
        std::function<std::vector<SignatureReplacedApp>(const std::vector<std::string>& searchRoots)>
            signatureReplacedApps;
        // The major version of the running system.
        std::function<int()> systemMajorVersion;
    };

    struct Host {
        AppOperationState* operationState = nullptr;
        MigrationTaskCenter* taskCenter = nullptr;
        UserDefaults* defaults = nullptr;
        // Whether the application at a location runs now (a fresh snapshot).
        std::function<bool(const std::string& location)> isRunning;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // A slot changed: show the sheets, draw again.
        std::function<void()> changed;
        // An error alert: the source title and the translated message.
        std::function<void(const std::string& title, const std::string& message)> showError;
        std::function<void(const std::string& jobID)> openJobDetail;
        std::function<void(std::optional<ProgressOverlayValues>)> setProgress;
        // Scans the chosen lists now.
        std::function<void(bool local, bool external)> scan;
        // The program is still busy: show the cached lists and owe a rescan.
        std::function<void()> oweRescan;
        // The open panel for an official copy: answers the chosen bundle, or nothing.
        std::function<void(std::function<void(std::optional<std::string>)>)> chooseOriginal;
        // The reminder's "show": the local list filtered to replaced signatures.
        std::function<void()> showSignatureReplacedApps;
        std::function<void(const AppItem&)> moveBack;
        std::function<void(const AppItem&)> openDataDirs;
        // The latest row of the local list with the same standardized path, if any.
        std::function<std::optional<AppItem>(const AppItem&)> listedRow;
    };

    SignatureFlow(Host host, Services services = {});
    ~SignatureFlow();
    SignatureFlow(const SignatureFlow&) = delete;
    SignatureFlow& operator=(const SignatureFlow&) = delete;

    const SignatureFlowSlots& pending() const { return slots_; }
    // The window empties a slot when its sheet is answered or closed.
    SignatureFlowSlots& pending() { return slots_; }

    // --- Re-signing -----------------------------------------------------------------------
    // Without a target: inspect, then ask. With the confirmed target: sign it.
    void performSingleResign(const AppItem& app, const std::optional<SigningTarget>& approvedTarget);
    void confirmManualResign();

    // --- Restoring ------------------------------------------------------------------------
    // From the lists and the repair sheet: a task working on the application is shown instead.
    void performRestoreSignature(const AppItem& app);
    void restoreSignature(const AppItem& app, const std::optional<std::string>& originalApplication);
    void offerOriginalApplication(const AppItem& app, const std::string& reason);

    // --- The reminder and the repair sheet ------------------------------------------------
    // Looks (off the interface thread) for replaced signatures under the folders.
    void checkSignatureReplacedAppsOnLaunch(const std::vector<std::string>& searchRoots);
    void presentSignatureRepairReminderIfNeeded(const std::vector<SignatureReplacedApp>& apps);
    std::string signatureRepairReminderMessage() const;
    void dismissSignatureRepairReminder();
    // Opens the repair sheet of an application (its latest listed row when there is one).
    void openRepairSheet(const AppItem& app);
    // What the repair sheet's buttons hand to the window.
    struct RepairCallbacks {
        std::function<void(const AppItem&)> onRestoreSignature;
        std::function<void(const AppItem&)> onMoveBack;
        std::function<void(const AppItem&)> onOpenDataDirs;
        std::function<void()> onDismiss;
        std::function<void(const AppItem&)> onChooseOfficialOriginal;
    };
    RepairCallbacks repairCallbacks();

    // The dismissal key and the display name of a replaced application.
    static std::string dismissalKey(const SignatureReplacedApp& app);
    static std::string displayName(const SignatureReplacedApp& app);
    // "<prefix>-" and eight upper-case hexadecimal digits.
    static std::string logOperationID(const std::string& prefix);
    // The "diagnostic_code" of an error or of the errors under it (six levels at most).
    static std::string diagnosticCode(const std::exception_ptr& error);

    // Waits for the running task's thread (tests).
    void waitForTask();

private:
    void changed();
    void post(std::function<void()> work);
    void finishResign(const std::string& operationID, const AppItem& app, const std::optional<SigningTarget>& approved,
                      std::optional<SigningTarget> inspected, std::optional<signing::SignatureOperationResult> result,
                      std::exception_ptr failure);
    void finishRestore(const std::string& operationID, const AppItem& app,
                       std::optional<signing::SignatureOperationResult> result, std::exception_ptr failure);
    void logFailure(const std::string& prefix, const std::string& category, const AppItem& app,
                    const std::exception_ptr& failure, bool withPathState);
    std::vector<std::string> storedDismissals() const;
    bool isBusyOrQuitting() const;

    Host host_;
    Services services_;
    SignatureFlowSlots slots_;
    std::shared_ptr<AppOperationState::Task> task_;
    std::vector<std::shared_ptr<std::thread>> searches_;
    // Lets posted work find out that the model is gone.
    std::shared_ptr<SignatureFlow*> alive_;
};

}  // namespace moorwick
