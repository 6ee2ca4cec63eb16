/*
 * Shows the eject button with its menu and passes chosen entries to the ejection controller.
 * Changes in the controller, the image controller or the program's operations lead to refresh,
 * which redraws the button, rebuilds the menu if its entries differ and decides whether the
 * polling timer runs. Volume notifications and the timer ask the controller to refresh instead,
 * and the widget follows through its observer there. Showing the widget starts disk observation,
 * hiding it ends it. Callbacks that may outlast the widget reach it through alive_, which the
 * destructor sets to null.
 */
#include "ui/sidebar/DiskEjectionControls.hpp"

#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/sidebar/AppLibraryImageController.hpp"

#include <QApplication>
#include <QEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

namespace moorwick {
namespace {

// Returns at once, since open does not wait for an answer; the box deletes itself when closed. The
// callback hangs on finished rather than on the button, so closing with Escape runs it too.
void showEjectionAlert(QWidget* parent, const QString& title, const QString& message, std::function<void()> dismissed) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, parent);
    box->addButton(localizedText("好"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [dismissed] {
        if (dismissed) dismissed();
    });
    box->open();
}

}  // namespace

DiskEjectionControls::DiskEjectionControls(DiskEjectionController& controller, AppOperationState& operations,
                                           AppLibraryImageController& images, Options options, QWidget* parent)
    : CompactMenuButton(parent),
      controller_(controller),
      operations_(operations),
      images_(images),
      options_(std::move(options)),
      alive_(std::make_shared<DiskEjectionControls*>(this)) {
    // Filled in before any observer is registered, so showErrorIfAny can call it without a check.
    if (!options_.alert) options_.alert = showEjectionAlert;
    setObjectName("diskEjectionControls");
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(26, 26);
    setShowsMenuArrow(!options_.compact);
    menu_ = new QMenu(this);
    menu_->setObjectName("diskEjectionMenu");
    setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, &DiskEjectionControls::rebuildMenu);
    loop_ = new QTimer(this);
    loop_->setInterval(options_.refreshInterval);
    connect(loop_, &QTimer::timeout, this, [this] {
        // The loop ends by itself once nothing is pending any more.
        if (!controller_.state().needsRefresh && controller_.state().pauses.empty()) return reconsiderLoop();
        // Only asks the controller for new readings; the button changes when the observer below is
        // called.
        controller_.refresh();
    });
    // Captures the bare this, so it relies on the destructor removing the observer.
    controllerObserver_ = controller_.addObserver([this] {
        refresh();
        showErrorIfAny();
    });
    connect(&images_, &AppLibraryImageController::changed, this, &DiskEjectionControls::refresh);
    // The shared cell holds the widget's address. Work that finds the cell gone or null does
    // nothing, so callbacks need not keep the widget alive.
    std::weak_ptr<DiskEjectionControls*> alive = alive_;
    // Queues work on the application object's thread, so an observer may be called from another
    // thread without touching the widget there. Whether the widget still lives is checked when the
    // work runs, not when it is queued, because it can be destroyed in between.
    auto onInterfaceThread = [alive](std::function<void(DiskEjectionControls&)> work) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, work] {
                if (auto self = alive.lock(); self && *self) work(**self);
            },
            Qt::QueuedConnection);
    };
    operationsObserver_ = operations_.addObserver([onInterfaceThread] {
        onInterfaceThread([](DiskEjectionControls& self) { self.refresh(); });
    });
    if (options_.followsVolumeNotifications) {
        auto& center = workspace::notificationCenter();
        // Each name gets its own token, and the destructor needs all of them to unregister.
        for (const char* name : {workspace::notification::didMount, workspace::notification::didUnmount})
            volumeObservers_.push_back(center.addObserver(name, [onInterfaceThread](const std::string&) {
                onInterfaceThread([](DiskEjectionControls& self) { self.controller_.refresh(); });
            }));
    }
    refresh();
    // An appearance switch restyles the whole application, and this button's
    // own palette follows only later: the symbol takes the application's
    // appearance, and is drawn again once the switch is over.
    AppAppearance::redrawAfterSwitch(this, [this] { refresh(); });
}

DiskEjectionControls::~DiskEjectionControls() {
    *alive_ = nullptr;
    // Removing observers does not recall work already queued; that work finds the null set just
    // above and stops.
    controller_.removeObserver(controllerObserver_);
    operations_.removeObserver(operationsObserver_);
    for (uint64_t token : volumeObservers_) workspace::notificationCenter().removeObserver(token);
}

void DiskEjectionControls::setExternalPath(const std::optional<std::string>& externalPath) {
    externalPath_ = externalPath;
    refresh();
}

DiskEjectionMenu::Inputs DiskEjectionControls::inputs() const {
    return {externalPath_, images_.record(), operations_.isBusy()};
}

