/*
 * Turns the badge style data into capsules and paints two things by hand: the folder icon and the
 * popup's card. The badges work out their look once, in the constructor, through the two style
 * functions, so another priority or status needs a new badge. The card measures itself with the
 * same constants and fonts its painting uses; a change to one side must be made on the other, or
 * text is cut off or misplaced.
 */
#include "ui/data-browser/DataDirBadges.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "ui/data-browser/DataDirBadgeStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <map>

namespace moorwick {

CapsuleStyle priorityBadgeStyle(DataDirPriority priority) {
    const auto p = data_dir_badge::priority(priority);
    CapsuleStyle s;
    s.title = p.text;
    s.fontSize = 10;
    s.weight = QFont::DemiBold;
    s.foreground = {p.color};
    // The same colour serves three strengths of use: full for the word and the dot, a tenth for
    // the background.
    s.fill = {p.color, 0.1};
    s.leadingDot = NamedColor{p.color};
    s.horizontalPadding = 7;
    s.verticalPadding = 3;
    return s;
}

// Compact changes the measurements and emphasis changes the colours; the two are independent, and
// neither alters the symbol or the words.
CapsuleStyle statusBadgeStyle(const std::string& status, bool compact, bool isEmphasized) {
    const auto look = data_dir_badge::status(status);
    CapsuleStyle s;
    s.symbol = look.symbol;
    s.symbolSize = compact ? 8 : 10;
    // The look was fetched with the raw key above; translation happens just for the title, since a
    // translated word would not be found in the style table.
    s.title = DataDirStatus::localized(status);
    s.fontSize = compact ? 10 : 11;
    s.foreground = isEmphasized ? NamedColor{"white"} : look.foreground;
    s.fill = isEmphasized ? NamedColor{"white", 0.16} : look.background;
    s.horizontalPadding = compact ? 7 : 8;
    s.verticalPadding = compact ? 3 : 4;
    return s;
}

PriorityBadge::PriorityBadge(DataDirPriority priority, QWidget* parent)
    : CapsuleLabel(priorityBadgeStyle(priority), parent) {}

// Keeps the raw key beside the capsule, so status() can be compared with other keys whatever
// language the badge shows.
DataDirStatusBadge::DataDirStatusBadge(const std::string& status, bool compact, bool isEmphasized, QWidget* parent)
    : CapsuleLabel(statusBadgeStyle(status, compact, isEmphasized), parent), status_(status) {}

QPixmap DataDirFolderIcon::image(int pointSize) {
    // One image per size for the life of the process, as every row shares it.
    static std::map<int, QPixmap> images;
    auto found = images.find(pointSize);
    if (found != images.end()) return found->second;
    const int scale = 2;
    // Twice the pixels for sharp screens: 16 points give a 32 by 32 pixmap.
    QPixmap pixmap(pointSize * scale, pointSize * scale);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is given its ratio and copied into
        // the cache.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = pointSize * scale;
        QPainterPath back;
        back.addRoundedRect(QRectF(s * 0.06, s * 0.16, s * 0.88, s * 0.7), s * 0.07, s * 0.07);
        QPainterPath tab;
        tab.addRoundedRect(QRectF(s * 0.06, s * 0.12, s * 0.38, s * 0.16), s * 0.05, s * 0.05);
        // Tab and back are merged into one outline and filled once. The lighter front starts
        // lower, at 0.3 of the height, and ends at the same 0.86, so a strip of the back shows
        // above it.
        p.fillPath(back.united(tab), QColor(92, 169, 230));
        QPainterPath front;
        front.addRoundedRect(QRectF(s * 0.06, s * 0.3, s * 0.88, s * 0.56), s * 0.07, s * 0.07);
        p.fillPath(front, QColor(122, 192, 244));
    }
    // Set after drawing, because the shapes are measured in raw pixels; set earlier, the painter
    // would scale them by two and they would run off the pixmap.
    pixmap.setDevicePixelRatio(scale);
    images.emplace(pointSize, pixmap);
    return pixmap;
}

DataDirFolderIcon::DataDirFolderIcon(int pointSize, QWidget* parent) : QLabel(parent) {
    setFixedSize(pointSize, pointSize);
    setPixmap(image(pointSize));
    setAccessibleName(QString());
}

