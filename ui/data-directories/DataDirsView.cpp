/*
 * Shows the two tabs of the data-directories screen and opens, one at a time, the sheets its model
 * asks for. A change in the model queues one refresh on the event loop; refresh() creates panes on
 * demand, redraws them from the state and ends in presentSheets(). There presentedKey_, a kind and
 * for some kinds an id, is compared with the state, so a sheet no longer wanted goes before the
 * next one opens. Closing a sheet updates the state, which leads to the next pass. The refresh and
 * close callbacks first check the shared flag alive_, which the destructor clears.
 */
#include "ui/data-directories/DataDirsView.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/CleanupResolutionSheet.hpp"
#include "tasks/PendingItems.hpp"
#include "ui/data-directories/ToolDirsPane.hpp"
#include "ui/kit/AppPageVisibility.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/readiness/ReadinessCheckSheet.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <sstream>

namespace moorwick {
namespace {

using interface_text::q;

}  // namespace

DataDirsView::DataDirsView(DataDirsScreen::Host host, DataDirsScreen::Services services, bool isActive,
                           Presentation presentation, QWidget* parent)
    : QWidget(parent), presentation_(std::move(presentation)) {
    setObjectName("dataDirsView");
    auto outer = host.changed;
    std::weak_ptr<bool> alive = alive_;
    // Wraps the host's own callback before the host is moved into the screen. The wrapper merely
    // queues a refresh, so a change reported while the screen is still being constructed does not
    // touch the empty screen_.
    host.changed = [this, alive, outer] {
        if (auto a = alive.lock(); a && *a) scheduleRefresh();
        if (outer) outer();
    };
    screen_ = std::make_unique<DataDirsScreen>(std::move(host), std::move(services), isActive);
    requests_ = std::make_unique<WarningSheetHost>(this);
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(10, 2, 10, 10);
    refresh();
}

// The flag drops first, so callbacks set off by the teardown find it false and return. The dialogs
// and the request host go before the screen because their handlers hold pointers to it or into its
// state.
DataDirsView::~DataDirsView() {
    *alive_ = false;
    closePresented();
    requests_.reset();
    screen_.reset();
}

void DataDirsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    screen_->appear();
}

void DataDirsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A page merely hidden behind another stays; the model hears of it through its activity.
}

// Folds any number of changes in one turn of the event loop into a single refresh. The flag is
// lowered before refresh() runs, so a change made during the refresh queues another pass instead
// of being lost.
void DataDirsView::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, this, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        refreshScheduled_ = false;
        refresh();
    });
}

void DataDirsView::refresh() {
    const auto& s = screen_->state();
    // A pane is built the first time its tab is selected or the state says it was opened, and is
    // then kept. Switching tabs just changes the current widget, so a pane's own state survives.
    if (!toolPane_ && (s.selectedTab == DataDirsTab::toolDirs || s.hasOpenedToolDirs)) {
        toolPane_ = new ToolDirsPane(*screen_, this);
        stack_->addWidget(toolPane_);
    }
    if (!appPane_ && (s.selectedTab == DataDirsTab::appDirs || s.hasOpenedAppDirs)) {
        appPane_ = new AppDataPane(*screen_, screen_->services().defaults, this);
        stack_->addWidget(appPane_);
    }
    const bool tools = s.selectedTab == DataDirsTab::toolDirs;
    if (tools && toolPane_) stack_->setCurrentWidget(toolPane_);
    if (!tools && appPane_) stack_->setCurrentWidget(appPane_);
    // Both existing panes are refreshed, including the one behind, so it is up to date when its
    // tab returns. The app pane also learns whether it is really on show: the page visible and the
    // tool tab not selected.
    if (toolPane_) toolPane_->refresh();
    if (appPane_) {
        appPane_->refresh();
        appPane_->setPageActive(s.isVisible && !tools);
    }
    setEnabled(!screen_->services().operationState->blocksInteraction());
    presentSheets();
}

// presented_ is emptied before hide(), so a handler set off by hiding sees no sheet. deleteLater()
// is used because the call may come from within the dialog's own signal. Requests drawn by
// requests_ are not in presented_: for those just the key is cleared here, and the caller must
// also call setRequest.
void DataDirsView::closePresented() {
    if (presented_) {
        QDialog* old = presented_;
        presented_ = nullptr;
        old->hide();
        old->deleteLater();
    }
    presentedKey_.clear();
}

