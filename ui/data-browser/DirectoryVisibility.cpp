/*
 * Provides the controls for directory visibility options: a button with a popover of switches,
 * dismissible pills for options in use, a pair of toggle chips, and a row that stacks its two
 * parts when narrow. Options travel as values: a control derives a changed copy and passes it to
 * its callback. The button also keeps its own copy current, while the pills hold the set they were
 * built with, so new options need new pills. Pills, chips and button paint themselves and mirror
 * for right-to-left, using the same measures in sizeHint() and paintEvent().
 */
#include "ui/data-browser/DirectoryVisibility.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>

namespace moorwick {

namespace {
using interface_text::q;
using interface_text::localizedQ;
}  // namespace

// --- The wrapping row ----------------------------------------------------------------

VisibilityWrapRowLayout::VisibilityWrapRowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent)
    : WrappingRowLayout({double(horizontalSpacing), double(verticalSpacing), row_wrapping::Edge::leading,
                         row_wrapping::Alignment::top},
                        parent) {
    setContentsMargins(0, 0, 0, 0);
}

// --- Pills and chips ------------------------------------------------------------------

DismissibleVisibilityPill::DismissibleVisibilityPill(std::string icon, QString title, QString dismissLabel,
                                                     std::function<void()> onDismiss, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)) {
    setText(title);
    setToolTip(dismissLabel);
    setAccessibleName(dismissLabel);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The cross is only painted and handles no clicks of its own; the signal belongs to the whole
    // pill. The pill does not remove itself afterwards, it just tells its owner.
    connect(this, &QAbstractButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss) onDismiss();
    });
}

QSize DismissibleVisibilityPill::sizeHint() const {
    const QFontMetrics m(systemFont(11, QFont::Medium));
    // From the leading edge: margin 8, icon 10, gap 4, text, gap 4, cross 9, margin 8. A text 60
    // wide gives 103.
    return QSize(8 + 10 + 4 + m.horizontalAdvance(text()) + 4 + 9 + 8, m.height() + 5);
}

void DismissibleVisibilityPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.fillPath(shape, SystemColors::accent().withAlpha(hovered_ ? 0.18 : 0.11).resolve(this));
    const QColor accent = resolveNamedColor({"accentText"}).resolve(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int cy = height() / 2;
    const QFontMetrics m(systemFont(11, QFont::Medium));
    const int textWidth = m.horizontalAdvance(text());
    // These offsets repeat the numbers in sizeHint(), so the two have to change together. With a
    // text 60 wide in a pill of 103, the icon stands at 8, the text at 22 and the cross at 86;
    // right to left they stand at 85, 21 and 8.
    const int iconX = rtl ? width() - 8 - 10 : 8;
    const int textX = rtl ? iconX - 4 - textWidth : iconX + 10 + 4;
    const int closeX = rtl ? textX - 4 - 9 : textX + textWidth + 4;
    p.drawPixmap(iconX, cy - 5, SymbolImage::pixmap(icon_, accent, 10));
    p.setFont(systemFont(11, QFont::Medium));
    p.setPen(accent);
    // drawText() clips to its rectangle and the measured width is rounded to whole pixels, hence
    // one pixel of slack.
    p.drawText(QRect(textX, 0, textWidth + 1, height()), Qt::AlignVCenter, text());
    QColor faded = accent;
    faded.setAlphaF(hovered_ ? 0.95f : 0.65f);
    p.drawPixmap(closeX, cy - 4, SymbolImage::pixmap("xmark", faded, 9));
}

void DismissibleVisibilityPill::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
}

void DismissibleVisibilityPill::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

DirectoryVisibilityChip::DirectoryVisibilityChip(std::string icon, QString title, QString tooltip, bool isOn,
                                                 std::function<void(bool)> onChange, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), on_(isOn) {
    setText(title);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCheckable(true);
    setChecked(isOn);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // on_ is the state that gets painted and reported. Qt flips a checkable button before it emits
    // clicked, so setChecked() here brings the two into step. Listening to clicked and not to
    // toggled means a setChecked() call from code does not reach onChange. The chip is already in
    // its new state when the callback runs.
    connect(this, &QAbstractButton::clicked, this, [this, onChange = std::move(onChange)] {
        on_ = !on_;
        setChecked(on_);
        update();
        if (onChange) onChange(on_);
    });
}

