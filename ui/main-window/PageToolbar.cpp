/*
 * Builds three custom-drawn toolbar controls: a capsule search field, a refresh icon button and a
 * sort menu button. The search field wires a line edit to a search button, a clear button and a
 * shortcut, and reports user edits through textEdited and the Down key through downPressed. The
 * two buttons paint themselves from flags, so each setter stores its flag, shows or hides a child
 * spinner and asks for a repaint. The sort button hands a chosen mode to onChoose, and its own
 * mode changes when setMode is called. Colours are resolved against the widget while painting,
 * except in the search field's children, which hold resolved colours and are restyled on a palette
 * change.
 */
#include "ui/main-window/PageToolbar.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QMenu>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>

namespace moorwick {

namespace {

QFont toolbarFont(double size, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    // Pixel sizes are whole numbers, so adding 0.5 before the cast rounds to the nearest one: 12.5
    // gives 13 and 10.5 gives 11, while 14 stays 14.
    font.setPixelSize(static_cast<int>(size + 0.5));
    font.setWeight(weight);
    return font;
}

}  // namespace

ToolbarSearchField::ToolbarSearchField(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    setObjectName("searchField");
    setFixedSize(300, 28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(8);

    search_ = new QToolButton(this);
    search_->setObjectName("searchButton");
    search_->setAutoRaise(true);
    search_->setText(QStringLiteral("⌕"));
    search_->setFont(toolbarFont(14));
    search_->setAccessibleName(placeholder);
    row->addWidget(search_);

    edit_ = new QLineEdit(this);
    edit_->setObjectName("search");
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setFont(toolbarFont(12.5));
    // Transparent through its palette, not a style sheet: a style sheet would
    // keep the placeholder's colour of the appearance it was set in.
    edit_->setAutoFillBackground(false);
    // The filter sees key presses before the line edit does, which lets eventFilter take Escape
    // and Down away from it.
    edit_->installEventFilter(this);
    row->addWidget(edit_, 1);

    clear_ = new QToolButton(this);
    clear_->setObjectName("clearSearch");
    clear_->setAutoRaise(true);
    clear_->setText(QStringLiteral("✕"));
    clear_->setFont(toolbarFont(11));
    clear_->setAccessibleName(QString::fromStdString(localized("清除搜索")));
    row->addWidget(clear_);

    // The key cap names the shortcut as this desktop writes it (Ctrl+F here).
    keyCap_ = new QLabel(QKeySequence(QKeySequence::Find).toString(QKeySequence::NativeText), this);
    keyCap_->setObjectName("keyCap");
    keyCap_->setFont(toolbarFont(10.5));
    row->addWidget(keyCap_);
    restyle();

    // Only the visible list's field exists on screen, so the shortcut of the
    // window always reaches the field of what the user looks at.
    shortcut_ = new QShortcut(QKeySequence::Find, this);
    shortcut_->setContext(Qt::WindowShortcut);
    // Selecting the whole text means that typing after the shortcut or a click on the search
    // button replaces the previous query.
    auto focus = [this] {
        edit_->setFocus(Qt::ShortcutFocusReason);
        edit_->selectAll();
    };
    connect(shortcut_, &QShortcut::activated, this, focus);
    connect(search_, &QToolButton::clicked, this, focus);
    connect(clear_, &QToolButton::clicked, this, [this] {
        // QLineEdit::clear emits textChanged but not textEdited, so the signal is sent by hand. It
        // follows the clear so that a listener calling text() already gets the empty string.
        edit_->clear();
        emit textEdited(QString());
    });
    connect(edit_, &QLineEdit::textChanged, this, [this] { refreshTrailingItem(); });
    connect(edit_, &QLineEdit::textEdited, this, &ToolbarSearchField::textEdited);
    // No textChanged has fired yet, so the first choice between clear button and key cap is made
    // here. fitPlaceholder comes after restyle because the key cap's size hint includes the
    // padding set by its style sheet.
    refreshTrailingItem();
    fitPlaceholder();
}

void ToolbarSearchField::restyle() {
    // While this flag is set, changeEvent ignores palette changes, so the style sheets and palette
    // applied below cannot start a nested restyle.
    restyling_ = true;
    const QColor secondary = SystemColors::secondaryLabel().resolve(this);
    search_->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; }")
                               .arg(cssColor(SystemColors::secondaryLabel().withAlpha(0.85).resolve(this))));
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; }").arg(cssColor(secondary)));
    keyCap_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 0.5px solid %3; border-radius: 4px;"
                                          " padding: 2px 6px; }")
                               .arg(cssColor(secondary), cssColor(SystemColors::primary().withAlpha(0.055).resolve(this)),
                                    cssColor(SystemColors::primary().withAlpha(0.08).resolve(this))));
    // The field's own surface is drawn in paintEvent; the edit shows it through.
    QPalette p = edit_->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, SystemColors::primaryLabel().resolve(this));
    p.setColor(QPalette::PlaceholderText, secondary);
    edit_->setPalette(p);
    restyling_ = false;
}