// Returns true when the slot holds a request, whether newly shown or already up, which tells
// presentSheets to stop looking.
bool DataDirsView::presentRequest(std::optional<WarningSheetRequest>& slot, std::function<void()> onCleared) {
    if (!slot) return false;
    const std::string key = "request:" + slot->id;
    if (presentedKey_ == key) return true;
    closePresented();
    // The handlers are wrapped on a copy, which leaves the request in the state as it was. The
    // wrappers hold the original handlers by value, so an answer can still run after the slot, and
    // the request in it, has been emptied.
    WarningSheetRequest shown = *slot;
    const std::string id = shown.id;
    // Points into the screen's state, so the slot passed in must be a member that lives as long as
    // the screen. The id check in the wrapper keeps a late answer from emptying a slot that
    // meanwhile holds a different request.
    std::optional<WarningSheetRequest>* bound = &slot;
    std::weak_ptr<bool> alive = alive_;
    auto wrap = [this, alive, bound, id, onCleared](std::function<void()> handler) {
        return [this, alive, bound, id, onCleared, handler] {
            if (auto a = alive.lock(); !a || !*a) return;
            // The binding empties first, then the answer runs.
            if (*bound && (*bound)->id == id) bound->reset();
            presentedKey_.clear();
            if (handler) handler();
            scheduleRefresh();
        };
    };
    shown.onCancel = wrap(shown.onCancel);
    for (auto& action : shown.actions) action.handler = wrap(action.handler);
    requests_->setRequest(shown);
    presentedKey_ = key;
    return true;
}

// Works in two steps: first drop what the state no longer wants, then, if nothing is left up, open
// the first wanted sheet. Calling it again with an unchanged state leaves the current sheet alone.
void DataDirsView::presentSheets() {
    auto& s = screen_->state();
    // What is up now and no longer wanted goes first.
    if (presentedKey_.rfind("request:", 0) == 0) {
        // 8 is the length of "request:", so "request:abc" yields "abc". The key does not say which
        // slot the request came from, so all four are searched for the id.
        const std::string id = presentedKey_.substr(8);
        bool held = false;
        for (auto* slot : {&s.confirmRequest, &s.managedLinkNormalizationRequest, &s.migrationRiskRequest,
                           &s.mountMigrationRequest})
            if (*slot && (*slot)->id == id) held = true;
        if (!held) {
            requests_->setRequest(std::nullopt);
            presentedKey_.clear();
        }
    } else if (presentedKey_.rfind("password:", 0) == 0) {
        // Comparing the id, not just whether a request exists, also closes the sheet when its
        // request was replaced by another.
        if (!s.encryptedMigrationRequest || presentedKey_ != "password:" + s.encryptedMigrationRequest->id) closePresented();
    } else if (presentedKey_.rfind("wechat:", 0) == 0) {
        if (!s.weChatMigrationItem || presentedKey_ != "wechat:" + s.weChatMigrationItem->id()) closePresented();
    } else if (presentedKey_ == "cleanup" && !s.cleanupResolution) {
        closePresented();
    } else if (!presentedKey_.empty() && !presented_) {
        // Reached by the kinds without an id, when the dialog behind the key no longer exists.
        // Without this the stale key would block further sheets at the test below.
        presentedKey_.clear();
    }
    // One sheet at a time; the next waits until it has closed.
    if (!presentedKey_.empty()) return;
    // The order is the priority, and what is passed over stays in the state for a later pass. With
    // both confirmRequest and showError set, the confirmation comes up first and the error waits
    // until it is answered.
    if (s.weChatMigrationItem) return presentWeChat();
    if (s.encryptedMigrationRequest) return presentPassword();
    if (presentRequest(s.confirmRequest)) return;
    if (presentRequest(s.managedLinkNormalizationRequest, [this] { screen_->clearManagedLinkNormalizationState(); })) return;
    if (presentRequest(s.migrationRiskRequest)) return;
    if (presentRequest(s.mountMigrationRequest)) return;
    if (s.showReadinessCheck) return presentReadiness();
    if (s.cleanupResolution) return presentCleanup();
    if (s.showError) return presentError();
}