// Worked out anew for each paint, so a change of hover, state or appearance needs a repaint and
// nothing more.
directory_visibility::ChipColors DirectoryVisibilityChip::colors() const {
    return directory_visibility::chipColors(on_, hovered_, appearanceOf(this));
}

QSize DirectoryVisibilityChip::sizeHint() const {
    const QFontMetrics m(systemFont(11.5, QFont::Medium));
    // Margin 10, icon 12, gap 5, text, margin 10, and one more for the pixel paintEvent() adds to
    // the text rectangle. A text 50 wide gives 88.
    return QSize(10 + 12 + 5 + m.horizontalAdvance(text()) + 10 + 1, m.height() + 9);
}

void DirectoryVisibilityChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto c = colors();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.fillPath(shape, resolveNamedColor(c.background).resolve(this));
    QPainterPath edge;
    // Moved in by half the pen's width so that the one-point stroke lies inside the widget instead
    // of being cut off at its edge. The radius shrinks by the same half to keep the curve parallel
    // to the fill.
    edge.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0 - 0.5, height() / 2.0 - 0.5);
    p.setPen(QPen(resolveNamedColor(c.border).resolve(this), 1));
    p.drawPath(edge);
    const QColor ink = (on_ ? resolveNamedColor({"accentText"}) : SystemColors::secondaryLabel()).resolve(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QFontMetrics m(systemFont(11.5, QFont::Medium));
    const int textWidth = m.horizontalAdvance(text());
    const int iconX = rtl ? width() - 10 - 12 : 10;
    const int textX = rtl ? iconX - 5 - textWidth : iconX + 12 + 5;
    // The checkmark takes the icon's place at the same size, so switching the chip never changes
    // its width or shifts its neighbours.
    p.drawPixmap(iconX, height() / 2 - 6, SymbolImage::pixmap(on_ ? "checkmark" : icon_, ink, 12));
    p.setFont(systemFont(11.5, QFont::Medium));
    p.setPen(ink);
    p.drawText(QRect(textX, 0, textWidth + 1, height()), Qt::AlignVCenter, text());
}

void DirectoryVisibilityChip::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
}

void DirectoryVisibilityChip::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

// --- The popover and its button -----------------------------------------------------------

AppDataVisibilityPopover::AppDataVisibilityPopover(AppDataVisibilityOptions options, VisibilityChange onChange,
                                                   QWidget* parent)
    : QWidget(parent), options_(options), onChange_(std::move(onChange)) {
    setObjectName(QStringLiteral("AppDataVisibilityPopover"));
    setFixedWidth(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    auto* header = new QHBoxLayout();
    header->addWidget(new ThemedLabel(localizedQ("目录显示选项"), systemFont(13, QFont::DemiBold),
                                      SystemColors::primaryLabel(), this));
    header->addStretch(1);
    auto* reset = new QPushButton(localizedQ("恢复默认"), this);
    reset->setObjectName(QStringLiteral("ResetVisibility"));
    reset->setFlat(true);
    reset->setFont(systemFont(11));
    reset->setCursor(Qt::PointingHandCursor);
    reset->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; padding: 0; }")
                             .arg(cssColor(SystemColors::link().resolve(this))));
    // Hidden but keeping its place while nothing is on.
    const bool active = options_.hasActiveOptions();
    reset->setEnabled(active);
    QSizePolicy keep = reset->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    reset->setSizePolicy(keep);
    reset->setVisible(active);
    // Hands on default-built options in a single call, so the owner sees one change and not one
    // for each switch.
    connect(reset, &QPushButton::clicked, this, [this] {
        if (onChange_) onChange_(AppDataVisibilityOptions{});
    });
    reset_ = reset;
    header->addWidget(reset);
    auto* headerHolder = new QWidget(this);
    headerHolder->setLayout(header);
    header->setContentsMargins(0, 0, 0, 0);
    headerHolder->setFixedHeight(18);
    column->addWidget(headerHolder);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                               .arg(cssColor(SystemColors::primary().withAlpha(0.1).resolve(this))));
    column->addWidget(divider);
    auto* rows = new QVBoxLayout();
    rows->setSpacing(12);
    for (const auto& row : AppDataVisibilityOptions::popoverRows()) {
        auto* line = new QHBoxLayout();
        line->setSpacing(12);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(new ThemedLabel(q(row.title), systemFont(12.5, QFont::Medium), SystemColors::primaryLabel(), this));
        texts->addWidget((new ThemedLabel(q(row.subtitle), systemFont(11), SystemColors::secondaryLabel(), this))->wrapping());
        line->addLayout(texts, 1);
        line->addSpacing(4);
        auto* toggle = new AppSwitch(this);
        toggle->setFixedSize(32, 18);
        // Set before the signal is connected below; otherwise building the popover would already
        // report a change for each option that is on.
        toggle->setChecked(options_.isOn(row.option));
        toggle->setAccessibleName(q(row.accessibilityLabel));
        const auto option = row.option;
        connect(toggle, &QAbstractButton::toggled, this, [this, option](bool on) {
            // Each switch builds on the result of the earlier ones, which is why the popover keeps
            // its own copy. Turning on one option and then a second reports the first alone, then
            // both.
            options_ = options_.with(option, on);
            if (onChange_) onChange_(options_);
        });
        switches_.push_back(toggle);
        line->addWidget(toggle, 0, Qt::AlignVCenter);
        rows->addLayout(line);
    }
    column->addLayout(rows);
    // The subtitles wrap: the height follows the fixed width.
    setFixedHeight(column->totalHeightForWidth(300));
}

