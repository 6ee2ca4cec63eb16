// The window's side of the signature flows: the model's host, the rows'
// re-sign, restore and repair actions, and the repair sheet.
#include "ui/main-window/ContentView.hpp"

#include "apps/running/AppRunningState.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QUrl>

namespace moorwick {

// Gives the signature flow its only way back to the window, as a set of callbacks. The window owns
// the flow, so most of them hold a plain this; those that work through the event loop need more
// care. The other functions here use signatureFlow_ without a check, so this has to run before
// them.
void ContentView::makeSignatureFlow() {
    QPointer<ContentView> self(this);
    SignatureFlow::Host host;
    host.operationState = services_.operationState;
    host.taskCenter = services_.taskCenter;
    host.defaults = services_.defaults;
    // Takes a new snapshot for each question, since an application may start or quit between two
    // steps of a flow.
    host.isRunning = [running = services_.runningApplications](const std::string& location) {
        return AppRunningState::isRunning(
            location, AppRunningState::Snapshot(running ? running() : AppRunningState::workspaceApplications()));
    };
    // The window is checked when the work runs, not when it is posted: work still queued when the
    // window goes is dropped.
    host.post = [self](std::function<void()> work) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, work = std::move(work)] { if (self) work(); }, Qt::QueuedConnection);
    };
    // Both calls compare what is wanted with what is shown, so a change that concerns neither
    // sheet leaves them as they are.
    host.changed = [this] {
        presentSheets();
        presentRepairSheet();
    };
    host.showError = [this](const std::string& title, const std::string& message) { showError(title, message); };
    host.openJobDetail = [center = services_.taskCenter](const std::string& id) {
        if (!center) return;
        if (auto job = center->job(id)) center->openJobDetail(*job);
    };
    host.setProgress = [this](std::optional<ProgressOverlayValues> values) { setProgress(std::move(values)); };
    host.scan = [this](bool local, bool external) { lists_->scan(local, external, false); };
    host.oweRescan = [this] { lists_->oweRescan(); };
    // The answer comes later, through the callback, and is empty when nothing usable was chosen.
    host.chooseOriginal = [this](std::function<void(std::optional<std::string>)> answer) {
        if (services_.chooseOriginalApplication) {
            services_.chooseOriginalApplication(std::move(answer));
            return;
        }
        QPointer<ContentView> window(this);
        auto* panel = new QFileDialog(this, localizedText("选择同版本的官方原版应用"));
        // An application bundle is a folder on disk, so the panel has to pick directories.
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly, false);
        panel->setNameFilter("*.app");
        panel->setAttribute(Qt::WA_DeleteOnClose);
        prepareFolderPanel(*panel);
        // The finished signal comes for acceptance and cancelling alike, so the flow is answered
        // either way. Accepting Sample.app passes on its path; accepting a plain folder, or
        // cancelling, passes on nothing.
        connect(panel, &QFileDialog::finished, this, [panel, answer](int result) {
            std::optional<std::string> chosen;
            const auto files = panel->selectedFiles();
            // Only an application bundle is a copy to restore from.
            if (result == QDialog::Accepted && files.size() == 1 && files.front().endsWith(".app"))
                chosen = files.front().toStdString();
            answer(chosen);
        });
        panel->open();
    };
    host.showSignatureReplacedApps = [this] {
        lists_->setLocalAppFilter(LocalAppFilter::signatureReplaced);
        selectTab(MainTab::apps);
    };
    host.moveBack = [this](const AppItem& app) { moveFlow_->performMoveBack(app); };
    host.openDataDirs = [this](const AppItem& app) {
        // The application is set before the page is selected, because the page reads it when it is
        // made.
        state_.selectedDataDirsApp = app;
        selectDataDirsTab(DataDirsTab::appDirs);
        selectTab(MainTab::dataDirs);
    };
    // The flow may hold an item from an earlier scan. This looks up the current local row by
    // standardized path and returns a copy, or nothing if the application is no longer listed.
    host.listedRow = [this](const AppItem& app) -> std::optional<AppItem> {
        const std::string wanted = volume_facts::standardizedPath(app.path);
        for (const auto& row : state_.localApps)
            if (volume_facts::standardizedPath(row.path) == wanted) return row;
        return std::nullopt;
    };
    signatureFlow_ = std::make_unique<SignatureFlow>(std::move(host), services_.signatures);
}

void ContentView::performSingleResign(const AppItem& app) { signatureFlow_->performSingleResign(app, std::nullopt); }

void ContentView::performRestoreSignature(const AppItem& app) { signatureFlow_->performRestoreSignature(app); }

void ContentView::openSignatureRepair(const AppItem& app) { signatureFlow_->openRepairSheet(app); }

// Brings the sheet in line with the flow's signatureRepairApp slot. An empty slot takes the sheet
// down, the same path leaves it alone, and another path replaces it: with A shown and B wanted, A
// is hidden and B opened in the same call.
void ContentView::presentRepairSheet() {
    const auto& wanted = signatureFlow_->pending().signatureRepairApp;
    if (repairSheet_ && (!wanted || repairSheet_->model().app().path != wanted->path)) {
        // Closed later: the sheet's own button may be what asked for it.
        repairSheet_->hide();
        repairSheet_->deleteLater();
        // Cleared at once, though the deletion is deferred, so that the code below can already
        // make the next sheet.
        repairSheet_ = nullptr;
    }
    // A sheet still held here is for the wanted application, so it keeps its model and progress.
    if (!wanted || repairSheet_) return;
    auto callbacks = signatureFlow_->repairCallbacks();
    QPointer<ContentView> self(this);
    SignatureRepairModel::Host host;
    host.operationState = services_.operationState;
    host.post = [self](std::function<void()> work) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    };
    host.onRestoreSignature = callbacks.onRestoreSignature;
    host.onMoveBack = callbacks.onMoveBack;
    host.onOpenDataDirs = callbacks.onOpenDataDirs;
    host.onDismiss = callbacks.onDismiss;
    host.onChooseOfficialOriginal = callbacks.onChooseOfficialOriginal;
    host.openAppStore = [] { QDesktopServices::openUrl(QUrl("macappstore://apps.apple.com/")); };
    host.revealInFinder = [](const std::string& url) { revealInFileViewer({url}); };
    auto model = std::make_unique<SignatureRepairModel>(
        *wanted, std::move(host), services_.repairServices ? services_.repairServices() : SignatureRepairModel::Services{});
    repairSheet_ = new SignatureRepairSheet(std::move(model), true, this);
    // Closing must not delete the sheet; it is let go only above, where the pointer is cleared
    // with it.
    repairSheet_->setAttribute(Qt::WA_DeleteOnClose, false);
    // Closing the sheet by the window's own means clears the slot too.
    connect(repairSheet_, &QDialog::rejected, this, [this] {
        // If the slot stayed filled, the closed sheet would still count as the one shown, and
        // asking for the same application again would open nothing. Emptying it first makes the
        // call below drop the sheet. When the slot is already empty there is nothing to clear.
        if (signatureFlow_->pending().signatureRepairApp) {
            signatureFlow_->pending().signatureRepairApp.reset();
            presentRepairSheet();
        }
    });
    repairSheet_->open();
}

}  // namespace moorwick