std::vector<DiskEjectionMenu::Entry> DiskEjectionControls::entries() const {
    return DiskEjectionMenu::entries(inputs(), controller_);
}

bool DiskEjectionControls::isRefreshLoopRunning() const { return loop_->isActive(); }

void DiskEjectionControls::refresh() {
    const auto in = inputs();
    // Resolved against the application's palette, not the widget's own, which can still hold the
    // old appearance during a switch.
    setIcon(QIcon(SymbolImage::pixmap(DiskEjectionMenu::symbol(in, controller_),
                                      SystemColors::secondaryLabel().resolve(appearanceOf(QApplication::palette())), 16)));
    setEnabled(DiskEjectionMenu::enabled(in, controller_));
    setAccessibleName(QString::fromStdString(DiskEjectionMenu::actionTitle(in)));
    setToolTip(QString::fromStdString(DiskEjectionMenu::tooltip(in, controller_)));
    rebuildMenu();
    // Each refresh may have changed what is pending, so the timer is reconsidered last.
    reconsiderLoop();
}

void DiskEjectionControls::rebuildMenu() {
    // Also called just before the menu opens. menuEntries_ starts without a value, so the first
    // call builds the menu even if the list is empty.
    auto shown = entries();
    // The controls are refreshed whenever the window's chrome is.
    if (menuEntries_ == shown) return;
    menu_->clear();
    for (const auto& entry : shown) {
        const QString title = QString::fromStdString(entry.title);
        switch (entry.kind) {
            case DiskEjectionMenu::Entry::Kind::text: menu_->addAction(title)->setEnabled(false); break;
            case DiskEjectionMenu::Entry::Kind::divider: menu_->addSeparator(); break;
            case DiskEjectionMenu::Entry::Kind::header: menu_->addSection(title); break;
            case DiskEjectionMenu::Entry::Kind::eject:
            case DiskEjectionMenu::Entry::Kind::retry: {
                QAction* action = menu_->addAction(title);
                // The entry is captured by copy: the list is moved away below, and a click comes
                // long after this loop.
                connect(action, &QAction::triggered, this, [this, entry] { trigger(entry); });
                break;
            }
        }
    }
    menuEntries_ = std::move(shown);
}

void DiskEjectionControls::trigger(const DiskEjectionMenu::Entry& entry) {
    // A first eject names the path and no pause; a retry names the pause and no path, so it
    // reaches its own drive even if the target has changed since. Other kinds do nothing.
    if (entry.kind == DiskEjectionMenu::Entry::Kind::eject) controller_.eject(externalPath_, std::nullopt);
    else if (entry.kind == DiskEjectionMenu::Entry::Kind::retry) controller_.eject(std::nullopt, entry.pauseID);
}

// Runs while the control is on screen and a drive needs attention.
void DiskEjectionControls::reconsiderLoop() {
    // Refreshes also arrive while the widget is hidden, and without the visibility test they would
    // restart the timer that hideEvent stopped.
    const bool wanted =
        isVisible() && (controller_.state().needsRefresh || !controller_.state().pauses.empty());
    if (wanted && !loop_->isActive()) loop_->start();
    else if (!wanted && loop_->isActive()) loop_->stop();
}

void DiskEjectionControls::showErrorIfAny() {
    // One alert at a time. A failure that arrives while the widget is hidden stays in the
    // controller's state, and showEvent asks for it again.
    if (showingAlert_ || !controller_.state().errorMessage || !isVisible()) return;
    showingAlert_ = true;
    std::weak_ptr<DiskEjectionControls*> alive = alive_;
    options_.alert(window(), QString::fromStdString(DiskEjectionMenu::actionTitle(inputs())),
                   QString::fromStdString(*controller_.state().errorMessage), [alive] {
                       // The alert may be closed after the widget is gone. Otherwise the flag is
                       // reset before the message is cleared, so an observer called by the
                       // clearing is not held back by it.
                       auto self = alive.lock();
                       if (!self || !*self) return;
                       (*self)->showingAlert_ = false;
                       (*self)->controller_.clearErrorMessage();
                   });
}

void DiskEjectionControls::showEvent(QShowEvent* event) {
    CompactMenuButton::showEvent(event);
    // A further show event keeps the observation already held instead of asking for a second one.
    if (!observation_) observation_ = controller_.observeDisks();
    refresh();
    showErrorIfAny();
}

void DiskEjectionControls::hideEvent(QHideEvent* event) {
    CompactMenuButton::hideEvent(event);
    // Lets go of this widget's share of the observation; the next showEvent asks for a new one and
    // restarts the timer if something is still pending.
    observation_.reset();
    loop_->stop();
}

}  // namespace moorwick
