/*
 * Builds a warning as a fixed-width column of header, scrolling content, optional acknowledgement
 * and buttons, and shows it in a dialog, a modal panel or a sheet on a window. Clicks and keys go
 * to the model, whose resolve callback lets the surrounding container close. WarningSheetHost
 * keeps one sheet in step with an optional request: setting a request presents it, emptying it
 * closes the sheet, and a sheet already up in the same window makes the new one wait for a
 * SheetGoneWatch. Callbacks that may run after the host has gone check its alive flag first.
 */
#include "ui/kit/WrappingCheckBox.hpp"
#include "ui/kit/WarningSheet.hpp"

#include "ui/kit/SheetFrame.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/workspace/Workspace.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using interface_text::q;

constexpr int contentWidth = WarningSheet::sheetWidth - 2 * WarningSheet::contentPadding;

// Tells once, on a later turn, that a sheet has been hidden or is gone (a
// host hides its sheet at once and deletes it later).
class SheetGoneWatch : public QObject {
public:
    // The watch is a child of the sheet it observes, so a sheet deleted without a Hide event still
    // reports through the destructor.
    SheetGoneWatch(QDialog* sheet, std::function<void()> gone) : QObject(sheet), gone_(std::move(gone)) {
        sheet->installEventFilter(this);
    }
    ~SheetGoneWatch() override { tell(); }
    // Needed when the waiting side loses interest, because the watch belongs to the other sheet
    // and lives on with it. A call that tell has already queued is not taken back.
    void cancel() { gone_ = nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) tell();
        return QObject::eventFilter(watched, event);
    }

private:
    void tell() {
        if (!gone_) return;
        // Queued on the application object and not on the watch: the watch may be in its
        // destructor here, and calls queued for a destroyed object are dropped.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(gone_), Qt::QueuedConnection);
        // A moved-from function is not guaranteed to be empty, so it is cleared by hand. This
        // makes a Hide followed by the deletion report once.
        gone_ = nullptr;
    }
    std::function<void()> gone_;
};

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setObjectName(QStringLiteral("divider"));
    return line;
}

StyledButton::Look lookFor(WarningActionStyle style) {
    switch (style) {
        case WarningActionStyle::preferred:
            return StyledButton::Look::prominent;
        case WarningActionStyle::destructive:
            return StyledButton::Look::destructive;
        case WarningActionStyle::normal:
            break;
    }
    return StyledButton::Look::bordered;
}

QWidget* documentationLink(const std::string& url, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("documentationLink"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* link = new ThemedLinkLabel(q(url), q(localized("详情请参阅文档")), row);
    link->setObjectName(QStringLiteral("documentationLinkText"));
    link->setFont(AppDialogTypography::body());
    link->setToolTip(q(url));
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label does not open links by itself, so the activation signal hands the address to the
    // workspace.
    QObject::connect(link, &QLabel::linkActivated, link, [](const QString& href) { workspace::openURL(href.toStdString()); });
    layout->addWidget(link);
    layout->addWidget(new SymbolLabel("arrow.up.right.square", SystemColors::link(), 13, row));
    layout->addStretch();
    return row;
}

}  // namespace

// A name outside this list, the empty one included, gives the accent colour.
DynamicColor WarningSheet::tintColor(const std::string& tint) {
    if (tint == "red") return SystemColors::red();
    if (tint == "orange") return SystemColors::orange();
    if (tint == "green") return SystemColors::green();
    if (tint == "blue") return SystemColors::blue();
    if (tint == "secondary") return SystemColors::secondaryLabel();
    return SystemColors::accent();
}

// The order of the last steps matters. The button bar creates cancel_ and fills actions_, and the
// acknowledgement row sets its box, before connectSignals, refreshButtons and addShortcuts use
// them. Without an acknowledgement the box pointer stays null and connectSignals skips it.
WarningSheet::WarningSheet(WarningSheetRequest request, std::function<void()> onResolve, QWidget* parent)
    : QWidget(parent), model_(std::move(request), std::move(onResolve)) {
    setObjectName(QStringLiteral("WarningSheet"));
    setFixedWidth(sheetWidth);
    setFont(AppDialogTypography::body());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(contentPadding, contentPadding, contentPadding, contentPadding);
    layout->setSpacing(0);
    layout->addLayout(buildHeader());
    layout->addWidget(divider(this));
    layout->addWidget(buildContent());
    if (model_.showsAcknowledgement()) {
        layout->addWidget(buildAcknowledgement());
        layout->addSpacing(12);
    }
    layout->addWidget(divider(this));
    layout->addLayout(buildButtonBar());
    connectSignals();
    refreshButtons();
    addShortcuts();
}

void WarningSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Focus is placed on the first show only, so showing the sheet again does not move it from
    // where the person left it. A default action that is still disabled gets no focus.
    if (focused_) return;
    focused_ = true;
    // The keyboard starts on the button Return presses.
    if (auto index = model_.defaultAction(); index && actions_[*index]->isEnabled())
        actions_[*index]->setFocus(Qt::OtherFocusReason);
}

QLayout* WarningSheet::buildHeader() {
    const auto& r = model_.request();
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->setContentsMargins(0, 0, 0, 14);
    header->addWidget(new SymbolLabel(r.icon, tintColor(r.tint), 22, this));
    auto* title = new ThemedLabel(q(r.title), AppDialogTypography::title(), SystemColors::primaryLabel(), this);
    title->setObjectName(QStringLiteral("title"));
    title->wrapping();
    header->addWidget(title, 1);
    return header;
}

QWidget* WarningSheet::buildContent() {
    const auto& r = model_.request();
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("content"));
    content->setFixedWidth(contentWidth);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 16, 0, 16);
    contentLayout->setSpacing(14);
    if (r.introText || r.intro) {
        // introText wins over intro when both are given and is read as rich text; the plain intro
        // then still serves as the accessible name.
        auto* intro = new ThemedLabel(q(r.introText ? *r.introText : *r.intro), AppDialogTypography::body(),
                                      SystemColors::primaryLabel(), content);
        intro->setObjectName(QStringLiteral("intro"));
        intro->wrapping();
        if (r.introText) intro->setTextFormat(Qt::RichText);
        intro->setAccessibleName(r.intro ? q(*r.intro) : QString());
        contentLayout->addWidget(intro);
    }
    if (!r.bullets.empty()) contentLayout->addLayout(buildBullets(content));
    if (r.detail) {
        auto* detail = new ThemedLabel(q(*r.detail), AppDialogTypography::body(), SystemColors::secondaryLabel(), content);
        detail->setObjectName(QStringLiteral("detail"));
        detail->wrapping();
        contentLayout->addWidget(detail);
    }
    if (r.documentationURL) contentLayout->addWidget(documentationLink(*r.documentationURL, content));
    return buildScroll(content, contentLayout);
}

QLayout* WarningSheet::buildBullets(QWidget* content) {
    auto* bullets = new QVBoxLayout();
    bullets->setSpacing(8);
    for (const auto& bullet : model_.request().bullets) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        auto* iconFrame = new QWidget(content);
        iconFrame->setFixedWidth(16);
        auto* iconLayout = new QVBoxLayout(iconFrame);
        // The small top margin and the stretch below hold the icon beside the first line when the
        // bullet's text wraps onto several.
        iconLayout->setContentsMargins(0, 2, 0, 0);
        iconLayout->addWidget(new SymbolLabel(bullet.icon, SystemColors::secondaryLabel(), 13, iconFrame), 0,
                              Qt::AlignHCenter | Qt::AlignTop);
        iconLayout->addStretch();
        row->addWidget(iconFrame);
        auto* text = new ThemedLabel(q(bullet.text), AppDialogTypography::body(), SystemColors::secondaryLabel(), content);
        text->setObjectName(QStringLiteral("bullet"));
        text->wrapping();
        row->addWidget(text, 1);
        bullets->addLayout(row);
    }
    return bullets;
}

