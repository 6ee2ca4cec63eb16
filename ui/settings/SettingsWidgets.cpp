/*
 * Builds and paints the small widgets the settings page is put together from. The banner and the
 * tab button paint their own rounded background and resolve its colours at each paint, while the
 * link leaves its look to a themed style sheet. The tab button's setters store a flag and ask for
 * a repaint; its sizeHint() and paintEvent() rely on the same fixed paddings, so a change to one
 * has to be matched in the other.
 */
#include "ui/settings/SettingsWidgets.hpp"

#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/permissions/PermissionViews.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace moorwick {

// The text takes the spare width and wraps, so a narrow strip grows in height while the symbol
// keeps its size.
WarningBanner::WarningBanner(const std::string& icon, DynamicColor color, const QString& text, QWidget* parent)
    : QWidget(parent), color_(color) {
    setObjectName("warningBanner");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(new SymbolLabel(icon, color, 14, this), 0, Qt::AlignVCenter);
    text_ = (new ThemedLabel(text, systemFont(10), SystemColors::secondaryLabel(), this))->wrapping();
    row->addWidget(text_, 1);
}

QString WarningBanner::text() const { return text_->text(); }

void WarningBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    // The tint is a tenth of the symbol's own colour, so the one colour given to the constructor
    // sets both.
    p.fillPath(shape, color_.withAlpha(0.1).resolve(this));
}

// Takes the banner over: it becomes a child of the returned row, whatever parent it was built
// with, and is deleted with it.
QWidget* bannerRow(WarningBanner* banner, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(16, 10, 16, 10);
    banner->setParent(row);
    layout->addWidget(banner);
    return row;
}

SettingsTabButton::SettingsTabButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    dot_ = new PermissionAttentionDot(std::nullopt, this);
    setSelected(false);
}

void SettingsTabButton::setSelected(bool selected) {
    selected_ = selected;
    setFont(systemFont(12, selected ? QFont::DemiBold : QFont::Medium));
    // The weight and the tint say nothing to a screen reader, so the state is given in words too.
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    updateGeometry();
    update();
}

void SettingsTabButton::setHovered(bool hovered) {
    hovered_ = hovered;
    update();
}

QSize SettingsTabButton::sizeHint() const {
    // Measured in the heavier weight of the selected state, whichever state is current, so that
    // selecting a tab does not widen it and shift its neighbours. A title 40 wide asks for 60, or
    // for 71 with a dot 6 wide.
    const QFontMetrics metrics(systemFont(12, QFont::DemiBold));
    const int dot = dot_->showsDot() && !dot_->isHidden() ? 5 + dot_->sizeHint().width() : 0;
    return {metrics.horizontalAdvance(text()) + 20 + dot, metrics.height() + 10};
}

void SettingsTabButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    if (selected_) p.fillPath(shape, SystemColors::primary().withAlpha(0.09).resolve(this));
    else if (hovered_) p.fillPath(shape, SystemColors::primary().withAlpha(0.045).resolve(this));
    QColor fg = selected_  ? SystemColors::primaryLabel().resolve(this)
                : hovered_ ? SystemColors::primaryLabel().withAlpha(0.8).resolve(this)
                           : SystemColors::secondaryLabel().resolve(this);
    p.setPen(fg);
    p.setFont(font());
    const QFontMetrics metrics(font());
    const QRect textRect(10, 0, metrics.horizontalAdvance(text()) + 2, height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    // The dot is placed while painting because its position follows the title's width in the
    // current font. For a title 40 wide the text rectangle runs from 10 to 51, so the dot starts
    // at 56.
    if (dot_->isVisible()) {
        const QSize d = dot_->sizeHint();
        dot_->setGeometry(textRect.right() + 5, (height() - d.height()) / 2, d.width(), d.height());
    }
}

QFrame* settingsDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Midlight);
    return line;
}

SettingsLink::SettingsLink(const QString& title, QWidget* parent)
    : SettingsLink(title, AppSettingsStyle::bodyFont(), parent) {}

SettingsLink::SettingsLink(const QString& title, const QFont& font, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // A widget with a style sheet of its own takes the application's font when
    // the appearance switches, not the one it inherited: the font is its own.
    setFont(font);
    themed_style::apply(this, [](Appearance appearance) {
        return QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: %1; }")
            .arg(cssColor(SystemColors::link().resolve(appearance)));
    });
    // Keeps the click area to the size of the text when a layout has room to spare.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

}  // namespace moorwick
