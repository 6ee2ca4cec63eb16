/*
 * Shows an available update in a window-modal sheet and keeps that sheet in step with an optional
 * update value held for a host widget. Setting a value opens, keeps, replaces or closes the sheet;
 * when the user closes it, the value is cleared and the owner is told through onChange. While
 * open, the sheet observes the updater to decide whether the alternative download is offered. A
 * separate notification observer closes the presentation just before an update is installed.
 */
#include "ui/update/AppUpdateSheet.hpp"

#include "platform/notifications/NotificationCenter.hpp"
#include "platform/system/MainThread.hpp"
#include "platform/workspace/Workspace.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/update/MarkdownTextView.hpp"
#include "updates/AppUpdateController.hpp"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

namespace moorwick {

AppUpdateSheet::AppUpdateSheet(AppUpdateInfo update, UpdateViewServices services, QWidget* parent)
    : QDialog(parent), update_(std::move(update)), services_(services.completed()) {
    setObjectName("updateSheet");
    setWindowModality(Qt::WindowModal);
    sheet_frame::apply(this);
    setFixedSize(width, height);
    setFont(AppDialogTypography::body());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->addWidget(new ThemedLabel(localizedText("发现新版本"), AppDialogTypography::title(),
                                      SystemColors::primaryLabel(), this));
    auto* version = new ThemedLabel(QString::fromStdString(update_.version), AppDialogTypography::body(),
                                    SystemColors::secondaryLabel(), this);
    version->setObjectName("updateVersion");
    header->addWidget(version);
    header->addStretch();
    column->addLayout(header);
    notes_ = new MarkdownTextView(QString::fromStdString(update_.releaseNotesMarkdown), this);
    column->addWidget(notes_, 1);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Midlight);
    column->addWidget(line);

    auto* actions = new QVBoxLayout();
    actions->setSpacing(10);
    status_ = new GitHubUpdateStatus(services_, this);
    actions->addWidget(status_);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    later_ = new StyledButton(localizedText("以后再说"), StyledButton::Look::bordered, this);
    later_->setObjectName("laterButton");
    // Escape closes the dialog like "以后再说" (the dialog's own reject).
    connect(later_, &QPushButton::clicked, this, &QDialog::reject);
    controls_ = new GitHubUpdateControls(update_, false, services_, this);
    // The sheet's width is fixed: where a language's titles leave no room for
    // "以后再说" beside the download buttons, it goes on the line below them.
    const int room = width - column->contentsMargins().left() - column->contentsMargins().right();
    // With 20-pixel margins on both sides and 12 pixels of spacing, the two widths may total at
    // most the sheet's width less 52. The controls' widest hint is used because this choice is
    // made once and not revisited.
    const bool besideControls = later_->sizeHint().width() + row->spacing() + controls_->widestSizeHint() <= room;
    QHBoxLayout* laterLine = row;
    if (besideControls) {
        row->addWidget(later_);
        row->addStretch();
        row->addWidget(controls_);
        actions->addLayout(row);
    } else {
        row->addStretch();
        row->addWidget(controls_);
        actions->addLayout(row);
        laterLine = new QHBoxLayout();
        laterLine->addWidget(later_);
        laterLine->addStretch();
        actions->addLayout(laterLine);
    }
    auto* domestic = new StyledButton(localizedText("国内下载"), StyledButton::Look::plain, this);
    domestic->setObjectName("domesticDownload");
    domestic->setTitleColor(SystemColors::link());
    domestic_ = domestic;
    // The address comes with the update data, so it is opened only if it passes the same link test
    // as the notes view; otherwise the click does nothing.
    connect(domestic_, &QPushButton::clicked, this, [this] {
        if (MarkdownTextView::opensLink(QUrl(QString::fromStdString(update_.chinaDownloadURL))))
            workspace::openURL(update_.chinaDownloadURL);
    });
    // Beside the controls, the row is full and this button gets a line of its own. In the other
    // layout it shares the line of the later button, pushed to the far end by the stretch.
    if (besideControls) actions->addWidget(domestic_, 0, Qt::AlignTrailing);
    else laterLine->addWidget(domestic_);
    column->addLayout(actions);
    // Registered only once domestic_ exists, because refresh() uses it. The direct call after it
    // covers a state the updater had reached before the sheet was made.
    observer_ = services_.updater->addObserver([this] { refresh(); });
    refresh();
}