// Widens the field when a long placeholder would not fit beside the key cap. The clear button is
// left out because it takes the key cap's place once there is text. Margins, spacing and allowance
// add up to 44: with a 20 px search button and a 40 px key cap, a 180 px placeholder needs 284 and
// the width stays 300, while a 220 px one needs 324.
void ToolbarSearchField::fitPlaceholder() {
    const QMargins margins = layout()->contentsMargins();
    const int spacing = static_cast<QHBoxLayout*>(layout())->spacing();
    // The line edit keeps a few pixels of its own on each side of its text.
    const int needed = margins.left() + search_->sizeHint().width() + spacing +
                       edit_->fontMetrics().horizontalAdvance(edit_->placeholderText()) + 8 + spacing +
                       keyCap_->sizeHint().width() + margins.right();
    setFixedSize(std::max(300, needed), 28);
}

void ToolbarSearchField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

QString ToolbarSearchField::text() const { return edit_->text(); }

void ToolbarSearchField::setText(const QString& text) {
    // QLineEdit::setText moves the cursor to the end and drops the undo history, so equal text is
    // left alone. New text set here does not emit textEdited, so a caller is not told of its own
    // change.
    if (edit_->text() != text) edit_->setText(text);
}

void ToolbarSearchField::setPlaceholder(const QString& placeholder) {
    edit_->setPlaceholderText(placeholder);
    search_->setAccessibleName(placeholder);
    fitPlaceholder();
}

void ToolbarSearchField::refreshTrailingItem() {
    const bool empty = edit_->text().isEmpty();
    clear_->setVisible(!empty);
    keyCap_->setVisible(empty);
}

bool ToolbarSearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            if (!edit_->text().isEmpty()) {
                edit_->clear();
                emit textEdited(QString());
            }
            // Escape is consumed even when the field is already empty; in that case nothing is
            // emitted.
            return true;
        }
        if (key == Qt::Key_Down) {
            emit downPressed();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ToolbarSearchField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1 px outline inside the widget. At a height of 28 the box is
    // 27 high, and the radius of 13.5 makes the ends full half circles.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    p.fillPath(capsule, AppSurfaceColors::content().resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
    p.drawPath(capsule);
}

ToolbarIconButton::ToolbarIconButton(const QString& help, QWidget* parent) : QToolButton(parent) {
    setFixedSize(28, 28);
    setToolTip(help);
    setAccessibleName(help);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    spinner_ = new ActivityIndicator(14, this);
    // Centres the spinner: 7 + 14 + 7 fills the 28 px side.
    spinner_->move(7, 7);
    spinner_->hide();
}

void ToolbarIconButton::setRefreshing(bool refreshing) {
    refreshing_ = refreshing;
    // Disabling the button for the duration keeps a click from asking for another refresh.
    setEnabled(!refreshing);
    spinner_->setVisible(refreshing);
    update();
}

void ToolbarIconButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QToolButton::enterEvent(event);
}

void ToolbarIconButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QToolButton::leaveEvent(event);
}

void ToolbarIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Hover is tracked apart from the enabled state, so the highlight disappears during a refresh
    // without hovered_ being reset.
    if (hovered_ && isEnabled()) {
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), 7, 7);
        p.fillPath(box, SystemColors::primary().withAlpha(0.08).resolve(this));
    }
    // The spinner is a child widget drawn over this one, so the arrow is left out to avoid showing
    // both.
    if (refreshing_) return;
    const DynamicColor color = !isEnabled() ? SystemColors::secondaryLabel().withAlpha(0.45)
                                            : (hovered_ ? SystemColors::primaryLabel() : SystemColors::secondaryLabel());
    p.drawPixmap(6, 6, SymbolImage::pixmap("arrow.clockwise", color.resolve(this), 16));
}

AppListSortMenuButton::AppListSortMenuButton(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    QFont f = toolbarFont(12, QFont::Medium);
    setFont(f);
    spinner_ = new ActivityIndicator(10, this);
    spinner_->move(10, 9);
    spinner_->hide();
    // setMode returns early for the current mode, so the menu for the initial one has to be built
    // here.
    rebuildMenu();
}

void AppListSortMenuButton::setMode(AppDataAppListSortMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    rebuildMenu();
    // The size hint depends on the title's width, so the layout must be told that it changed.
    updateGeometry();
    update();
}

void AppListSortMenuButton::setMeasuring(bool measuring) {
    measuring_ = measuring;
    spinner_->setVisible(measuring);
    update();
}

// Rebuilds the tooltip, accessible name and menu from mode_, with the tick on the matching entry.
// The raw value of a mode serves as the key for its localized title.
void AppListSortMenuButton::rebuildMenu() {
    const QString title = QString::fromStdString(localized(app_data_app_list_sort_mode::rawValue(mode_)));
    const QString label = QString::fromStdString(localizedFormat("排序：%@", {title.toStdString()}));
    setToolTip(label);
    setAccessibleName(label);
    auto* menu = new QMenu(this);
    for (AppDataAppListSortMode mode : app_data_app_list_sort_mode::allCases) {
        QAction* action = menu->addAction(QString::fromStdString(localized(app_data_app_list_sort_mode::rawValue(mode))));
        action->setCheckable(true);
        action->setChecked(mode == mode_);
        connect(action, &QAction::triggered, this, [this, mode] {
            // The choice is just reported; mode_ and the title stay as they are until setMode is
            // called.
            if (onChoose) onChoose(mode);
        });
    }
    // onChoose may lead to setMode and so back here while an action of the old menu is still
    // emitting triggered. Deleting that menu at once would destroy the sender in mid-signal, so it
    // waits for the event loop. The old pointer must be read before setMenu replaces it.
    if (QMenu* old = this->menu()) old->deleteLater();
    setMenu(menu);
}

QSize AppListSortMenuButton::sizeHint() const {
    const QString title = QString::fromStdString(localized(app_data_app_list_sort_mode::rawValue(mode_)));
    // Left padding, icon, gap, title and right padding: a 40 px title gives 77. The first three
    // make up the 27 at which paintEvent starts the text, so the two must change together.
    return {10 + 12 + 5 + fontMetrics().horizontalAdvance(title) + 10, 28};
}

void AppListSortMenuButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    p.fillPath(capsule, AppSurfaceColors::content().resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
    p.drawPath(capsule);
    const QColor secondary = SystemColors::secondaryLabel().resolve(this);
    // The spinner occupies this spot while measuring. The title is still drawn and the button
    // stays enabled, so the mode can be changed meanwhile.
    if (!measuring_) p.drawPixmap(10, 8, SymbolImage::pixmap("arrow.up.arrow.down", secondary, 12));
    p.setPen(secondary);
    p.setFont(font());
    const QString title = QString::fromStdString(localized(app_data_app_list_sort_mode::rawValue(mode_)));
    p.drawText(QRect(27, 0, width() - 27 - 10, height()), Qt::AlignVCenter | Qt::AlignLeading, title);
}

}  // namespace moorwick
