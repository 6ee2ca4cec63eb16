// The window's side of its flows: each model's host bound to the window's
// services, widgets and sheets; the sheet of the moves' and signatures'
// questions; the search-exclusion sheet; and what a language switch hands on.
// The decisions are the models' (AppListFlow, MoveFlow, SignatureFlow,
// AppRowActions, SearchExclusionFlow, WindowWatch, WindowPrompts).
#include "core/l10n/Localization.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/portable/PathEntry.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/LegacyPermissionPrompt.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"
#include "ui/readiness/ReadinessCheckSheet.hpp"
#include "ui/settings/AppStoreExternalInstallSection.hpp"
#include "ui/update/AppUpdateSheet.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>

namespace moorwick {

namespace {

// Runs work on the interface thread, whatever became of the window meanwhile.
void onInterfaceThread(std::function<void()> work) {
    // The call is queued even when the caller is already on the interface thread, so the work runs
    // in a later turn of the event loop and not inside the caller. The application object is the
    // receiver because a window as receiver would take its pending calls with it when destroyed.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

}  // namespace

// Builds the flows in the order of their needs. The list flow comes first: the moves take its
// transfer recorder, the row actions its search records, the exclusion and the watch a pointer to
// it. The callbacks name members such as watch_, prompts_ and signatureFlow_ that are made further
// down and use them unchecked, so no flow may be set to work before this method has returned.
void ContentView::makeFlows() {
    // Turns null when the window is destroyed, which lets queued work find out that its window has
    // gone.
    QPointer<ContentView> self(this);
    // Runs work on the interface thread while the window is there.
    const auto post = [self](std::function<void()> work) {
        // The window is tested when the work runs, not when it is posted: a scan that ends after
        // the window closed is dropped here without touching freed members.
        onInterfaceThread([self, work = std::move(work)] {
            if (self) work();
        });
    };
    // Unlike post, this holds the bare window pointer, so it may be called only while the window
    // exists. Work that runs on a background thread has to return through post before it touches
    // the state or a widget.
    const auto background = [this](std::function<void()> work) { runInBackground(std::move(work)); };

    AppListFlow::Host lists;
    lists.state = &state_;
    lists.operationState = services_.operationState;
    lists.taskCenter = services_.taskCenter;
    lists.defaults = services_.defaults;
    lists.listCache = services_.listCache;
    lists.sizeCache = services_.sizeCache;
    lists.localAppsPath = services_.localAppsPath;
    lists.runningApplications = services_.runningApplications;
    lists.signatureBackups = services_.signatureBackups;
    lists.relocationOptions = services_.relocationOptions;
    lists.searchRecords = services_.searchRecords;
    lists.externalFolderPresent = services_.externalFolderPresent;
    lists.guardianReady = services_.guardianReady;
    lists.post = post;
    lists.runInBackground = background;
    lists.changed = [this] { scheduleRender(); };
    lists.externalFolderStored = [this] {
        refreshChrome();
        emit externalDriveChanged();
    };
    lists.externalFolderListed = [this] {
        watch_->startExternalMonitoring();
        // The agents follow the new target (the library image it may lie in).
        if (services_.agentSelectionChanged) services_.agentSelectionChanged();
        // The guidance reads the external folder through its own callback at the time of the call,
        // so it judges the folder that has just been listed.
        prompts_->refreshGuidance();
    };
    lists.scanFoldersChanged = [this] { watch_->localFoldersChanged(); };
    lists.readmeUpkeep = services_.readmeUpkeep;
    lists.localScanned = [this](const std::vector<SignatureReplacedApp>& replaced) {
        signatureFlow_->presentSignatureRepairReminderIfNeeded(replaced);
    };
    lists.scanFinished = [this](Side side) { emit scanFinished(static_cast<int>(side)); };
    // The host is moved away here, so callbacks have to be set above this line. Everything below
    // that reads lists_ relies on it existing from here on.
    lists_ = std::make_unique<AppListFlow>(std::move(lists));

    MoveFlow::Host moves;
    moves.state = &state_;
    moves.taskCenter = services_.taskCenter;
    moves.defaults = services_.defaults;
    moves.relocationOptions = services_.relocationOptions;
    moves.localAppsPath = services_.localAppsPath;
    moves.post = post;
    // May be called as often as the flow likes: presentSheets leaves a question alone that is
    // already on screen, and render rebuilds the panes only for a changed key.
    moves.changed = [this] {
        presentSheets();
        scheduleRender();
    };
    moves.showError = [this](const std::string& title, const std::string& message) { showError(title, message); };
    // Captures the task center and not the window, because the row actions receive a copy of this
    // callback as well. An id the center no longer knows opens nothing.
    moves.openJobDetail = [center = services_.taskCenter](const std::string& id) {
        if (!center) return;
        if (auto job = center->job(id)) center->openJobDetail(*job);
    };
    moves.openPermissionSettings = services_.openPermissionSettings;
    // The new jobs are followed before the card is refreshed, so that the refresh already counts
    // them.
    moves.submitted = [this](const std::vector<std::string>& ids) {
        moveProgress_->follow(ids);
        refreshMoveProgress();
    };
    moves.recordTransfer = lists_->transferRecorder();
    moves.transferred = [this](const AppListTransfer& transfer) { lists_->recordCompletedTransfer(transfer); };
    moves.jobEnded = [this](const std::string&) { lists_->refreshAfterTransferJob(); };
    // Copied before the host is moved into the flow; read afterwards, the member could be empty
    // and the rows would have no way to open a job.
    auto openJobDetail = moves.openJobDetail;
    moveFlow_ = std::make_unique<MoveFlow>(std::move(moves));
    makeSignatureFlow();
    moveProgress_ = std::make_unique<MoveProgress>(services_.taskCenter);

    AppRowActions::Host rows;
    rows.operationState = services_.operationState;
    rows.relocationOptions = services_.relocationOptions;
    rows.repairDock = services_.flows.repairDock;
    // A pointer into the list flow, not a copy. It stays valid because lists_ is declared before
    // rowActions_ and is therefore destroyed after it.
    rows.searchRecords = &lists_->searchRecords();
    // Posts without the window test, so that the end of an action is still delivered when the
    // window has gone. Work posted this way must not assume that the window exists.
    rows.post = onInterfaceThread;
    rows.setProgress = [this](std::optional<ProgressOverlayValues> values) { setProgress(std::move(values)); };
    rows.confirm = [this](const std::string& title, const std::string& message, const std::string& confirm) {
        if (services_.confirm) return services_.confirm(title, message, confirm);
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(message),
                        QMessageBox::NoButton, this);
        auto* cancel = box.addButton(QString::fromStdString(localized("取消")), QMessageBox::RejectRole);
        auto* remove = box.addButton(QString::fromStdString(confirm), QMessageBox::DestructiveRole);
        // Return chooses cancel, so the destructive answer takes a deliberate click. Closing the
        // box counts as a refusal too, since only the clicked remove button yields true.
        box.setDefaultButton(cancel);
        box.exec();
        return box.clickedButton() == remove;
    };
    rows.alert = [this](const std::string& title, const std::string& message) {
        if (services_.alert) services_.alert(title, message);
        else QMessageBox::information(this, QString::fromStdString(title), QString::fromStdString(message));
    };
    rows.showError = [this](const std::string& title, const std::string& message) { showError(title, message); };
    rows.claimingJob = [this](const AppItem& app) { return moveFlow_->claimingJob(app); };
    rows.openJobDetail = openJobDetail;
    rows.portalRemoved = [this] {
        lists_->scan(true, false, false);
        lists_->scan(false, true, false);
    };
    rowActions_ = std::make_unique<AppRowActions>(std::move(rows));