void DataDirsView::presentWeChat() {
    const DataDirItem item = *screen_->state().weChatMigrationItem;
    requests_->setRequest(std::nullopt);
    closePresented();
    auto* dialog = new QDialog(window(), Qt::Sheet);
    dialog->setObjectName("weChatMigrationDialog");
    dialog->setWindowModality(Qt::WindowModal);
    sheet_frame::apply(dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the dialog's size to its layout, so it follows the sheet when the content grows or
    // shrinks.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    DataDirsScreen* screen = screen_.get();
    std::weak_ptr<bool> alive = alive_;
    const std::string id = item.id();
    // Shared by cancelling, by rejecting the dialog and by the end of a confirmation. The item is
    // cleared only if it is still the one this dialog was opened for, so a newer one is kept.
    auto dismiss = [this, alive, id, dialog] {
        if (auto a = alive.lock(); !a || !*a) return;
        auto& current = screen_->state().weChatMigrationItem;
        if (current && current->id() == id) current.reset();
        presentedKey_.clear();
        dialog->hide();
        dialog->deleteLater();
        scheduleRefresh();
    };
    const std::string home = screen_->services().homeDirectory;
    ContainerMountStore* store = screen_->services().store;
    // Captures the home path and the store pointer, not the view, because the sheet gets it
    // together with a background runner. Each call builds its own service, so no service is shared
    // between measurements.
    auto measure = [home, store](const std::string& account, const std::string& container) {
        WeChatAccountMigrationService service;
        service.policy = PartialWeChatMigrationPolicy(home, container);
        service.store = store;
        return service.measure(account);
    };
    auto* sheet = new WeChatAccountMigrationSheet(
        item, screen_->state().weChatContainerIdentifier,
        [screen, dismiss](WeChatAccountMigrationService::Mode mode,
                          std::optional<WeChatAccountMigrationService::Sizing> sizing) {
            // Must come before dismiss(), which empties weChatMigrationItem; the confirmation thus
            // runs while the state still holds the item.
            screen->confirmWeChatMigration(mode, sizing);
            dismiss();
        },
        dismiss, measure, runInBackground, dialog);
    layout->addWidget(sheet);
    connect(dialog, &QDialog::rejected, this, dismiss);
    presented_ = dialog;
    presentedKey_ = "wechat:" + id;
    dialog->open();
}

void DataDirsView::presentPassword() {
    // A copy, which the confirmation callback captures too, so it does not depend on the slot
    // still being filled when the password is entered.
    const EncryptedMigrationRequest request = *screen_->state().encryptedMigrationRequest;
    const std::string key = "password:" + request.id;
    if (presentedKey_ == key) return;
    requests_->setRequest(std::nullopt);
    closePresented();
    DataDirsScreen* screen = screen_.get();
    auto* dialog = new VolumePasswordDialog(
        request.isCreating(), [screen, request](const APFSVolumeEncryption::Credentials& credentials) {
            screen->confirmEncryptedRequest(request, credentials);
        },
        window(), presentation_.runPassword ? presentation_.runPassword : BackgroundRunner(runInBackground));
    dialog->setObjectName("volumePasswordDialog");
    std::weak_ptr<bool> alive = alive_;
    // Just rejection is handled here. After a confirmation the key stays until presentSheets finds
    // the request gone or replaced. The id test keeps this dialog from cancelling a different
    // request.
    connect(dialog, &QDialog::rejected, this, [this, alive, id = request.id] {
        if (auto a = alive.lock(); !a || !*a) return;
        const auto& current = screen_->state().encryptedMigrationRequest;
        if (current && current->id == id) screen_->cancelEncryptedRequest();
        presentedKey_.clear();
    });
    presented_ = dialog;
    presentedKey_ = key;
    dialog->open();
}

void DataDirsView::presentReadiness() {
    if (presented_) return;
    std::weak_ptr<bool> alive = alive_;
    auto closed = [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        presentedKey_.clear();
        screen_->readinessCheckDismissed();
    };
    // A dialog from the presentation hook is handed `closed` and has to call it itself; the
    // built-in one, used when there is no hook or it returns null, is connected through finished.
    QDialog* dialog = presentation_.readinessCheck ? presentation_.readinessCheck(window(), closed) : nullptr;
    if (!dialog) {
        dialog = new ReadinessCheckDialog(window());
        connect(dialog, &QDialog::finished, this, closed);
    }
    presented_ = dialog;
    presentedKey_ = "readiness";
    dialog->open();
}

// Requires cleanupResolution to hold a value, since it is dereferenced unchecked. `later` decides
// when an action reaches the screen: presentCleanup passes one that waits for the next turn of the
// event loop, so the sheet's own handler returns first.
CleanupResolutionModel::Inputs DataDirsView::cleanupInputs(DataDirsScreen& screen, const Later& later) {
    const auto& s = screen.state();
    CleanupResolutionModel::Inputs in;
    const CleanupResolution resolution = *s.cleanupResolution;
    // After a restore the sheet is limited to the transfers retained for the given paths. The
    // other branch takes everything pending, and alone offers retrying all and restoring a folder
    // pair.
    if (resolution.kind == CleanupResolution::Kind::restored) {
        in.transfers = DataCleanupResolution::retainedTransfers(s.dataTransfers, resolution.paths);
        in.title = localized("已还原到本地");
    } else {
        in.transfers = s.dataTransfers;
        in.pendingCleanups = s.pendingCleanups;
        in.preservedMaterials = s.preservedMaterials;
        for (const auto& link : s.unpairedFolderLinks) in.unpairedFolders.push_back(pending_items::unpairedFolderItem(link));
        for (const auto& mount : s.unpairedFolderVolumes) in.unpairedFolders.push_back(pending_items::unpairedFolderItem(mount));
        in.unreadableRecords = s.unreadableTransfers;
        in.onRestorePair = [later](const std::string& id) {
            later([id](DataDirsScreen& sc) { sc.restoreFolderPair(id); });
        };
        in.title = localized("全部待处理项");
        in.onRetryAll = [later] { later([](DataDirsScreen& sc) { sc.retryPendingOperations(std::nullopt); }); };
    }
    in.currentDataPaths = s.currentDataPaths;
    // Passes one record's id, where onRetryAll passes no id to mean all of them.
    in.onRetry = [later](const std::string& id) { later([id](DataDirsScreen& sc) { sc.retryPendingOperations(id); }); };
    DataDirsScreen* changed = &screen;
    in.onChanged = [changed] { changed->refreshOperationRecords(); };
    in.onPermissions = [later] { later([](DataDirsScreen& sc) { sc.openReadinessCheck(); }); };
    return in;
}

void DataDirsView::presentCleanup() {
    if (presented_) return;
    DataDirsScreen* screen = screen_.get();
    std::weak_ptr<bool> alive = alive_;
    auto later = [alive, screen](std::function<void(DataDirsScreen&)> step) {
        // The timer has no context object, so the flag, read when it fires, is what stops a step
        // from reaching a destroyed screen.
        QTimer::singleShot(0, [alive, screen, step] {
            if (auto a = alive.lock(); a && *a) step(*screen);
        });
    };
    CleanupResolutionModel::Inputs in = cleanupInputs(*screen, later);
    CleanupResolutionModel::Services services = presentation_.cleanup;
    // Falls back to the store only when the presentation brought no forget service. With neither,
    // services.forget stays empty.
    if (!services.forget && screen->services().store)
        services.forget = [store = screen->services().store](const UnreadableDataTransfer& expected) {
            store->forgetUnreadableTransfer(expected);
        };
    auto* dialog = new CleanupResolutionDialog(CleanupResolutionModel::make(std::move(in), std::move(services)), window());
    dialog->setObjectName("cleanupResolutionDialog");
    connect(dialog, &QDialog::finished, this, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        presentedKey_.clear();
        // Must be emptied when the dialog ends, or the refresh queued next would find the
        // resolution still set and ask for the same sheet again.
        screen_->state().cleanupResolution.reset();
        scheduleRefresh();
    });
    presented_ = dialog;
    presentedKey_ = "cleanup";
    dialog->open();
}

