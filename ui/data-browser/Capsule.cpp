/*
 * Measures and draws a capsule and wraps it in two widgets, a label and a button. sizeFor is the
 * common ground: it gives the widgets their size hint, tells shownTitle how much room the title
 * lacks and lets paint centre the contents. It and paint therefore have to agree on the order dot,
 * symbol, title and on the spacing between them; a change to one needs the same change in the
 * other. A new style on a widget asks for both a new layout and a repaint, since size and looks
 * both derive from it.
 */
#include "ui/data-browser/Capsule.hpp"

#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace moorwick {

namespace capsule {

namespace {
QFont fontOf(const CapsuleStyle& style) { return systemFont(style.fontSize, style.weight); }
bool showsText(const CapsuleStyle& style) { return style.showsTitle && !style.title.empty(); }
}  // namespace

QSize sizeFor(const CapsuleStyle& style) {
    const QFontMetricsF metrics(fontOf(style));
    double width = 0;
    double height = metrics.height();
    // Spacing goes before each item but the first, so a dot and a 10-point symbol with spacing 4
    // take 6 + 4 + 10 = 20.
    auto add = [&](double w) { width += (width > 0 ? style.spacing : 0) + w; };
    if (style.leadingDot) add(6);
    if (!style.symbol.empty()) {
        add(style.symbolSize);
        height = std::max(height, style.symbolSize);
    }
    if (showsText(style)) add(metrics.horizontalAdvance(QString::fromStdString(style.title)));
    return QSize(static_cast<int>(std::ceil(width + 2 * style.horizontalPadding)),
                 static_cast<int>(std::ceil(height + 2 * style.verticalPadding)));
}

QString shownTitle(const CapsuleStyle& style, double width) {
    const QString title = QString::fromStdString(style.title);
    if (!showsText(style)) return title;
    // The title may take some of the padding before it gives up letters.
    constexpr double narrowestPadding = 3;
    // Room left over, counting the padding beyond 3 on both sides. With a padding of 8 that gives
    // 10: a capsule that wants 80 still shows its whole title at 72 (spare 2), while at 60 spare
    // is -10 and the title must lose 10. A padding under 3 gives nothing.
    const double spare = width - sizeFor(style).width() + 2 * std::max(0.0, style.horizontalPadding - narrowestPadding);
    if (spare >= 0) return title;
    const QFontMetricsF metrics(fontOf(style));
    return metrics.elidedText(title, Qt::ElideRight, std::max(0.0, metrics.horizontalAdvance(title) + spare));
}

void paint(QPainter& p, const QRectF& rect, const CapsuleStyle& style, const QWidget* widget) {
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = style.cornerRadius < 0 ? rect.height() / 2 : style.cornerRadius;
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    p.fillPath(shape, (style.fillUnderWhite ? resolveFillColor(style.fill) : resolveNamedColor(style.fill)).resolve(widget));
    if (style.stroke) {
        QPainterPath inner;
        // The pen is 1 wide and centred on the path, so an inset of one half keeps the outline
        // within the fill; the radius shrinks by the same half to stay parallel to the edge.
        const QRectF edge = rect.adjusted(0.5, 0.5, -0.5, -0.5);
        inner.addRoundedRect(edge, std::max(0.0, radius - 0.5), std::max(0.0, radius - 0.5));
        p.setPen(QPen(resolveNamedColor(*style.stroke).resolve(widget), 1));
        p.drawPath(inner);
    }
    const QColor ink = resolveNamedColor(style.foreground).resolve(widget);
    // A place narrower than the capsule would have it draws a shorter title.
    CapsuleStyle drawn = style;
    drawn.title = shownTitle(style, rect.width()).toStdString();
    // sizeFor adds the padding, so it comes off again to leave the bare contents. Centring them
    // takes from both sides evenly what the title needs of the padding.
    const QSize content = sizeFor(drawn) - QSize(static_cast<int>(2 * style.horizontalPadding),
                                                 static_cast<int>(2 * style.verticalPadding));
    double x = rect.center().x() - content.width() / 2.0;
    const double cy = rect.center().y();
    auto advance = [&](double w) { x += w + style.spacing; };
    if (style.leadingDot) {
        p.setPen(Qt::NoPen);
        p.setBrush(resolveNamedColor(*style.leadingDot).resolve(widget));
        p.drawEllipse(QRectF(x, cy - 3, 6, 6));
        advance(6);
    }
    if (!style.symbol.empty()) {
        const int size = static_cast<int>(std::lround(style.symbolSize));
        p.drawPixmap(QPointF(x, cy - size / 2.0), SymbolImage::pixmap(style.symbol, ink, size));
        advance(style.symbolSize);
    }
    if (showsText(style)) {
        p.setFont(fontOf(style));
        // The dot leaves the painter with no pen, and text drawn without one would not appear.
        p.setPen(ink);
        const QFontMetricsF metrics(p.font());
        const QString text = QString::fromStdString(drawn.title);
        p.drawText(QRectF(x, rect.top(), metrics.horizontalAdvance(text) + 1, rect.height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text);
    }
}

}  // namespace capsule

CapsuleLabel::CapsuleLabel(CapsuleStyle style, QWidget* parent) : QWidget(parent), style_(std::move(style)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The title is painted here and not held by a child label, so screen readers need it as a
    // name. It is read from style_ because the parameter has been moved from.
    setAccessibleName(QString::fromStdString(style_.title));
}

void CapsuleLabel::setCapsuleStyle(CapsuleStyle style) {
    if (style == style_) return;
    style_ = std::move(style);
    setAccessibleName(QString::fromStdString(style_.title));
    // Needed here as well as on resize: a new title in an unchanged width brings no resize event.
    offerWholeTitle();
    updateGeometry();
    update();
}

void CapsuleLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    offerWholeTitle();
}