// Sizes the scroll area by hand, since it is told not to resize its content. The content must
// already have its labels and rows in contentLayout when this is called, because its height is
// measured once and then fixed.
QWidget* WarningSheet::buildScroll(QWidget* content, QLayout* contentLayout) {
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("contentScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidget(content);
    scroll_->setWidgetResizable(false);
    // setWidget turns on the content's background filling, so both fills are switched off after
    // it; otherwise the scroll area would cover the sheet's background.
    scroll_->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    content->adjustSize();
    // Wrapped labels grow taller as they get narrower, so the height is asked for at the real
    // content width. The plain size hint serves only a layout whose height does not depend on
    // width.
    const int contentHeight = contentLayout->hasHeightForWidth() ? contentLayout->totalHeightForWidth(contentWidth)
                                                                 : content->sizeHint().height();
    content->setFixedHeight(contentHeight);
    // Below the limit the content takes its own height; above it, it scrolls
    // while the title and the buttons stay in place.
    scroll_->setFixedHeight(std::min(contentHeight, contentMaxHeight));
    // When the content is taller than the limit, the area widens by the scroll bar's width, so the
    // bar sits beside the text and does not cover its edge.
    scroll_->setFixedWidth(contentWidth + (contentHeight > contentMaxHeight ? scroll_->verticalScrollBar()->sizeHint().width() : 0));
    return scroll_;
}

// Requires a request with an acknowledgement title, which is dereferenced unchecked; the
// constructor asks showsAcknowledgement first.
QWidget* WarningSheet::buildAcknowledgement() {
    // Its label wraps: what a person acknowledges may take more than a line.
    auto* acknowledgement = new WrappingCheckBox(q(*model_.request().acknowledgementTitle), AppDialogTypography::body(), this);
    acknowledgement_ = acknowledgement->box();
    acknowledgement_->setObjectName(QStringLiteral("acknowledgement"));
    return acknowledgement;
}

// Creates cancel_ and the action buttons in the request's order, so a button's index in actions_
// is also its action's index in the model. Returns a row when everything fits and a column
// otherwise.
QLayout* WarningSheet::buildButtonBar() {
    const auto& r = model_.request();
    auto* bar = new QHBoxLayout();
    bar->setSpacing(12);
    bar->setContentsMargins(0, 14, 0, 0);
    bar->addStretch();
    cancel_ = new StyledButton(q(r.cancelTitle), StyledButton::Look::bordered, this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    bar->addWidget(cancel_);
    for (const auto& action : r.actions) {
        auto* button = new StyledButton(q(action.title), lookFor(action.style), this);
        button->setObjectName(QStringLiteral("action"));
        actions_.push_back(button);
        bar->addWidget(button);
    }
    // Cancel and n actions have n gaps between them. With two actions and buttons 80, 100 and 120
    // wide, the row needs 2 * 12 + 300 = 324, which is compared with contentWidth.
    int needed = bar->spacing() * static_cast<int>(actions_.size());
    needed += cancel_->sizeHint().width();
    for (auto* button : actions_) needed += button->sizeHint().width();
    if (needed <= contentWidth) return bar;
    // Titles too long for one line (longer languages) stack the buttons, each
    // the sheet's width, the actions above and cancel last.
    delete bar;
    // Deleting the row did not delete its buttons, because a layout does not own its widgets;
    // their parent is the sheet, so they can be placed again.
    auto* column = new QVBoxLayout();
    column->setSpacing(8);
    column->setContentsMargins(0, 14, 0, 0);
    // Walking backwards puts the last action on top: a row of cancel, A, B becomes a column of B,
    // A, cancel.
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) column->addWidget(*it);
    column->addWidget(cancel_);
    return column;
}

void WarningSheet::connectSignals() {
    if (acknowledgement_) {
        QObject::connect(acknowledgement_, &QCheckBox::toggled, this, [this](bool on) {
            // The model has to know the new state before the buttons are refreshed, as it decides
            // which actions are enabled.
            model_.setAcknowledged(on);
            refreshButtons();
        });
    }
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancel(); });
    for (size_t i = 0; i < actions_.size(); ++i)
        QObject::connect(actions_[i], &QPushButton::clicked, this, [this, i] { model_.choose(i); });
}

// Escape presses cancel; Return presses the preferred default action only.
void WarningSheet::addShortcuts() {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // A shortcut takes the key before the dialog's own Escape handling sees it, so Escape follows
    // the same path as a click on cancel and not the dialog's rejection.
    QObject::connect(escape, &QShortcut::activated, cancel_, &QPushButton::click);
    if (auto index = model_.defaultAction()) {
        QPushButton* preferred = actions_[*index];
        for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            auto* shortcut = new QShortcut(QKeySequence(key), this);
            shortcut->setContext(Qt::WindowShortcut);
            QObject::connect(shortcut, &QShortcut::activated, preferred, [preferred] {
                if (preferred->isEnabled()) preferred->click();
            });
        }
    } else {
        // With no default action, Return does nothing at all.
        for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            // A shortcut connected to nothing still consumes the key, which keeps a surrounding
            // dialog from pressing a default button of its own.
            auto* shortcut = new QShortcut(QKeySequence(key), this);
            shortcut->setContext(Qt::WindowShortcut);
        }
    }
}

