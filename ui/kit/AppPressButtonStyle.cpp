/*
 * Draws a button through a graphics effect that fades and shrinks it while it is pressed and can
 * lay a blurred shadow under it. apply() attaches the effect; from then on the button's pressed
 * and released signals drive update(), which asks look() for the target and moves opacity_ and
 * scale_ there at once or over an animation. Each step requests a repaint, and draw() reads the
 * two values. The shadow is made anew from the button's own picture on each draw, so it follows
 * whatever the button paints.
 */
#include "ui/kit/AppPressButtonStyle.hpp"

#include "ui/kit/AppSettingsStyle.hpp"

#include <QAbstractButton>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <vector>

namespace moorwick {

namespace {

// One pass of a running-sum box blur over the alpha of a premultiplied
// image, along rows or along columns; three passes come close to a Gaussian.
void pressShadowBoxPass(QImage& image, int radius, bool alongRows) {
    const int w = image.width(), h = image.height();
    const int lines = alongRows ? h : w, length = alongRows ? w : h;
    const int window = 2 * radius + 1;
    // The line's alphas are copied first because the pass writes its results back into the same
    // pixels; the sum must still subtract the old values.
    std::vector<int> alphas(static_cast<size_t>(length));
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> QRgb& {
            return reinterpret_cast<QRgb*>(image.scanLine(alongRows ? line : i))[alongRows ? i : line];
        };
        for (int i = 0; i < length; ++i) alphas[static_cast<size_t>(i)] = qAlpha(at(i));
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            if (i >= 0 && i < length) sum += alphas[static_cast<size_t>(i)];
        for (int i = 0; i < length; ++i) {
            // Adding half the window rounds to nearest. Pixels past the ends count as transparent
            // but the divisor stays whole, so edges fade: with radius 1, alphas 0, 255, 0 become
            // 85, 85, 85.
            const int a = (sum + window / 2) / window;
            at(i) = qRgba(0, 0, 0, a);
            const int leaving = i - radius, entering = i + radius + 1;
            if (leaving >= 0) sum -= alphas[static_cast<size_t>(leaving)];
            if (entering < length) sum += alphas[static_cast<size_t>(entering)];
        }
    }
}

// The source's outline, blurred, in the shadow's colour.
QImage pressShadowImage(const QPixmap& source, const QColor& color, double radius) {
    QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The radius is logical while the passes count device pixels: radius 8 gives a box of 4 at
    // ratio 1 and 8 at ratio 2. The minimum of 1 means even a zero radius blurs slightly.
    const int box = std::max(1, int(std::lround(radius / 2 * source.devicePixelRatio())));
    for (int pass = 0; pass < 3; ++pass) {
        pressShadowBoxPass(image, box, true);
        pressShadowBoxPass(image, box, false);
    }
    QPainter tint(&image);
    // SourceIn keeps the blurred alpha as a mask and multiplies it by the colour's own, so a
    // translucent colour gives a fainter shadow.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(image.rect(), color);
    return image;
}

}  // namespace

AppPressButtonStyle::Look AppPressButtonStyle::look(bool pressed, bool enabled, bool reduceMotion) {
    // A disabled button gets the resting values even when pressed. With reduced motion an enabled
    // press gives opacity 0.8, scale 1.0 and no animation.
    const bool active = pressed && enabled;
    return {active ? 0.8 : 1.0, active && !reduceMotion ? 0.97 : 1.0, !reduceMotion};
}

AppPressButtonStyle* AppPressButtonStyle::apply(QAbstractButton* button, std::optional<Shadow> shadow) {
    auto* effect = new AppPressButtonStyle(button, std::move(shadow));
    // The button takes ownership here and deletes any effect it had before, since a widget holds
    // one graphics effect at a time.
    button->setGraphicsEffect(effect);
    return effect;
}

AppPressButtonStyle::AppPressButtonStyle(QAbstractButton* button, std::optional<Shadow> shadow)
    : QGraphicsEffect(button), button_(button), shadow_(std::move(shadow)) {
    QObject::connect(button, &QAbstractButton::pressed, this, [this] { update(true); });
    QObject::connect(button, &QAbstractButton::released, this, [this] { update(false); });
}

void AppPressButtonStyle::update(bool pressed) {
    const Look target = look(pressed, button_->isEnabled(), AppMotion::reduceMotion());
    if (!target.animated) {
        opacity_ = target.opacity;
        scale_ = target.scale;
        // The qualified name is needed: update(bool) hides the base class's update(), which
        // schedules the repaint.
        QGraphicsEffect::update();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(AppMotion::interactionMilliseconds);
    animation->setEasingCurve(AppMotion::interactionCurve());
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The run starts from the values now on screen, not from the resting ones. Halfway from 1.0 to
    // 0.8, t = 0.5 gives 0.9; the easing is already in t.
    const double fromOpacity = opacity_, fromScale = scale_;
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& v) {
        const double t = v.toDouble();
        opacity_ = fromOpacity + (target.opacity - fromOpacity) * t;
        scale_ = fromScale + (target.scale - fromScale) * t;
        QGraphicsEffect::update();
    });
    // The animation outlives this call and deletes itself at its end, so the lambda holds copies
    // of the target and the starting values.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QRectF AppPressButtonStyle::boundingRectFor(const QRectF& rect) const {
    if (!shadow_) return rect;
    // A blur of three box passes reaches about one and a half radii out.
    const double reach = std::ceil(shadow_->radius * 1.5) + 1;
    // The union keeps the button's own area even if the offset carries the shadow away from it.
    // Radius 8 gives a reach of 13.
    return rect.united(rect.translated(shadow_->offset).adjusted(-reach, -reach, reach, reach));
}

void AppPressButtonStyle::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset);
    painter->save();
    painter->setOpacity(opacity_);
    // Shrinks about the button's own middle, which a shadow's margin around
    // the picture would move.
    const QPointF centre = shadow_ ? sourceBoundingRect(Qt::LogicalCoordinates).center()
                                   : QRectF(offset, source.size() / source.devicePixelRatio()).center();
    painter->translate(centre);
    painter->scale(scale_, scale_);
    painter->translate(-centre);
    if (shadow_) {
        QImage shadow = pressShadowImage(source, shadow_->color, shadow_->radius);
        // The image is in device pixels; the ratio makes it draw at the same logical size as the
        // source.
        shadow.setDevicePixelRatio(source.devicePixelRatio());
        painter->drawImage(QPointF(offset) + shadow_->offset, shadow);
    }
    painter->drawPixmap(offset, source);
    painter->restore();
}

}  // namespace moorwick