// Uses the option's numeric value as an index, while the switches were appended in the order of
// popoverRows(). The two orders have to match, starting from zero; at() throws for an option that
// has no row.
AppSwitch* AppDataVisibilityPopover::optionSwitch(AppDataVisibilityOptions::Option option) const {
    return switches_.at(static_cast<size_t>(option));
}

namespace {
constexpr int badgeRoom = 7;  // beside the pill, where the count badge stands

// The count of the options in use. It stands over the pill's top corner,
// above the row the button is laid out in, so it is a widget of the
// button's parent: the button itself is only as tall as its pill and lines
// up with the buttons beside it.
class VisibilityCountBadgeView : public QWidget {
public:
    explicit VisibilityCountBadgeView(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("visibilityCountBadge"));
        // The badge overlaps the pill's corner and lies above it. Without this it would swallow
        // clicks meant for the button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(16, 16);
    }
    void setCount(int count) {
        // The button calls this each time it moves or resizes, so an unchanged count skips the
        // repaint.
        if (count_ == count) return;
        count_ = count;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A circle of 14 in a widget of 16 leaves one point all round, enough for the outer half
        // (0.75) of the ring's pen.
        const QRectF badge(1, 1, 14, 14);
        p.setPen(QPen(AppSurfaceColors::content().resolve(this), 1.5));
        p.setBrush(SystemColors::accentFill().resolve(this));
        p.drawEllipse(badge);
        p.setPen(Qt::white);
        p.setFont(systemFont(9, QFont::Bold));
        p.drawText(badge, Qt::AlignCenter, QString::fromStdString(localizedCount(count_)));
    }

private:
    int count_ = 0;
};
}  // namespace

AppDataVisibilityButton::AppDataVisibilityButton(AppDataVisibilityOptions options, VisibilityChange onChange,
                                                 QWidget* parent)
    : AppPopoverButton(localizedQ("显示"), {}, AppPopoverController::Edge::top, parent),
      options_(options),
      onChange_(std::move(onChange)) {
    setObjectName(QStringLiteral("AppDataVisibilityButton"));
    setToolTip(localizedQ("目录显示选项"));
    setAccessibleName(localizedQ("目录显示选项"));
    // The popover always shows the current options and hands changes on.
    QPointer<AppDataVisibilityButton> self = this;
    auto builder = [self]() -> QWidget* {
        if (!self) return nullptr;
        // Reads options_ when the builder runs, not when the button is made, so the switches start
        // from the latest options.
        return new AppDataVisibilityPopover(self->options_, [self](const AppDataVisibilityOptions& changed) {
            if (!self) return;
            // The button updates itself first, so its highlight and badge already match when the
            // owner is told.
            self->setOptions(changed);
            if (self->onChange_) self->onChange_(changed);
        });
    };
    // Drops the connections clicked has by now, leaving the toggle below as the only one made
    // here. In the reverse order this line would remove that one too.
    disconnect(this, &QAbstractButton::clicked, nullptr, nullptr);
    connect(this, &QAbstractButton::clicked, this, [this, builder] { controller().toggle(AppPopoverController::Edge::top, builder); });
    // options_ is already set above; this call adds the highlight and the badge that go with it.
    setOptions(options);
}

