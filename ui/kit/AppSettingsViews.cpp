/*
 * Builds settings screens out of nested widgets: a group puts a title above a card, the card
 * stacks rows and dividers, and a row lays out title, badge, detail and control. The surface base
 * class paints the rounded background that panels and cards share. Colours are resolved against
 * the widget at each paint, so nothing here stores a resolved one. A toggle is a row that is
 * handed a new switch and then looks it up again among its children.
 */
#include "ui/kit/AppSettingsViews.hpp"

#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace moorwick {
namespace {

// Makes the switch without a parent because it is built before the toggle's base class exists; the
// row's constructor adopts it.
AppSwitch* newSwitch(bool on) {
    auto* s = new AppSwitch();
    s->setChecked(on);
    return s;
}

}  // namespace

AppSettingsSurface::AppSettingsSurface(QWidget* parent) : QFrame(parent) {
    setFont(AppSettingsStyle::bodyFont());
    setAttribute(Qt::WA_StyledBackground, false);
}

void AppSettingsSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The border pen is 1 wide and centred on the path, so insetting by half a pixel keeps the
    // whole stroke inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(shape, AppSettingsStyle::background().resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
    p.drawPath(shape);
}

AppSettingsPanel::AppSettingsPanel(QWidget* parent) : AppSettingsSurface(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(16, 16, 16, 16);
    layout_->setAlignment(Qt::AlignTop | Qt::AlignLeading);
}

namespace {
// Rows keep the height their texts need; room to spare stays below them. A
// layout merely aligned to the top would be held to its size hint, which
// counts a wrapped text at its preferred width: at a narrower row a longer
// language's lines would be cut off at the bottom.
class SettingsCardRowsLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    void setGeometry(const QRect& rect) override {
        QRect held = rect;
        // Rows that want to expand vertically get the full rectangle. Otherwise the height is what
        // the rows need at this width, capped by what is available: 120 needed out of 400 leaves
        // 280 empty below, while 120 needed out of 100 gives 100.
        if (!(expandingDirections() & Qt::Vertical)) {
            const int wanted = hasHeightForWidth() ? heightForWidth(rect.width()) : sizeHint().height();
            held.setHeight(std::min(rect.height(), std::max(wanted, minimumSize().height())));
        }
        QVBoxLayout::setGeometry(held);
    }
};
}  // namespace

AppSettingsCard::AppSettingsCard(QWidget* parent) : AppSettingsSurface(parent) {
    layout_ = new SettingsCardRowsLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void AppSettingsCard::addRow(QWidget* row) { layout_->addWidget(row); }

void AppSettingsCard::addDivider() {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Midlight);
    // The margin of 16 equals the left margin of AppSettingsRow, so the line starts where the
    // row's title does.
    line->setContentsMargins(16, 0, 0, 0);
    layout_->addWidget(line);
}

AppSettingsGroup::AppSettingsGroup(const QString& title, QWidget* headerAccessory, QWidget* parent) : QWidget(parent) {
    setFont(AppSettingsStyle::bodyFont());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(4, 0, 4, 0);
    header->setSpacing(8);
    auto* label = new ThemedLabel(title, systemFont(12, QFont::DemiBold), SystemColors::secondaryLabel(), this);
    label->setObjectName(QStringLiteral("groupTitle"));
    // The stretch of 1 gives the title the spare width, which pushes the accessory to the end of
    // the line.
    header->addWidget(label, 1);
    if (headerAccessory) header->addWidget(headerAccessory, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    card_ = new AppSettingsCard(this);
    layout->addWidget(card_);
}

AppSettingsBadge::AppSettingsBadge(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    QFont f = systemFont(9.5, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    setFont(f);
    setAccessibleName(text);
    // Fixed in both directions, so a layout keeps the capsule at its sizeHint() rather than
    // stretching it with the row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize AppSettingsBadge::sizeHint() const {
    QFontMetrics fm(font());
    // Measured with the font set in the constructor, letter spacing included. A text 40 wide gives
    // a badge 52 wide.
    return {fm.horizontalAdvance(text_) + 11 + 1, fm.height() + 3};
}

void AppSettingsBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half of the 0.5 pen, so the outline is not cut off at the widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 4.5, 4.5);
    p.fillPath(shape, SystemColors::primary().withAlpha(0.065).resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.12).resolve(this), 0.5));
    p.drawPath(shape);
    p.setPen(SystemColors::secondaryLabel().resolve(this));
    p.drawText(rect(), Qt::AlignCenter, text_);
}