// The observer captures this sheet, so it must be removed before the sheet is gone.
AppUpdateSheet::~AppUpdateSheet() { services_.updater->removeObserver(observer_); }

// The alternative is offered only after an error and while nothing is in progress. If a new
// attempt is being prepared with the error still set, the button is hidden.
void AppUpdateSheet::refresh() {
    const auto& u = *services_.updater;
    domestic_->setVisible(u.errorMessage().has_value() && !u.isPreparing() && !u.isInstalling());
}

AppUpdatePresentationDismissal::AppUpdatePresentationDismissal(QObject* owner, std::function<void()> dismiss)
    : QObject(owner) {
    QPointer<QObject> guard(this);
    token_ = NotificationCenter::defaultCenter().addObserver(
        AppUpdateController::willInstallUpdateNotification,
        [guard, alive = alive_, dismiss = std::move(dismiss)](const std::string&) {
            // The updater announces it on the interface thread, just before it
            // asks the program to quit: the sheets close before the quit looks.
            if (isMainThread()) {
                // The flag covers a call that still reaches this observer once the destructor has
                // begun.
                if (*alive) dismiss();
                return;
            }
            // On another thread the dismissal is queued to the application's thread, since it
            // closes widgets. The guard is tested there, when the call runs, because the owner may
            // have been destroyed in the meantime.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [guard, dismiss] { if (guard) dismiss(); }, Qt::QueuedConnection);
        });
}

AppUpdatePresentationDismissal::~AppUpdatePresentationDismissal() {
    *alive_ = false;
    NotificationCenter::defaultCenter().removeObserver(token_);
}

AppUpdatePresentation::AppUpdatePresentation(QWidget* host, UpdateViewServices services)
    : QObject(host), host_(host), services_(services) {
    // Owned by this object as a QObject child. setUpdate() does not call onChange itself, so the
    // callback reports the change explicitly, and does nothing when no update is set.
    new AppUpdatePresentationDismissal(this, [this] {
        if (!update_) return;
        setUpdate(std::nullopt);
        if (onChange) onChange();
    });
}

AppUpdatePresentation::~AppUpdatePresentation() { closeSheet(); }

void AppUpdatePresentation::setUpdate(std::optional<AppUpdateInfo> update) {
    // Compared before the argument is moved from. The same id keeps the open sheet and replaces
    // only the stored value; a different id closes the old sheet and opens a new one.
    const bool sameSheet = sheet_ && update && sheet_->update().id() == update->id();
    update_ = std::move(update);
    if (sameSheet) return;
    closeSheet();
    if (!update_) return;
    sheet_ = new AppUpdateSheet(*update_, services_, host_->window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AppUpdatePresentation> self(this);
    // Remembers which sheet this connection belongs to, so that an older sheet finishing cannot
    // clear the value of its successor.
    AppUpdateSheet* shown = sheet_;
    connect(sheet_, &QDialog::finished, this, [self, shown] {
        // Closed by its own dismiss action: the bound value goes with it.
        if (!self || self->sheet_ != shown) return;
        // Both members are cleared before onChange runs, so a handler that calls setUpdate() finds
        // no sheet open.
        self->sheet_ = nullptr;
        self->update_.reset();
        if (self->onChange) self->onChange();
    });
    sheet_->open();
}

void AppUpdatePresentation::closeSheet() {
    // sheet_ is emptied before close(), which emits finished during the call. The handler then
    // sees a different sheet and returns, leaving the value setUpdate() has just stored and not
    // calling onChange.
    AppUpdateSheet* sheet = std::exchange(sheet_, nullptr);
    if (sheet) sheet->close();
}

}  // namespace moorwick