// The badge is a child of the button's parent, so destroying the button alone would leave it
// standing there. If no badge was ever made the pointer is null and delete does nothing.
AppDataVisibilityButton::~AppDataVisibilityButton() { delete badge_.data(); }

// Does not call onChange_, so an owner can push new options in without getting them back as a
// change. options_ has to be stored first, since the badge and the next paint read the count from
// it.
void AppDataVisibilityButton::setOptions(AppDataVisibilityOptions options) {
    options_ = options;
    setHighlighted(options_.activeCount() > 0);
    updateGeometry();
    update();
    placeCountBadge();
}

// The badge is a sibling, so nothing moves or hides it along with the button; these are the events
// after which its place or visibility can differ. The base class goes first, so its own handling
// is finished when the badge is placed. A change of layout direction moves the badge to the other
// corner.
bool AppDataVisibilityButton::event(QEvent* event) {
    const bool handled = AppPopoverButton::event(event);
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::LayoutDirectionChange: placeCountBadge(); break;
        default: break;
    }
    return handled;
}

void AppDataVisibilityButton::placeCountBadge() {
    QWidget* parent = parentWidget();
    const int count = options_.activeCount();
    // isHidden() asks about the button itself, not its ancestors. A hidden ancestor needs no step
    // here, because it takes the badge down with it.
    if (!parent || count == 0 || isHidden()) {
        if (badge_) badge_->hide();
        return;
    }
    // Made only when a count is first needed. If the button has moved to another parent the badge
    // must follow, since its position is in the parent's coordinates; setParent() hides a widget,
    // which the show() below undoes.
    if (!badge_) badge_ = new VisibilityCountBadgeView(parent);
    else if (badge_->parentWidget() != parent) badge_->setParent(parent);
    auto* badge = static_cast<VisibilityCountBadgeView*>(badge_.data());
    badge->setCount(count);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // pillRect() is in the button's own coordinates, while move() on the badge expects the
    // parent's.
    const QRect pill = pillRect().translated(pos());
    // The circle's centre a little in from the pill's top trailing corner, its top 7 points above the pill.
    const int cx = (rtl ? pill.left() : pill.left() + pill.width()) + directory_visibility::badgeOffsetX(rtl) - (rtl ? -2 : 2);
    // Steps back from the centre by the radius 7 and by the one-point margin inside the badge
    // widget. Left to right, with the pill at x = 100, y = 20 and 80 wide, and an offset d from
    // badgeOffsetX(), the centre is at 178 + d and the badge goes to (170 + d, 12).
    badge->move(cx - 7 - 1, pill.top() - 7 - 1);
    badge->show();
    // Siblings added to the parent after the badge would otherwise be drawn over it.
    badge->raise();
}

QSize AppDataVisibilityButton::sizeHint() const {
    // Margin 9, symbol 12, gap 5, text, margin 9, then the strip for the badge. A text 24 wide
    // gives a pill of 59 and a button of 66.
    const QFontMetrics m(systemFont(12, QFont::Medium));
    return QSize(9 + 12 + 5 + m.horizontalAdvance(text()) + 9 + badgeRoom, 26);
}

// Takes off again the strip that sizeHint() adds, on the trailing side: in a button 66 wide the
// pill covers 0 to 59, or 7 to 66 right to left. Painting, clicks and the badge's place all go by
// this rectangle.
QRect AppDataVisibilityButton::pillRect() const {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    return QRect(rtl ? badgeRoom : 0, 0, width() - badgeRoom, height());
}

// The strip kept for the badge belongs to the widget but does not react to clicks.
bool AppDataVisibilityButton::hitButton(const QPoint& pos) const { return pillRect().contains(pos); }

void AppDataVisibilityButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int count = options_.activeCount();
    const Look l = look(controller().isShown(), isHighlighted(), isHovered());
    const QRectF pill = QRectF(pillRect());
    QPainterPath shape;
    shape.addRoundedRect(pill, 7, 7);
    p.fillPath(shape, l.fill.resolve(this));
    p.setPen(QPen(l.border.resolve(this), 0.5));
    p.drawPath(shape);
    const QColor symbol = (count > 0 ? SystemColors::accent() : SystemColors::secondaryLabel()).resolve(this);
    const QFontMetrics m(systemFont(12, QFont::Medium));
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int textWidth = m.horizontalAdvance(text());
    // pill is a QRectF, whose right() is left plus width; for a QRect it would be one less. Right
    // to left, in a button 66 wide with a text 24 wide, the symbol starts at 45 and the text at
    // 16, which leaves the margin of 9 to the pill's left edge at 7.
    const int symbolX = rtl ? static_cast<int>(pill.right()) - 9 - 12 : static_cast<int>(pill.left()) + 9;
    const int textX = rtl ? symbolX - 5 - textWidth : symbolX + 12 + 5;
    p.drawPixmap(symbolX, static_cast<int>(pill.center().y()) - 6, SymbolImage::pixmap(count > 0 ? "eye.fill" : "eye", symbol, 12));
    p.setFont(systemFont(12, QFont::Medium));
    p.setPen(l.foreground.resolve(this));
    p.drawText(QRect(textX, static_cast<int>(pill.top()), textWidth + 1, static_cast<int>(pill.height())), Qt::AlignVCenter,
               text());
}

// --- Pills, chips and the accessory row --------------------------------------------------------

AppDataVisibilityActivePills::AppDataVisibilityActivePills(AppDataVisibilityOptions options, VisibilityChange onChange,
                                                           QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("AppDataVisibilityActivePills"));
    auto* layout = new VisibilityWrapRowLayout(6, 6, this);
    for (const auto& pill : options.activePills()) {
        const auto option = pill.option;
        // Each pill captures its own copy of the options and reports that set without its own
        // option: with two in use, dismissing the first hands on the second alone.
        layout->addWidget(new DismissibleVisibilityPill(pill.icon, q(pill.title), q(pill.dismissLabel),
                                                        [options, option, onChange] {
                                                            if (onChange) onChange(options.with(option, false));
                                                        },
                                                        this));
    }
    // With no option in use the widget hides, so an enclosing layout reserves no space for an
    // empty row.
    setVisible(options.hasActiveOptions());
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Marks the height as depending on the width: the narrower the row, the more lines the pills
    // wrap onto.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Collected from the child widgets at each call. The pointers stay owned by this widget and are
// valid only as long as it keeps its pills.
std::vector<DismissibleVisibilityPill*> AppDataVisibilityActivePills::pills() const {
    auto found = findChildren<DismissibleVisibilityPill*>();
    return {found.begin(), found.end()};
}

ToolDirectoryVisibilityChips::ToolDirectoryVisibilityChips(bool showZeroByteDirectories,
                                                           bool showNonMigratableDirectories,
                                                           std::function<void(bool)> onZeroByteChange,
                                                           std::function<void(bool)> onNonMigratableChange,
                                                           QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ToolDirectoryVisibilityChips"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The two chips are independent: each keeps its own state and reports just its own new value,
    // so the owner has to combine them.
    row->addWidget(new DirectoryVisibilityChip("circle.dotted", localizedQ("零字节目录"), localizedQ("显示零字节目录"),
                                               showZeroByteDirectories, std::move(onZeroByteChange), this));
    row->addWidget(new DirectoryVisibilityChip("nosign", localizedQ("不可迁移"), localizedQ("显示不可迁移目录"),
                                               showNonMigratableDirectories, std::move(onNonMigratableChange), this));
}

std::vector<DirectoryVisibilityChip*> ToolDirectoryVisibilityChips::chips() const {
    auto found = findChildren<DirectoryVisibilityChip*>();
    return {found.begin(), found.end()};
}

