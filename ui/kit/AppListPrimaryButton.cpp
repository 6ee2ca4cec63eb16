/*
 * Draws a push button entirely by itself, with a title, an optional symbol after it and a rounded
 * face. The setters only store a value and ask for a repaint, and for a new layout where the size
 * hint changes. Two scales are at work: titleScale_ affects only the size hint, while fittedTitle
 * works out from the real width how the title is drawn. symbolRoom feeds both the hints and the
 * painting, so measured and painted widths agree.
 */
#include "ui/kit/AppListPrimaryButton.hpp"

#include "ui/kit/AppPressButtonStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ButtonFocusRing.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>

namespace moorwick {

namespace {

constexpr int listButtonPaddingX = 14;
constexpr int listButtonPaddingY = 4;
constexpr int listButtonSymbolGap = 6;
constexpr int listButtonSymbolPixels = 12;
// A title that does not fit shrinks to this share of its size before it is
// shortened.
constexpr double listButtonSmallestScale = 0.85;

}  // namespace

// Disabled is tested first, so a disabled button looks the same whether it is secondary or not.
// The outline does not depend on the form or the enabled state, only on the appearance.
AppListPrimaryButton::Colors AppListPrimaryButton::colors(bool secondary, bool enabled, Appearance appearance) {
    const QColor control = SystemColors::controlBackground().resolve(appearance);
    const QColor outline = SystemColors::primary().withAlpha(0.08).resolve(appearance);
    if (!enabled) return {SystemColors::secondaryLabel().resolve(appearance), control, outline};
    if (secondary) return {SystemColors::primaryLabel().resolve(appearance), control, outline};
    return {QColor(255, 255, 255), SystemColors::accentFill().resolve(appearance), outline};
}

// Only the symbols in the table are turned, and only when the application runs from right to left;
// any other name comes back unchanged.
std::string AppListPrimaryButton::paneSymbol(const std::string& symbol) {
    static const std::map<std::string, std::string> mirrored{{"arrow.right", "arrow.left"},
                                                             {"arrow.turn.up.left", "arrow.turn.up.right"}};
    if (QGuiApplication::layoutDirection() == Qt::RightToLeft)
        if (auto turned = mirrored.find(symbol); turned != mirrored.end()) return turned->second;
    return symbol;
}

AppListPrimaryButton::AppListPrimaryButton(const QString& title, std::string symbol, bool secondary, QWidget* parent)
    : QPushButton(title, parent), symbol_(std::move(symbol)), secondary_(secondary) {
    // In a QDialog push buttons are auto-default, and the Enter key could then trigger this one.
    setAutoDefault(false);
    setDefault(false);
    setFont(systemFont(13, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    // A click leaves no focus ring behind; the keyboard still reaches it.
    setFocusPolicy(Qt::TabFocus);
    // paintEvent draws the focus ring of this button itself.
    setProperty(KeyboardFocusRing::ownRingProperty, true);
    press_ = AppPressButtonStyle::apply(this, AppPressButtonStyle::Shadow{QColor::fromRgbF(0, 0, 0, 0.08f), 4, QPointF(0, 2)});
}

// Both forms have the same size, so a repaint is enough here, whereas setSymbol also has to
// announce a new size hint.
void AppListPrimaryButton::setSecondary(bool secondary) {
    if (secondary_ == secondary) return;
    secondary_ = secondary;
    update();
}

void AppListPrimaryButton::setSymbol(std::string symbol) {
    if (symbol_ == symbol) return;
    symbol_ = std::move(symbol);
    updateGeometry();
    update();
}

double AppListPrimaryButton::smallestTitleScale() { return listButtonSmallestScale; }

void AppListPrimaryButton::setTitleScale(double scale) {
    // Clamped before the comparison, so asking for 0.5 and then for 0.7 gives 0.85 both times and
    // lays out only once.
    scale = std::clamp(scale, listButtonSmallestScale, 1.0);
    if (scale == titleScale_) return;
    titleScale_ = scale;
    updateGeometry();
    update();
}

double AppListPrimaryButton::titleWidth() const { return QFontMetricsF(font()).horizontalAdvance(text()); }

// Together with titleWidth this lets a row work out the scale it needs. With a 100 wide title and
// a symbol the rest is 18 + 28 = 46, so in 131 pixels the title has to shrink to (131 - 46) / 100
// = 0.85.
int AppListPrimaryButton::chromeWidth() const { return symbolRoom() + 2 * listButtonPaddingX; }

QSize AppListPrimaryButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Only the title scales; symbol, gap and padding keep their size. The width is rounded up so
    // that a fraction of a pixel does not cause the title to be shortened.
    const int width = int(std::ceil(titleWidth() * titleScale_)) + symbolRoom();
    const int height = std::max(metrics.height(), listButtonSymbolPixels);
    return QSize(width + 2 * listButtonPaddingX, height + 2 * listButtonPaddingY).expandedTo(minimumSize());
}

// Leaves the title out on purpose: 2 * 14 + 12 = 40 pixels whatever the text, so a layout may
// squeeze the button and fittedTitle deals with the rest.
QSize AppListPrimaryButton::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return QSize(2 * listButtonPaddingX + listButtonSymbolPixels,
                 std::max(metrics.height(), listButtonSymbolPixels) + 2 * listButtonPaddingY);
}

void AppListPrimaryButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // Colours and direction are read anew at each paint and not cached, so a repaint is all these
    // changes need.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::LayoutDirectionChange ||
        AppAppearance::mayHaveSwitched(event))
        update();
}