void CapsuleLabel::offerWholeTitle() {
    // A tooltip that differs from the last one set here belongs to the owner and stays. Once the
    // title fits again, the tip set here is cleared.
    if (!toolTip().isEmpty() && toolTip() != wholeTitleTip_) return;
    const QString title = QString::fromStdString(style_.title);
    wholeTitleTip_ = capsule::shownTitle(style_, width()) == title ? QString() : title;
    setToolTip(wholeTitleTip_);
}

QSize CapsuleLabel::sizeHint() const { return capsule::sizeFor(style_); }

void CapsuleLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    capsule::paint(p, QRectF(rect()), style_, this);
}

void CapsuleLabel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
}

CapsuleButton::CapsuleButton(CapsuleStyle style, QWidget* parent) : QAbstractButton(parent), style_(std::move(style)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // This text is not drawn, as paint takes the title from style_; it names the button for
    // accessibility. A changed style sets it anew, replacing a text the owner set.
    setText(QString::fromStdString(style_.title));
}

void CapsuleButton::setCapsuleStyle(CapsuleStyle style) {
    if (style == style_) return;
    style_ = std::move(style);
    setText(QString::fromStdString(style_.title));
    updateGeometry();
    update();
}

QSize CapsuleButton::sizeHint() const { return capsule::sizeFor(style_); }

void CapsuleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Dims a copy, so style_ keeps its own opacity: a fill of 0.1 shows as 0.08 while pressed and
    // 0.04 when disabled. Symbol and title keep their full colour.
    CapsuleStyle shown = style_;
    if (isDown()) shown.fill.opacity *= 0.8;
    if (!isEnabled()) shown.fill.opacity *= 0.4;
    capsule::paint(p, QRectF(rect()), shown, this);
    if (hasFocus()) {
        p.setPen(QPen(SystemColors::accent().withAlpha(0.6).resolve(this), 2));
        // paint may leave the dot's brush set, which would fill the ring and cover the capsule.
        p.setBrush(Qt::NoBrush);
        const double radius = style_.cornerRadius < 0 ? height() / 2.0 : style_.cornerRadius;
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
}

void CapsuleButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
}

}  // namespace moorwick