namespace {

// Side by side when both fit the width, else the accessory under the summary.
class AccessoryRowLayout : public QLayout {
public:
    explicit AccessoryRowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~AccessoryRowLayout() override {
        // A layout owns its items, and QLayout leaves deleting them to the subclass that stores
        // them. The widgets behind the items belong to the parent widget and are not deleted here.
        for (QLayoutItem* item : items_) delete item;
    }
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int i) const override { return i >= 0 && i < count() ? items_[static_cast<size_t>(i)] : nullptr; }
    QLayoutItem* takeAt(int i) override {
        // Callers empty a layout by taking items until they get null, so an index out of range
        // must return null. A taken item belongs to the caller.
        if (i < 0 || i >= count()) return nullptr;
        QLayoutItem* item = items_[static_cast<size_t>(i)];
        items_.erase(items_.begin() + i);
        return item;
    }
    // The one test for the arrangement, shared by heightForWidth(), setGeometry() and
    // isSideBySide() so that they cannot disagree. Widths of 200 and 120 need 330 with the gap of
    // 10; at 329 the row stacks. Fewer than two items always fit.
    bool fits(int width) const {
        return count() < 2 || items_[0]->sizeHint().width() + 10 + items_[1]->sizeHint().width() <= width;
    }
    QSize sizeHint() const override {
        if (count() < 2) return count() ? items_[0]->sizeHint() : QSize();
        const QSize a = items_[0]->sizeHint(), b = items_[1]->sizeHint();
        return QSize(a.width() + 10 + b.width(), std::max(a.height(), b.height()));
    }
    // The widest single item, not the sum: minimum widths of 150 and 90 give 150. This lets the
    // row shrink below its side-by-side width, without which it could never stack.
    QSize minimumSize() const override {
        QSize widest;
        for (QLayoutItem* item : items_) widest = widest.expandedTo(item->minimumSize());
        return widest;
    }
    bool hasHeightForWidth() const override { return true; }
    // With items 20 and 26 high, side by side needs 26 and stacked 20 + 6 + 26 = 52. A second item
    // that wraps counts with its height at the given width, so if it grows to 58 the stack needs
    // 84.
    int heightForWidth(int width) const override {
        if (count() < 2) return count() ? items_[0]->sizeHint().height() : 0;
        const QSize a = items_[0]->sizeHint();
        const int b = items_[1]->hasHeightForWidth() ? items_[1]->heightForWidth(width) : items_[1]->sizeHint().height();
        return fits(width) ? std::max(a.height(), items_[1]->sizeHint().height()) : a.height() + 6 + b;
    }
    void setGeometry(const QRect& r) override {
        // Lets the base class record the rectangle that geometry() returns.
        QLayout::setGeometry(r);
        if (count() == 0) return;
        const QSize a = items_[0]->sizeHint();
        if (count() == 1) return items_[0]->setGeometry(QRect(r.topLeft(), QSize(r.width(), a.height())));
        const QSize b = items_[1]->sizeHint();
        const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
        if (fits(r.width())) {
            const int h = std::max(a.height(), b.height());
            // Centres the pair; fits() has ensured that the remaining space is not negative.
            // Widths of 200 and 120 in 400 start at 35, with the second at 245. Right to left the
            // second stands at 35 and the first at 165.
            const int left = r.x() + (r.width() - (a.width() + 10 + b.width())) / 2;
            QRect first(left, r.y() + (h - a.height()) / 2, a.width(), a.height());
            QRect second(left + a.width() + 10, r.y() + (h - b.height()) / 2, b.width(), b.height());
            if (rtl) {
                // Right to left the summary stands on the right.
                second.moveLeft(left);
                first.moveLeft(left + b.width() + 10);
            }
            items_[0]->setGeometry(first);
            items_[1]->setGeometry(second);
        } else {
            // Neither item gets more than the row's width, even if its hint is wider. The gap of 6
            // and the wrapped height below match heightForWidth(), so the stack fills the height
            // that was asked for.
            items_[0]->setGeometry(QRect(r.topLeft(), QSize(std::min(a.width(), r.width()), a.height())));
            const int bh = items_[1]->hasHeightForWidth() ? items_[1]->heightForWidth(r.width()) : b.height();
            items_[1]->setGeometry(QRect(QPoint(r.x(), r.y() + a.height() + 6), QSize(std::min(b.width(), r.width()), bh)));
        }
    }

private:
    std::vector<QLayoutItem*> items_;
};

}  // namespace

VisibilityStatsAccessoryRow::VisibilityStatsAccessoryRow(QWidget* primary, QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("VisibilityStatsAccessoryRow"));
    auto* layout = new AccessoryRowLayout(this);
    // The order matters: the layout knows its items by index, the first being the summary and the
    // second the accessory that drops below it. Adding them also makes both widgets children of
    // this row.
    layout->addWidget(primary);
    layout->addWidget(trailing);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Judges by the present width, so the answer means something only once the row has been given its
// size. The cast relies on the layout installed by the constructor staying in place.
bool VisibilityStatsAccessoryRow::isSideBySide() const {
    return static_cast<AccessoryRowLayout*>(layout())->fits(width());
}

}  // namespace moorwick
