#pragma once
// The guided repair of one application whose signature was replaced, apart
// from any widget: step 1 brings the sandbox containers still linked to the
// external drive back (a reinstalled application cannot read data behind
// such links), step 2 puts the official signature back or reinstalls, step 3
// optionally moves the data out again. The sheet draws what this model
// holds; its checks run on threads of their own and publish on the
// interface thread only under the newest generation token, so a superseded
// check changes nothing.
#include "apps/model/AppItem.hpp"
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "signing/CodeSigner.hpp"
#include "tasks/AppOperationState.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace moorwick {

// Restores the linked containers one after another and stops at the first
// failure or as soon as the application runs.
struct SignatureRepairRestoreWorkflow {
    struct Completed {};
    struct AppRunning {};
    struct RestoreFailed {
        DataDirItem item;
        std::exception_ptr error;
    };
    using Outcome = std::variant<RestoreFailed, Completed, AppRunning>;

    std::string appBundlePath;
    std::function<std::vector<AppRunningState::RunningApplication>()> runningApplications;

    // `restore` is given each item and its index; a throw ends the run.
    Outcome run(const std::vector<DataDirItem>& items,
                const std::function<void(const DataDirItem&, size_t index)>& restore) const;
};

class SignatureRepairModel {
public:
    // What the signature check found of the real application.
    struct SignatureCheck {
        AppScanner::SigningStatus status;
        std::optional<std::string> authority;  // of the developer identity, when one was read
        bool official = false;
    };

    // The services behind the steps; absent ones use the program's own.
    struct Services {
        // The signer of the official-build check (none: one with its default settings).
        std::function<std::unique_ptr<signing::CodeSigner>()> makeSigner;
        // The signer's backups and records, for the default signature check; none: the program's own.
        std::optional<std::string> signatureBackups;
        std::function<std::string(const std::string& location)> resolveAppPath;
        std::function<SignatureCheck(const std::string& realApp)> checkSignature;
        std::function<DataDirScanResult(const AppItem& app)> scanContainers;
        std::function<std::vector<AppRunningState::RunningApplication>()> runningApplications;
        // Takes the global operation lock (waiting at most 15 s); answers the
        // held lock, or the text to show when it was not taken.
        std::function<std::variant<std::shared_ptr<void>, std::string>()> acquireOperationLock;
        std::function<DataDirMover::CompletionResult(const DataDirItem& item,
                                                     const DataDirMover::ProgressHandler& progress)>
            restoreItem;
    };

    struct Host {
        AppOperationState* operationState = nullptr;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        std::function<void()> changed;
        std::function<void(const AppItem&)> onRestoreSignature;
        std::function<void(const AppItem&)> onMoveBack;
        std::function<void(const AppItem&)> onOpenDataDirs;
        std::function<void()> onDismiss;
        std::function<void(const AppItem&)> onChooseOfficialOriginal;  // none: no button
        std::function<void()> openAppStore;
        std::function<void(const std::string& url)> revealInFinder;
    };

    SignatureRepairModel(AppItem app, Host host, Services services = {});
    ~SignatureRepairModel();
    SignatureRepairModel(const SignatureRepairModel&) = delete;
    SignatureRepairModel& operator=(const SignatureRepairModel&) = delete;

    const AppItem& app() const { return app_; }
    AppOperationState* operationState() const { return host_.operationState; }
    // The view that draws the model follows its changes.
    void setOnChange(std::function<void()> changed) { host_.changed = std::move(changed); }

    // The sheet's state.
    std::vector<DataDirItem> linkedContainerItems;
    bool isScanning = true;
    bool isRestoring = false;
    std::string restoreProgressText;
    std::optional<std::string> errorMessage;
    std::optional<std::string> cleanupWarning;
    std::optional<std::string> realAppPath;
    std::optional<std::string> currentAuthority;
    bool signatureRestored = false;
    bool isCheckingSignature = false;
    std::string signatureCheckToken;
    std::string containerScanToken;
    std::vector<DataDirReadIssue> containerReadIssues;
    std::optional<AppIdentityIssue> containerIdentityIssue;

    bool stepOneDone() const;
    bool showsStepThree() const;
    bool isBusy() const;

    // The texts of the steps (translated).
    std::string title() const;
    std::string stepOneDetail() const;
    std::string stepTwoDetail() const;
    std::string reinstallText() const;
    // The reinstall group's one button, and whether it can be pressed.
    enum class ReinstallAction { moveBack, openAppStore, revealInFinder };
    ReinstallAction reinstallAction() const;
    bool reinstallEnabled() const;
    bool bodyIsExternal() const;

    // Which buttons can be pressed.
    bool canRestoreContainers() const;
    bool canRestoreSignature() const;
    bool canChooseOriginal() const;
    bool canRecheck() const;
    bool canOpenDataDirs() const;

    // Lifecycle and buttons.
    void appear();
    void recordsChanged();
    void disappear();
    void refreshSignatureState();
    void scanContainerItems();
    void restoreAllContainerItems();
    void showAppRunningRestoreError();
    void restoreSignature();
    void chooseOfficialOriginal();
    void moveBackOrReinstall();
    void openDataDirs();
    void recheck();
    void dismiss();
    bool hasChooseOriginal() const { return static_cast<bool>(host_.onChooseOfficialOriginal); }

    // The container rows of a data scan that step 1 must bring back.
    static std::vector<DataDirItem> containerItems(const std::vector<DataDirItem>& items);

    // Waits for every thread the model started (tests).
    void waitForWork();

private:
    void changed();
    void post(std::function<void()> work);
    void startThread(std::function<void()> work);
    std::string location() const;
    void finishRestore(const std::string& operationID, bool locked, std::optional<std::string> lockMessage,
                       std::optional<SignatureRepairRestoreWorkflow::Outcome> outcome);

    AppItem app_;
    Host host_;
    Services services_;
    std::vector<std::thread> threads_;
    std::shared_ptr<SignatureRepairModel*> alive_;
};

}  // namespace moorwick