void DataDirsView::presentError() {
    if (presented_) return;
    auto* box = makeErrorAlert(screen_->state().errorMessage, window());
    box->setWindowModality(Qt::WindowModal);
    std::weak_ptr<bool> alive = alive_;
    connect(box, &QDialog::finished, this, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        presentedKey_.clear();
        screen_->dismissError();
    });
    presented_ = box;
    presentedKey_ = "error";
    box->open();
}

QMessageBox* DataDirsView::makeErrorAlert(const std::string& message, QWidget* parent) {
    // No standard buttons are requested, so the one added below is the only one; its reject role
    // lets Escape close the alert.
    auto* box = new QMessageBox(QMessageBox::Warning, q(localized("操作失败")), q(message), QMessageBox::NoButton, parent);
    box->setObjectName("dataDirsError");
    // A plain acknowledgement: drawn as an ordinary button, whose text stays
    // readable in both appearances (the default button's fill is too light in dark).
    box->addButton(q(localized("好的")), QMessageBox::RejectRole)->setAutoDefault(false);
    return box;
}

// Null when nothing is up or when another kind of dialog is, as the cast checks the real type.
VolumePasswordDialog* DataDirsView::passwordSheet() const { return dynamic_cast<VolumePasswordDialog*>(presented_.data()); }

// The key stands in for a type check: "cleanup" is set only together with a
// CleanupResolutionDialog in presented_, which makes the static cast valid.
CleanupResolutionDialog* DataDirsView::cleanupSheet() const {
    return presentedKey_ == "cleanup" ? static_cast<CleanupResolutionDialog*>(presented_.data()) : nullptr;
}

}  // namespace moorwick