QPushButton* WarningSheet::actionButton(size_t index) const { return index < actions_.size() ? actions_[index] : nullptr; }

// Runs once during construction and again after each change of the acknowledgement, so the buttons
// match the model from the start.
void WarningSheet::refreshButtons() {
    for (size_t i = 0; i < actions_.size(); ++i) actions_[i]->setEnabled(model_.isActionEnabled(i));
}

// Returns a dialog that has not been shown yet; the caller shows it. It carries the same object
// name as the host's sheets, so a host in the same window waits while it is visible.
QDialog* WarningSheet::makeDialog(const WarningSheetRequest& request, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("WarningSheetDialog"));
    dialog->setWindowTitle(q(request.title));
    if (LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft)
        dialog->setLayoutDirection(Qt::RightToLeft);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the dialog's size to its layout, so it follows the sheet and cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Every choice, cancel included, ends the dialog as accepted (the
    // handlers tell what was chosen); closing the window rejects it.
    auto* view = new WarningSheet(request, [dialog] { dialog->accept(); }, dialog);
    // Closing the dialog resolves the model as cancelled, unless a choice was made already; the
    // check keeps a second answer from following the first.
    QObject::connect(dialog, &QDialog::rejected, dialog, [view] {
        if (!view->model().isResolved()) view->model().cancel();
    });
    layout->addWidget(view);
    sheet_frame::apply(dialog);
    layout->activate();
    return dialog;
}

// The resolve callback is empty, so a choice made in this panel does not close it.
QWidget* WarningSheet::makePanel(const WarningSheetRequest& request) {
    auto* panel = new AppModalPanel::KeyableModalPanel(modal_response::cancel);
    panel->setModal(false);
    auto* sheet = new WarningSheet(request, [] {});
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet);
    // Replaces the width the constructor fixed, and must come before the height is measured,
    // because wrapped text needs a different height at panelWidth.
    sheet->setFixedWidth(panelWidth);
    layout->activate();
    const int fitting = sheet->hasHeightForWidth() ? sheet->heightForWidth(panelWidth) : sheet->sizeHint().height();
    // The panel grows with its text but is never shorter than panelMinimumHeight.
    panel->setFixedSize(panelWidth, std::max(panelMinimumHeight, fitting));
    return panel;
}

void WarningSheet::presentModal(WarningSheetRequest request, std::function<void(ModalResponse)> completion) {
    // The title and the cancel handler are copied out first, since the request is moved into the
    // closure below and cannot be read here afterwards.
    const QString title = q(request.title);
    auto onCancel = request.onCancel;
    // Two flags shared by the closure that builds the sheet and the one that completes it. If the
    // sheet is never built, shown stays false and onCancel is not called, though the completion
    // still runs.
    auto resolved = std::make_shared<bool>(false);
    auto shown = std::make_shared<bool>(false);
    AppModalPanel::present(
        title, panelWidth, panelMinimumHeight, modal_response::cancel,
        [request = std::move(request), resolved, shown](AppModalPanel::Finish finish) mutable -> QWidget* {
            *shown = true;
            return new WarningSheet(std::move(request), [finish, resolved] {
                *resolved = true;
                // Every resolved sheet finishes with ok, so the response does not tell which
                // button was pressed; the request's handlers do.
                finish(modal_response::ok);
            });
        },
        [completion = std::move(completion), onCancel, resolved, shown](ModalResponse response) {
            // A panel closed without a choice counts as cancelled, so that a
            // caller waiting for one of its handlers always hears back.
            if (*shown && !*resolved && onCancel) onCancel();
            // Runs after any cancel handler, whether or not a choice was made.
            if (completion) completion(response);
        });
}