namespace {
constexpr int cardWidth = 296;
constexpr int cardPaddingH = 10;
constexpr int cardPaddingV = 9;
constexpr int outerPadding = 4;
// Measured from the card's left edge: 10 of padding, a 20 wide cell for the symbol and a gap of
// 10, so texts start at 40.
constexpr int textLeft = cardPaddingH + 20 + 10;
}  // namespace

MountMenuCard::MountMenuCard(std::string symbol, QString title, QString subtitle, std::function<void()> onSelect,
                             QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), title_(std::move(title)), subtitle_(std::move(subtitle)) {
    // The painting uses title_ directly; the button's own text is set so that the standard button
    // properties, such as its accessible name, carry the title too.
    setText(title_);
    setAccessibleDescription(subtitle_);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [onSelect = std::move(onSelect)] {
        if (onSelect) onSelect();
    });
}

// Wraps within 296 - 40 - 10 = 246, the width paintEvent gives the subtitle. The height of 10000
// is just room enough not to limit the wrapping.
int MountMenuCard::subtitleHeight() const {
    const QFontMetrics metrics(systemFont(11));
    return metrics.boundingRect(QRect(0, 0, cardWidth - textLeft - cardPaddingH, 10000), Qt::TextWordWrap, subtitle_)
        .height();
}

QSize MountMenuCard::sizeHint() const {
    const int title = QFontMetrics(systemFont(13)).height();
    // The symbol's cell of 20 is the least inner height. With a title of 16 and a subtitle of 28
    // the inner height is 16 + 3 + 28 = 47, and the widget is 304 wide and 47 + 18 + 8 = 73 high.
    const int inner = std::max(20, title + 3 + subtitleHeight());
    return QSize(cardWidth + 2 * outerPadding, inner + 2 * cardPaddingV + 2 * outerPadding);
}

QRectF MountMenuCard::cardRect() const {
    return QRectF(rect()).adjusted(outerPadding, outerPadding, -outerPadding, -outerPadding);
}

void MountMenuCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outer;
    // Half a point inwards, so that the one point border lies wholly inside the widget instead of
    // being clipped at its edge.
    outer.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(outer, SystemColors::windowBackground().resolve(this));
    p.setPen(QPen(SystemColors::accent().withAlpha(0.5).resolve(this), 1));
    p.drawPath(outer);
    const QRectF card = cardRect();
    if (hovered_) {
        QPainterPath fill;
        fill.addRoundedRect(card, 6, 6);
        p.fillPath(fill, SystemColors::accent().withAlpha(0.22).resolve(this));
    }
    // Laid out left to right, then turned round for a language read from the
    // right: the symbol leads on the reading side, the texts follow it.
    const auto placed = [this](const QRectF& r) {
        // Mirrors a rectangle about the widget's middle: at a width of 304, texts from 44 to 290
        // move to 14 to 260.
        return isRightToLeft() ? QRectF(width() - r.right(), r.top(), r.width(), r.height()) : r;
    };
    const QColor accent = SystemColors::accent().resolve(this);
    // The 14 point symbol sits in its 20 point cell with 3 on each side.
    p.drawPixmap(placed(QRectF(card.left() + cardPaddingH + 3, card.top() + cardPaddingV + 3, 14, 14)).topLeft(),
                 SymbolImage::pixmap(symbol_, accent, 14));
    const double x = card.left() + textLeft;
    const double textWidth = card.right() - cardPaddingH - x;
    p.setFont(systemFont(13));
    p.setPen(SystemColors::primaryLabel().resolve(this));
    const int titleHeight = QFontMetrics(p.font()).height();
    p.drawText(placed(QRectF(x, card.top() + cardPaddingV, textWidth, titleHeight)), Qt::AlignLeft | Qt::AlignVCenter,
               title_);
    p.setFont(systemFont(11));
    p.setPen(SystemColors::secondaryLabel().resolve(this));
    // Starts 3 below the title, as sizeHint counts it. The 2 extra points of height reach into the
    // bottom padding and give the last line some slack.
    p.drawText(placed(QRectF(x, card.top() + cardPaddingV + titleHeight + 3, textWidth, subtitleHeight() + 2)),
               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, subtitle_);
}

void MountMenuCard::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    // The hover fill is painted by hand from hovered_, so the change of flag needs a repaint to
    // show.
    update();
}

void MountMenuCard::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

}  // namespace moorwick
