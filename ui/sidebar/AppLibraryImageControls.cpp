/*
 * Turns the state of the controller and of the shared busy state into a button face and a menu,
 * and a picked entry into a call on the controller. News arrives two ways, as the controller's
 * `changed` signal and as a busy observer whose call is queued to the interface thread; both end
 * in `refresh()`, which takes a snapshot with `inputs()`, lets `AppLibraryImageMenu` decide label,
 * entries and enabled state, and applies the answer. `trigger()` carries out an entry, by way of a
 * panel or the creation sheet where one is needed. Failures stay in the controller until a visible
 * button has shown them and the alert was dismissed.
 */
#include "ui/sidebar/AppLibraryImageControls.hpp"

#include "core/l10n/Localization.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QApplication>
#include <QEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace moorwick {
namespace {

// Returns at once: `open()` does not wait for the user. The box deletes itself when closed, and
// `finished` comes for the button as well as for Escape, so `dismissed` runs either way.
void showAlert(QWidget* parent, const QString& title, const QString& message, std::function<void()> dismissed) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, parent);
    box->addButton(localizedText("好"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [dismissed] {
        if (dismissed) dismissed();
    });
    box->open();
}

// An existing image: on a Mac a package, here the bundle's folder.
std::optional<std::string> chooseImageWithPanel(QWidget* parent) {
    QFileDialog panel(parent, localizedText("打开已有映像…"));
    panel.setFileMode(QFileDialog::Directory);
    panel.setNameFilter(QStringLiteral("*.sparsebundle"));
    prepareFolderPanel(panel);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = panel.selectedFiles().front();
    // The name filter only steers the panel, so the suffix decides here, in any case of letters:
    // "Apps.SparseBundle" passes, while a plain folder "Apps" counts as cancelled.
    if (!chosen.endsWith(QStringLiteral(".sparsebundle"), Qt::CaseInsensitive)) return std::nullopt;
    return chosen.toStdString();
}

}  // namespace

// The controller and the busy state are held by reference and must outlive the button, whose
// destructor still calls the latter.
AppLibraryImageControls::AppLibraryImageControls(AppLibraryImageController& controller, AppOperationState& operations,
                                                 AppLibraryImageController::Ready onReady, Options options,
                                                 QWidget* parent)
    : CompactMenuButton(parent),
      controller_(controller),
      operations_(operations),
      onReady_(std::move(onReady)),
      options_(std::move(options)),
      alive_(std::make_shared<AppLibraryImageControls*>(this)) {
    // Filled in once, so that later code may use these three without a check. The other callbacks
    // stay empty when absent, because their absence has a meaning of its own.
    if (!options_.probe) options_.probe = AppLibraryImageLocationAdvisory::Probe::live();
    if (!options_.chooseImage) options_.chooseImage = chooseImageWithPanel;
    if (!options_.alert) options_.alert = showAlert;
    setObjectName("libraryImageControls");
    setCursor(Qt::PointingHandCursor);
    menu_ = new QMenu(this);
    menu_->setObjectName("libraryImageMenu");
    setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, &AppLibraryImageControls::rebuildMenu);
    progress_ = new ActivityIndicator(14, this);
    progress_->hide();
    connect(&controller_, &AppLibraryImageController::changed, this, [this] {
        refresh();
        showErrorIfAny();
    });
    // The busy state may change on any thread: the button follows on its own.
    std::weak_ptr<AppLibraryImageControls*> alive = alive_;
    // The observer holds a weak pointer instead of `this`. The queued call belongs to the
    // application object, so Qt would still deliver it after the button is gone; the check inside
    // then drops it.
    operationsObserver_ = operations_.addObserver([alive] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive] {
                if (auto self = alive.lock(); self && *self) (*self)->refresh();
            },
            Qt::QueuedConnection);
    });
    refresh();
    // An appearance switch restyles the whole application, and this button's
    // own palette follows only later: the symbol takes the application's
    // appearance, and is drawn again once the switch is over.
    AppAppearance::redrawAfterSwitch(this, [this] { refresh(); });
}

// Cleared before the observer is removed: a refresh already queued may still run later and must
// find no button.
AppLibraryImageControls::~AppLibraryImageControls() {
    *alive_ = nullptr;
    operations_.removeObserver(operationsObserver_);
}

void AppLibraryImageControls::setHasLocation(bool hasLocation) {
    options_.hasLocation = hasLocation;
    refresh();
}

// Read anew on each call, so label, tooltip and entries follow the present state. A plain folder
// is offered exactly when a callback for it was given.
AppLibraryImageMenu::Inputs AppLibraryImageControls::inputs() const {
    AppLibraryImageMenu::Inputs in;
    in.working = controller_.isWorking();
    in.busy = operations_.isBusy();
    in.hasRecord = controller_.record().has_value();
    in.offersLocation = static_cast<bool>(options_.chooseLocation);
    in.hasLocation = options_.hasLocation;
    return in;
}

