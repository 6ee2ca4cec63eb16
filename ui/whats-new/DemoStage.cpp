/*
 * Gives the demonstration stages their common behaviour and a set of painting helpers. The first
 * show asks the stage for its cycle of steps and, if there are any, starts a script whose taps
 * drive the pointer. Colours are worked out on request, so a palette change needs no more than a
 * repaint. The helpers take the painter from the caller, and those that change its state restore
 * it.
 */
#include "ui/whats-new/DemoStage.hpp"

#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace moorwick {

DemoStage::DemoStage(QWidget* parent) : QWidget(parent), animator_(this), pointer_(animator_) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void DemoStage::showStillPicture() {
    still_ = true;
    // script_ is set at the first show and only for a stage that has steps, hence the check.
    if (script_) script_->stop();
    update();
}

void DemoStage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Hiding and showing the stage again must not create a second script.
    if (started_) return;
    started_ = true;
    auto steps = cycle();
    if (steps.empty()) return;
    // The script is a child of the stage and goes with it. It takes the default scheduler in force
    // now, so another one has to be installed before the first show.
    script_ = new DemoScript(this, std::move(steps),
                             [this](bool tapping, const DemoAnimation& a) { pointer_.setTapping(tapping, a); });
    script_->start(reduceMotion());
}

void DemoStage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) update();
}

QColor DemoStage::primary(double alpha) const {
    QColor c = color(SystemColors::primary());
    // Multiplies the colour's own alpha, so 0.8 with a factor of 0.5 gives 0.4; tertiaryText()
    // sets its alpha outright.
    c.setAlphaF(c.alphaF() * alpha);
    return c;
}

QColor DemoStage::tertiaryText() const {
    QColor c = primaryText();
    c.setAlphaF(0.5);
    return c;
}

namespace stage_paint {

QFont stageFont(double size, QFont::Weight weight, bool monospaced) {
    QFont f = systemFont(size, weight);
    if (monospaced) {
        f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Monospace")});
        f.setStyleHint(QFont::Monospace);
    }
    return f;
}

double textWidth(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }
double textHeight(const QFont& font) { return QFontMetricsF(font).height(); }

double text(QPainter& p, const QPointF& origin, const QString& text, const QFont& font, const QColor& color,
            double maxWidth, bool elideMiddle) {
    QFontMetricsF metrics(font);
    QString shown = text;
    // A maxWidth of 0 or less means no limit.
    if (maxWidth > 0 && metrics.horizontalAdvance(text) > maxWidth)
        shown = metrics.elidedText(text, elideMiddle ? Qt::ElideMiddle : Qt::ElideRight, maxWidth);
    p.save();
    p.setFont(font);
    p.setPen(color);
    // The origin is the top left of the text, but drawText() expects the baseline, so the ascent
    // is added.
    p.drawText(QPointF(origin.x(), origin.y() + metrics.ascent()), shown);
    p.restore();
    // The width after shortening, which lets a caller place something right behind the text.
    return metrics.horizontalAdvance(shown);
}

void roundedRect(QPainter& p, const QRectF& rect, double radius, const QColor& fill, const QColor& border,
                 double borderWidth) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    if (fill.isValid() && fill.alpha() > 0) p.fillPath(path, fill);
    if (border.isValid() && border.alpha() > 0) {
        // A stroke is centred on its path, so the path moves in by half the border: with a border
        // of 2 on a 100-point rectangle, the path is 98 wide and the stroke ends at the edge.
        const double inset = borderWidth / 2;
        QPainterPath inner;
        inner.addRoundedRect(rect.adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset),
                             std::max(0.0, radius - inset));
        p.setPen(QPen(border, borderWidth));
        p.setBrush(Qt::NoBrush);
        p.drawPath(inner);
    }
    p.restore();
}

void capsule(QPainter& p, const QRectF& rect, const QColor& fill, const QColor& border, double borderWidth) {
    roundedRect(p, rect, rect.height() / 2, fill, border, borderWidth);
}

void symbol(QPainter& p, const std::string& name, const QRectF& box, const QColor& color) {
    // Symbols are square: the longer side is rounded up and the picture centred, so a box of 10.2
    // by 8 gets 11 pixels and reaches past the shorter sides.
    const int size = int(std::ceil(std::max(box.width(), box.height())));
    if (size <= 0 || color.alpha() == 0) return;
    p.drawPixmap(QPointF(box.center().x() - size / 2.0, box.center().y() - size / 2.0),
                 SymbolImage::pixmap(name, color, size));
}

void shadow(QPainter& p, const QRectF& rect, double radius, double opacity, double blur, const QPointF& offset) {
    // A soft shadow drawn as layered rounded rectangles, faintest outermost.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const int layers = 6;
    for (int i = layers; i >= 1; --i) {
        // With a blur of 10 the outermost layer reaches 5 points past the rectangle and the
        // innermost about 0.8.
        const double grow = blur * i / layers;
        QPainterPath path;
        path.addRoundedRect(rect.translated(offset).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2), radius + grow / 2,
                            radius + grow / 2);
        // The layers overlap and add up towards the middle. An opacity of 0.14 gives each an alpha
        // of 5, as the fraction is cut off; below about 0.024 it becomes 0 and no shadow appears.
        p.fillPath(path, QColor(0, 0, 0, int(255 * opacity / layers)));
    }
    p.restore();
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

}  // namespace stage_paint
}  // namespace moorwick