    SearchExclusionFlow::Host exclusion;
    exclusion.operationState = services_.operationState;
    exclusion.relocationOptions = services_.relocationOptions;
    exclusion.lists = lists_.get();
    // Asked anew on each call, because the user can choose another folder after the flow was made.
    exclusion.externalFolder = [this] { return state_.externalDrivePath; };
    exclusion.post = onInterfaceThread;
    exclusion.runInBackground = background;
    exclusion.passEnded = [this] { watch_->startExternalMonitoring(); };
    searchExclusion_ = std::make_unique<SearchExclusionFlow>(std::move(exclusion));
    makeWatchAndPrompts(post, background);
}

// Takes the two closures of makeFlows so that these models share its window test and its runner.
// The hosts store copies, since the originals are locals of the caller.
void ContentView::makeWatchAndPrompts(const std::function<void(std::function<void()>)>& post,
                                      const std::function<void(std::function<void()>)>& background) {
    WindowWatch::Host watch;
    watch.state = &state_;
    watch.lists = lists_.get();
    watch.operationState = services_.operationState;
    watch.defaults = services_.defaults;
    watch.maintenance = services_.maintenance;
    watch.watchesFolders = services_.watchesFolders;
    watch.mountedExternalVolumeRoot = services_.storage.mountedExternalVolumeRoot;
    watch.ejection = services_.storage.ejection;
    watch.post = post;
    watch.runInBackground = background;
    watch.applicationExited = [this] { emit applicationExited(); };
    watch_ = std::make_unique<WindowWatch>(std::move(watch));

    WindowPrompts::Host prompts;
    prompts.appStoreInstall = services_.appStoreInstall;
    prompts.permissionReadiness = services_.permissionReadiness;
    prompts.legacyPermissionCheck = services_.legacyPermissionCheck;
    prompts.checkForUpdates = services_.checkForUpdates;
    prompts.externalFolder = [this] { return state_.externalDrivePath; };
    prompts.post = post;
    prompts.runInBackground = background;
    // Without an operation state nothing counts as blocking, and the settings page alone holds the
    // guidance back.
    prompts.guidanceMayShow = [this] {
        return navigation_.mainTab != MainTab::settings &&
               !(services_.operationState && services_.operationState->blocksInteraction());
    };
    prompts.offersSettings = [this] { return services_.pages.count(MainTab::settings) > 0; };
    prompts.openAppStoreSettings = [] { AppStoreExternalInstallSection::openAppStoreSettings(); };
    prompts.externalInstallReady = [this] { lists_->scan(false, true, false); };
    // The guidance and the permission question have a sheet host each, apart from the one
    // presentSheets fills. These two are used unchecked, so both must exist before the prompts are
    // asked anything.
    prompts.guidanceShown = [this] { return guidanceSheet_->request().has_value(); };
    prompts.promptShown = [this] { return sheets_->request().has_value(); };
    prompts.showGuidance = [this](std::optional<WarningSheetRequest> request) {
        guidanceSheet_->setRequest(std::move(request));
    };
    prompts.showPermissionPrompt = [this](const LegacyPermissionResetter::ResetPrompt& prompt) {
        LegacyPermissionPromptActions actions;
        QPointer<ContentView> window(this);
        actions.openSettings = [window](LegacyPermissionResetter::PermissionKind kind) {
            if (!window || !window->services_.openPermissionSettings) return;
            // The dismiss callback may come late and from another thread. It therefore goes to the
            // interface thread first and tests the window there, before it takes the sheet down.
            window->services_.openPermissionSettings(kind, [window] {
                onInterfaceThread([window] {
                    if (window) window->sheets_->setRequest(std::nullopt);
                });
            });
        };
        // After the asking sheet has gone, so that the two never overlap.
        actions.openReadinessCheck = [window] {
            onInterfaceThread([window] {
                if (window) ReadinessCheckDialog::present(window->window());
            });
        };
        sheets_->setRequest(makeLegacyPermissionResetRequest(prompt, std::move(actions)));
    };
    prompts.showUpdate = [this](const AppUpdateInfo& update) {
        // Made when the first update is found and kept; a later find only replaces the update it
        // shows.
        if (!updatePresentation_) updatePresentation_ = new AppUpdatePresentation(this, services_.updateViews.completed());
        updatePresentation_->setUpdate(update);
    };
    prompts_ = std::make_unique<WindowPrompts>(std::move(prompts));
}

// --- The question sheet ----------------------------------------------------------------------

void ContentView::presentSheets() {
    // The flows can report a change before the interface is built; their questions then wait in
    // the slots until a later call.
    if (!sheetHost_) return;
    // The first slot that holds a question is shown; answering it empties
    // the slot, runs the answer and shows whatever the answer asked next.
    MoveFlowSlots& pending = moveFlow_->questions();
    std::optional<WarningSheetRequest> next;
    std::function<void()> clear;
    // The order of this list is the order of precedence. With both protectedAppsRequest and
    // appReplacementRequest filled, the first is shown, and the second follows when the answer to
    // the first calls presentSheets again.
    for (auto* slot : {&pending.appMigrationRiskRequest, &pending.protectedAppsRequest, &pending.storageLimitationRequest,
                       &pending.appReplacementRequest, &pending.degradedRestoreRequest}) {
        if (!*slot) continue;
        next = **slot;
        // The id is compared because the slot may hold a newer question by the time the sheet is
        // answered; only the question that was shown is removed. The captured pointer leads into
        // the move flow's own slots, so it outlasts this call.
        clear = [slot, id = next->id] {
            if (*slot && (*slot)->id == id) slot->reset();
        };
        break;
    }
    // This slot keeps a selection, not a finished request, so the request is built here from the
    // current update context. It takes over the selection's id; that is how later calls recognise
    // the open sheet and how clear finds what to empty. An open sheet keeps the context it was
    // built with.
    if (!next && pending.updateProtectionSelection) {
        next = move_requests::updateProtectionRequest(*pending.updateProtectionSelection, lists_->updateContext());
        next->id = pending.updateProtectionSelection->id;
        clear = [&pending, id = next->id] {
            if (pending.updateProtectionSelection && pending.updateProtectionSelection->id == id)
                pending.updateProtectionSelection.reset();
        };
    }
    // Stands in while there is no signature flow. Its slots are empty, so no closure below ends up
    // pointing at this local.
    SignatureFlowSlots none;
    SignatureFlowSlots& signatures = signatureFlow_ ? signatureFlow_->pending() : none;
    // Signature questions come after those of the moves, and again the first filled slot wins:
    // once next is set, the rest are passed over and wait for a later call.
    for (auto* slot : {&signatures.manualResignRequest, &signatures.signatureRestoreSourceRequest,
                       &signatures.signatureRepairReminderRequest}) {
        if (next || !*slot || slot == nullptr) continue;
        next = **slot;
        clear = [slot, id = next->id] {
            if (*slot && (*slot)->id == id) slot->reset();
        };
    }
    if (!next) {
        if (sheetHost_->request()) sheetHost_->setRequest(std::nullopt);
        return;
    }
    // The same question is already up. Setting it again on every change of a flow would replace a
    // sheet the user is reading.
    if (sheetHost_->request() && sheetHost_->request()->id == next->id) return;
    // The slot is emptied before the handler runs, so the handler can put a follow-up question
    // into the same slot. A request without a handler still needs the wrapping: if a plain cancel
    // left its slot filled, the closing presentSheets would bring the same question straight back.
    auto wrap = [this, clear](std::function<void()> handler) {
        return [this, clear, handler] {
            clear();
            if (handler) handler();
            presentSheets();
        };
    };
    // Wraps the handlers of a copy; the request in the slot keeps its own. Otherwise each further
    // pass over a waiting question would add another layer.
    for (auto& action : next->actions) action.handler = wrap(action.handler);
    next->onCancel = wrap(next->onCancel);
    sheetHost_->setRequest(std::move(next));
}

// --- The search-exclusion sheet ----------------------------------------------------------------

void ContentView::presentSearchExclusion() {
    if (!state_.externalDrivePath) return;
    // The pointer clears itself when the closed sheet is deleted, so a second request raises an
    // open sheet and one after closing builds a new sheet.
    if (searchExclusionSheet_) {
        searchExclusionSheet_->raise();
        return;
    }
    QPointer<ContentView> self(this);
    auto* sheet = new SearchExclusionSheet(
        [self](SearchExclusionFlow::Answer answer) {
            if (self) self->searchExclusion_->loadStatus(std::move(answer));
        },
        [self](SearchExclusionFlow::Answer answer) {
            // With the window gone no exclusion can start, but the asker still gets a report and
            // is not left waiting.
            if (self) self->searchExclusion_->exclude(std::move(answer));
            else answer(SearchExclusionFlow::busyReport());
        },
        this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    searchExclusionSheet_ = sheet;
    // Returns at once, unlike exec, so the answers arrive through the callbacks while the event
    // loop goes on.
    sheet->open();
}

// --- A language switch ---------------------------------------------------------------------------

ContentView::LanguageSwitchMemory ContentView::memoryForLanguageSwitch() const {
    // The values follow the declaration order of LanguageSwitchMemory. The first two are both
    // bool, so swapping them would compile and mix up the guidance with the permission check.
    return {guidanceSheet_->request().has_value(), prompts_->legacyPermissionsChecked(), navigation_.mainTab,
            navigation_.selectedDataDirsTab, state_.selectedLocalApps, state_.selectedExternalApps,
            state_.selectedDataDirsApp};
}

void ContentView::appearInNewLanguage(const LanguageSwitchMemory& earlier) {
    // A language switch is no start-up: the guidance comes back only when
    // it was up, now in the new language.
    prompts_->setLegacyPermissionsChecked(earlier.legacyPermissionChecked);
    // Holds for the one appear call below and is then set back, so that a later ordinary
    // appearance evaluates the guidance again.
    evaluatesGuidanceOnAppear_ = earlier.guidanceShown;
    appear();
    evaluatesGuidanceOnAppear_ = true;
    // The page as the user would choose it again once the window is up; the
    // chosen applications after the lists have their sources (taking one
    // empties the choice), and one the new scan no longer lists drops out.
    // The data page reads its application from the window's state when it
    // is made, so that one is back before the page is.
    state_.selectedDataDirsApp = earlier.dataDirsApp;
    // Set before the page is selected, so that the data page opens on its earlier tab.
    navigation_.selectedDataDirsTab = earlier.dataTab;
    selectTab(earlier.tab);
    state_.selectedLocalApps = earlier.selectedLocalApps;
    state_.selectedExternalApps = earlier.selectedExternalApps;
    // The selections were written straight into the state, which reports no change to anyone, so
    // the render has to be asked for here.
    scheduleRender();
}

}  // namespace moorwick