void AppLibraryImageControls::refresh() {
    const auto in = inputs();
    const auto label = AppLibraryImageMenu::label(in);
    setFixedHeight(24);
    if (label == AppLibraryImageMenu::Label::text) {
        // `setFixedWidth(26)` in the other branch sets both limits, so both have to be lifted
        // before the text can take its own width.
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        setText(localizedText("磁盘映像"));
        setIcon({});
    } else {
        setFixedWidth(26);
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setText({});
        // A label other than the ellipsis gets an empty icon here, which leaves the place free for
        // the progress indicator.
        setIcon(label == AppLibraryImageMenu::Label::ellipsis
                    ? QIcon(SymbolImage::pixmap("ellipsis", SystemColors::secondaryLabel().resolve(appearanceOf(QApplication::palette())), 16))
                    : QIcon());
    }
    progress_->setVisible(label == AppLibraryImageMenu::Label::progress);
    // Centred after the size is set: in the compact form of 26 by 24 the indicator of 14 lands at
    // 6, 5.
    progress_->move((width() - 14) / 2, (height() - 14) / 2);
    // The compact form shows no menu arrow.
    setShowsMenuArrow(!in.offersLocation);
    setEnabled(AppLibraryImageMenu::enabled(in));
    setAccessibleName(QString::fromStdString(AppLibraryImageMenu::accessibilityLabel(in)));
    setToolTip(QString::fromStdString(AppLibraryImageMenu::tooltip(in)));
    rebuildMenu();
}

void AppLibraryImageControls::rebuildMenu() {
    // `menuEntries_` starts out absent, which equals no list, so the first call builds the menu
    // even from an empty one.
    auto entries = AppLibraryImageMenu::entries(inputs());
    // The controls are refreshed whenever the program's busy state moves.
    if (menuEntries_ == entries) return;
    menu_->clear();
    // A menu is as wide as its entries, not its section titles: the long
    // title of the image section would be cut off.
    int headerWidth = 0;
    for (const auto& entry : entries) {
        switch (entry.kind) {
            case AppLibraryImageMenu::Entry::Kind::divider: menu_->addSeparator(); break;
            case AppLibraryImageMenu::Entry::Kind::header: {
                const QString title = QString::fromStdString(entry.title);
                QFont bold = menu_->font();
                bold.setBold(true);
                // The widest header wins, measured in bold: a title 150 wide asks for a menu of at
                // least 190. Without headers the minimum is 0 and the entries decide alone.
                headerWidth = std::max(headerWidth, QFontMetrics(bold).horizontalAdvance(title) + 40);
                menu_->addSection(title);
                break;
            }
            case AppLibraryImageMenu::Entry::Kind::action: {
                QAction* action = menu_->addAction(QString::fromStdString(entry.title));
                // Copied out, since `entry` refers to a local list and the click comes long after
                // this method has returned.
                const auto what = entry.action;
                connect(action, &QAction::triggered, this, [this, what] {
                    // After the menu has closed: a sheet or panel may open.
                    QTimer::singleShot(0, this, [this, what] { trigger(what); });
                });
                break;
            }
        }
    }
    menu_->setMinimumWidth(headerWidth);
    menuEntries_ = std::move(entries);
}

// Creating and opening ask for the installation before anything is shown; mounting again goes
// straight to the controller.
void AppLibraryImageControls::trigger(AppLibraryImageMenu::Action action) {
    switch (action) {
        case AppLibraryImageMenu::Action::chooseLocation:
            if (options_.chooseLocation) options_.chooseLocation();
            break;
        case AppLibraryImageMenu::Action::create:
            if (!controller_.installed()) return controller_.presentInstallationGuidance();
            showCreation();
            break;
        case AppLibraryImageMenu::Action::open: openImage(); break;
        case AppLibraryImageMenu::Action::remount: controller_.remount(onReady_); break;
    }
}

void AppLibraryImageControls::openImage() {
    if (!controller_.installed()) return controller_.presentInstallationGuidance();
    if (auto chosen = options_.chooseImage(window())) controller_.open(*chosen, onReady_);
}

void AppLibraryImageControls::showCreation() {
    // The pointer empties itself once the closed sheet is deleted, so a second request is ignored
    // only while a sheet exists.
    if (sheet_) return;
    sheet_ = new AppLibraryImageCreationSheet(*options_.probe, options_.chooseFolder, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet_, &AppLibraryImageCreationSheet::createRequested, this,
            [this](QString directory, QString name, qint64 capacity) {
                // Closing a sheet with `WA_DeleteOnClose` defers its deletion to the event loop,
                // so it may be closed from within its own signal.
                sheet_->close();
                controller_.create(directory.toStdString(), name.toStdString(), capacity, onReady_);
            });
    connect(sheet_, &AppLibraryImageCreationSheet::useDirectoryRequested, this, [this](QString directory) {
        sheet_->close();
        if (options_.useDirectory) options_.useDirectory(directory.toStdString());
        else if (onReady_) onReady_(directory.toStdString());
    });
    sheet_->open();
}

void AppLibraryImageControls::showErrorIfAny() {
    // One alert for one failure, shown by the controls the user sees.
    if (showingAlert_ || !controller_.errorMessage() || !isVisible()) return;
    // Set before the call, because an alert given in the options may run `dismissed` before it
    // returns. The alert may also outlive the button; the failure then stays in the controller.
    showingAlert_ = true;
    std::weak_ptr<AppLibraryImageControls*> alive = alive_;
    options_.alert(window(), localizedText("磁盘映像"), QString::fromStdString(*controller_.errorMessage()), [alive] {
        auto self = alive.lock();
        if (!self || !*self) return;
        (*self)->showingAlert_ = false;
        (*self)->controller_.clearErrorMessage();
    });
}

// Shows a failure that came while the button was hidden, which `showErrorIfAny()` had passed over.
void AppLibraryImageControls::showEvent(QShowEvent* event) {
    CompactMenuButton::showEvent(event);
    refresh();
    showErrorIfAny();
    if (restoreStarted_ || !options_.restoresSelectedImage) return;
    // Set before the timer fires, so that being hidden and shown again in between queues no second
    // restore.
    restoreStarted_ = true;
    // The controller itself restores at most once per process.
    QTimer::singleShot(0, this, [this] { controller_.restoreIfSelected(onReady_); });
}

}  // namespace moorwick