// The gap counts only between a symbol and a title: 18 with both, 12 for a symbol alone, 0 without
// a symbol.
int AppListPrimaryButton::symbolRoom() const {
    return symbol_.empty() ? 0 : listButtonSymbolPixels + (text().isEmpty() ? 0 : listButtonSymbolGap);
}

// With 90 pixels of room a 100 wide title is drawn whole at 0.9. With 60 the scale stops at 0.85,
// where the title would still take 85, so it is shortened. Past the first return natural is
// greater than zero, so the division is sound.
std::pair<double, QString> AppListPrimaryButton::fittedTitle() const {
    const int room = std::max(0, width() - 2 * listButtonPaddingX - symbolRoom());
    const QFontMetricsF metrics(font());
    const double natural = metrics.horizontalAdvance(text());
    if (natural <= room) return {1.0, text()};
    const double scale = std::max(listButtonSmallestScale, room / natural);
    // The small allowance absorbs rounding in natural * (room / natural), which would otherwise
    // shorten a title that fits exactly.
    if (natural * scale <= room + 0.01) return {scale, text()};
    // The text is measured at full size but drawn scaled, so the room is converted back: 60 / 0.85
    // allows about 70.6 unscaled pixels.
    return {scale, metrics.elidedText(text(), Qt::ElideRight, room / scale)};
}

QString AppListPrimaryButton::shownTitle() const { return fittedTitle().second; }

void AppListPrimaryButton::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    const Colors look = colors(secondary_, isEnabled(), appearance);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    // The face, and its outline inset by half the line so that it stays within.
    const QRectF face = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(face, cornerRadius, cornerRadius);
    p.fillPath(shape, look.fill);
    QPainterPath outline;
    outline.addRoundedRect(face.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
    p.setPen(QPen(look.outline, 1));
    p.drawPath(outline);

    // The title, then the symbol, centred together in reading order.
    const QRect inner = rect().adjusted(listButtonPaddingX, listButtonPaddingY, -listButtonPaddingX, -listButtonPaddingY);
    const int symbolWidth = symbolRoom();
    const auto [scale, title] = fittedTitle();
    const double titleWidth = QFontMetricsF(font()).horizontalAdvance(title) * scale;
    const int total = int(std::ceil(titleWidth)) + symbolWidth;
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // When the content is wider than the inner area it starts at the padding instead of sliding
    // out to the left.
    const int start = inner.left() + std::max(0, (inner.width() - total) / 2);
    // A title a little too long is drawn smaller about its own middle.
    const QRectF titleBox(rightToLeft ? start + symbolWidth : start, inner.top(), titleWidth, inner.height());
    p.save();
    p.translate(titleBox.center());
    p.scale(scale, scale);
    p.translate(-titleBox.center());
    p.setFont(font());
    p.setPen(look.text);
    // The painter is already scaled here, so the box is widened by the inverse; at 0.85 a box 85
    // wide becomes 100 and shows as 85 again.
    const double unscaled = titleBox.width() / scale;
    p.drawText(QRectF(titleBox.center().x() - unscaled / 2, titleBox.top(), unscaled, titleBox.height()),
               Qt::AlignVCenter | Qt::AlignHCenter | Qt::TextSingleLine, title);
    p.restore();
    if (!symbol_.empty()) {
        // From right to left the symbol takes the left end and the title starts symbolWidth
        // further on; otherwise the symbol ends flush with the centred group.
        const int x = rightToLeft ? start : start + total - listButtonSymbolPixels;
        const int y = inner.top() + (inner.height() - listButtonSymbolPixels) / 2;
        // Drawn opaque and laid on faded: the symbol's strokes cross, and
        // crossings of a translucent ink would show darker than the title.
        QColor opaque = look.text;
        opaque.setAlphaF(1.0f);
        p.save();
        p.setOpacity(look.text.alphaF());
        p.drawPixmap(x, y, SymbolImage::pixmap(symbol_, opaque, listButtonSymbolPixels));
        p.restore();
    }

    if (hasFocus()) drawButtonFocusRing(p, face, cornerRadius - 1.5, appearance);
}

}  // namespace moorwick