AppSettingsRow::AppSettingsRow(const QString& title, const std::optional<QString>& badge, const QString& detail,
                               QWidget* control, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent) {
    setMinimumHeight(48);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 11, 16, 11);
    layout->setSpacing(16);
    auto* text = new QVBoxLayout();
    text->setSpacing(4);
    auto* titleLine = new QHBoxLayout();
    titleLine->setSpacing(6);
    auto* titleLabel = new ThemedLabel(title, AppSettingsStyle::rowFont(), SystemColors::primaryLabel(), this);
    titleLabel->setObjectName(QStringLiteral("rowTitle"));
    titleLine->addWidget(titleLabel);
    // An empty badge counts as none. badge() then returns null, as detailLabel() does for an empty
    // detail, so callers must check both.
    if (badge && !badge->isEmpty()) {
        badge_ = new AppSettingsBadge(*badge, this);
        titleLine->addWidget(badge_, 0, Qt::AlignVCenter);
    }
    // Takes up the rest of the line so that the badge stays next to the title.
    titleLine->addStretch();
    text->addLayout(titleLine);
    if (!detail.isEmpty()) {
        detail_ = new ThemedLabel(detail, AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), this);
        detail_->setObjectName(QStringLiteral("rowDetail"));
        detail_->wrapping();
        text->addWidget(detail_);
    }
    layout->addLayout(text, 1);
    if (control) {
        // The row takes over the control, and the fixed policy holds it at its size hint while the
        // text column takes the remaining width. A null control leaves a row of text alone.
        control->setParent(this);
        control->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        layout->addWidget(control, 0, alignment | Qt::AlignTrailing);
    }
    // Has to follow addLayout(), because the alignment can be set only on an item the layout
    // already holds.
    layout->setAlignment(text, alignment);
}

AppSwitch::AppSwitch(QWidget* parent) : QAbstractButton(parent) {
    // Being checkable makes the base class flip the state on a click or the Space key; painting
    // just reads isChecked().
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void AppSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = isChecked() ? SystemColors::accent().resolve(this) : SystemColors::primary().withAlpha(0.16).resolve(this);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // At the hinted 38 by 22 the track is 36 by 20 starting at 1, so the knob is 16 wide with a
    // gap of 2 around it. Its left edge is at 3 when off and at 19 when on.
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

AppSettingsToggle::AppSettingsToggle(const QString& title, const std::optional<QString>& badge, const QString& detail,
                                     bool isOn, QWidget* parent)
    : AppSettingsRow(title, badge, detail, newSwitch(isOn), Qt::AlignVCenter, parent) {
    // The base constructor has already made the switch a child of this row. The search relies on
    // it being the only button there.
    switch_ = findChild<AppSwitch*>();
    // The switch shows no text of its own, so title, badge and detail are passed to assistive
    // tools here.
    switch_->setAccessibleName(accessibilityTitle(title, badge));
    switch_->setAccessibleDescription(detail);
}

QString AppSettingsToggle::accessibilityTitle(const QString& title, const std::optional<QString>& badge) {
    // "Sync" with the badge "Beta" gives "Sync (Beta)". An empty badge is treated as in the row,
    // which shows none.
    if (badge && !badge->isEmpty()) return title + QStringLiteral(" (") + *badge + QStringLiteral(")");
    return title;
}

}  // namespace moorwick