void WarningSheet::installAsPresenter() {
    // The presenter's completion takes no argument, so the modal response is dropped here.
    WarningSheetPresenter::install([](WarningSheetRequest request, std::function<void()> completion) {
        presentModal(std::move(request), [completion = std::move(completion)](ModalResponse) {
            if (completion) completion();
        });
    });
}

WarningSheetHost::WarningSheetHost(QWidget* window) : window_(window) {}

WarningSheetHost::~WarningSheetHost() {
    *alive_ = false;
    // The alive flag is lowered before this, so callbacks that come later return without touching
    // the host.
    closeSheet();
}

void WarningSheetHost::stopWaiting() {
    if (waiting_) static_cast<SheetGoneWatch*>(waiting_.data())->cancel();
    waiting_ = nullptr;
}

// Takes the sheet down without answering it: hiding a dialog does not emit rejected, so no cancel
// handler runs from here. It also gives up any wait for another sheet.
void WarningSheetHost::closeSheet() {
    stopWaiting();
    if (!sheet_) return;
    QDialog* old = sheet_;
    // The members are cleared before the hide, so anything that runs in response already finds the
    // host without a sheet.
    sheet_ = nullptr;
    view_ = nullptr;
    old->hide();
    // This can be reached from a click inside the sheet, through the resolve callback and
    // setRequest. Deleting at once would destroy the button and view whose code is still running.
    old->deleteLater();
}

void WarningSheetHost::setRequest(std::optional<WarningSheetRequest> request) {
    // Compared before request_ is overwritten. With the same id and a sheet up, the stored request
    // is replaced but the visible sheet keeps its text; while still waiting, the newer contents
    // are what present will show.
    const bool same = request && request_ && request->id == request_->id && (sheet_ || waiting_);
    request_ = std::move(request);
    if (same) return;
    closeSheet();
    if (request_) present();
}

// Another screen's sheet up in the same window, if any.
QDialog* WarningSheetHost::sheetUpElsewhere() const {
    // Searches the whole top-level window by object name, which finds the sheets of other hosts
    // too. Hidden dialogs do not count, so one awaiting deletion holds nobody up.
    for (QDialog* dialog : window_->window()->findChildren<QDialog*>(QStringLiteral("WarningSheetDialog")))
        if (dialog != sheet_ && dialog->isVisible()) return dialog;
    return nullptr;
}

// Requires request_ to be set. The id is copied because the callbacks below run later, when
// request_ may be empty or hold another request.
void WarningSheetHost::present() {
    const std::string id = request_->id;
    std::weak_ptr<bool> alive = alive_;
    // One sheet at a time in a window: a second one (a page's question while
    // the window's guidance is up) comes once the first has gone, so that
    // neither answers for the other nor hides it.
    if (QDialog* up = sheetUpElsewhere()) {
        waiting_ = new SheetGoneWatch(up, [this, alive, id] {
            if (auto a = alive.lock(); !a || !*a) return;
            waiting_ = nullptr;
            // Checked again because the request may have been withdrawn or replaced after the call
            // was queued. The repeated present looks for other sheets anew and waits once more if
            // a further one has come up.
            if (request_ && request_->id == id && !sheet_) present();
        });
        return;
    }
    auto* dialog = new QDialog(window_, Qt::Sheet);
    dialog->setObjectName(QStringLiteral("WarningSheetDialog"));
    dialog->setWindowTitle(q(request_->title));
    dialog->setWindowModality(Qt::WindowModal);
    if (LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft)
        dialog->setLayoutDirection(Qt::RightToLeft);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The id check limits the callback to its own request: if a different one has been set by
    // then, it is left alone.
    view_ = new WarningSheet(*request_, [this, alive, id] {
        // Emptying the binding removes the sheet before the handler runs.
        if (auto a = alive.lock(); a && *a && request_ && request_->id == id) setRequest(std::nullopt);
    }, dialog);
    layout->addWidget(view_);
    // A sheet the window system closes counts as cancelled.
    QObject::connect(dialog, &QDialog::rejected, dialog, [view = view_] {
        if (!view->model().isResolved()) view->model().cancel();
    });
    // Set before the dialog opens, so that sheetUpElsewhere does not mistake the host's own sheet
    // for another's.
    sheet_ = dialog;
    sheet_frame::apply(dialog);
    // open returns at once; the answer arrives later through the view's callback or the rejected
    // signal.
    dialog->open();
}

}  // namespace moorwick
