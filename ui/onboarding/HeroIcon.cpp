/*
 * Draws an icon whose look follows from elapsed time: frameAt turns seconds into a Frame,
 * currentFrame takes those seconds from a clock plus a skip, and paintEvent paints the result. The
 * first show starts the clock. The timer only asks for repaints, so a late tick skips motion
 * instead of slowing it.
 */
#include "ui/onboarding/HeroIcon.hpp"

#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppSettingsStyle.hpp"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace moorwick {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// An ease-in-out that runs forward and back without end, from `delay` on.
double breathing(double seconds, double delay, double period) {
    if (seconds <= delay) return 0;
    // A full cycle is two periods, the second half mirrored. With delay 0.8 and period 3.4 the
    // value peaks at 4.2 s and is back at 0 at 7.6 s.
    const double phase = std::fmod((seconds - delay) / period, 2.0);
    const double t = phase <= 1 ? phase : 2 - phase;
    return QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(t);
}

}  // namespace

HeroIcon::Frame HeroIcon::frameAt(double seconds, bool reduceMotion, double size) {
    Frame f;
    if (reduceMotion) return f;  // entered, the glow at 0.88, no float, no sweep
    // The entrance: a spring of 0.9 s that overshoots a little (damping 0.7).
    const double entered = QEasingCurve(QEasingCurve::OutBack).valueForProgress(clamp01(seconds / 0.9));
    // OutBack passes 1 before settling, so the scale briefly exceeds 1 and the offset rises above
    // its rest.
    f.scale = 0.72 + 0.28 * entered;
    f.opacity = clamp01(seconds / 0.9 * 1.6);
    f.blur = 12 * (1 - clamp01(entered));
    f.offsetY = 16 * (1 - entered);
    f.glowScale = 0.88 + (1.1 - 0.88) * breathing(seconds, 0.8, 3.4);
    // Begins at 0.9 s, when the entrance offset has reached 0, so the float starts without a jump.
    f.offsetY += -4 * breathing(seconds, 0.9, 4.6);
    // The sweep: in from 0.42 s over 1.05 s, out from 1.5 s over 0.5 s.
    const QEasingCurve out(QEasingCurve::OutQuad);
    const double in = out.valueForProgress(clamp01((seconds - 0.42) / 1.05));
    f.shineOffset = -70 + (0.9 * size + 70) * in;
    f.shineOpacity = in;
    // The way in ends at 1.47 s, so `in` is already 1 here and the band is gone from 2.0 s on.
    if (seconds >= 1.5) f.shineOpacity = in * (1 - out.valueForProgress(clamp01((seconds - 1.5) / 0.5)));
    return f;
}

HeroIcon::HeroIcon(double size, AppIconManager* icons, QWidget* parent)
    : QWidget(parent), size_(size), icons_(icons ? icons : &AppIconManager::shared()) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] { update(); });
    connect(icons_, &AppIconManager::changed, this, [this] { update(); });
}

void HeroIcon::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    start();
}

void HeroIcon::start() {
    // Each show comes here; only the first starts the clock, so showing the widget again does not
    // replay the entrance.
    if (started_) return;
    started_ = true;
    reduce_ = AppMotion::reduceMotion();
    clock_.start();
    if (!reduce_) timer_.start();
}

void HeroIcon::finishEntrance() {
    start();
    // Later than the entrance (0.9 s) and the sweep (2.0 s). With the float and glow pinned in
    // currentFrame, every later frame is alike.
    skip_ = 2.1;
    update();
}

HeroIcon::Frame HeroIcon::currentFrame() const {
    // reduce_ is set only by start, so the setting is asked directly before that. With motion
    // allowed, the frame at 0 s has opacity 0 and nothing shows.
    if (!started_) return reduce_ || AppMotion::reduceMotion() ? Frame{} : frameAt(0, false, size_);
    const double seconds = clock_.elapsed() / 1000.0 + skip_;
    Frame f = frameAt(seconds, reduce_, size_);
    // Past the entrance the sample picture rests without floating.
    if (skip_ > 0 && !reduce_) {
        f.offsetY = 0;
        f.glowScale = 0.88;
    }
    return f;
}

void HeroIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const Frame f = currentFrame();
    const QPointF centre(width() / 2.0, height() / 2.0 + f.offsetY);
    p.setOpacity(f.opacity);
    // From here on the origin is the icon's centre, so scaling grows everything around it.
    p.translate(centre);
    p.scale(f.scale, f.scale);

    // The glow behind the icon.
    const double glow = glowDiameter(size_) / 2 * f.glowScale;
    QColor accent = SystemColors::accent().resolve(this);
    // A widget draws nothing beyond its bounds: the glow fades out inside the
    // group's frame, or its cut edge would show as a lighter square.
    const double room = (std::min(width(), height()) / 2.0 - std::abs(f.offsetY)) / std::max(f.scale, 0.01) - 1;
    const double reach = std::max(4.0, std::min(0.76 * size_ * f.glowScale, room));
    QRadialGradient gradient(QPointF(0, 0), reach);
    QColor inner = accent, outer = accent;
    inner.setAlphaF(0.26);
    outer.setAlphaF(0);
    // The floor of 4 on the reach keeps this stop within 0.5, before the transparent one. Beyond
    // the reach the gradient stays transparent, whatever the ellipse's size.
    gradient.setColorAt(std::min(0.5, 2.0 / reach), inner);
    gradient.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QPointF(0, 0), glow, glow);

    // The icon with its shadow.
    const QRectF icon(-size_ / 2, -size_ / 2, size_, size_);
    // Six overlapping layers of alpha 8 imitate a blur: the largest reaches 1 point outside the
    // icon, the smallest lies about 4.8 inside, all moved 8 down.
    for (int i = 6; i >= 1; --i) {
        QPainterPath shadow;
        const double grow = 14.0 * i / 6;
        shadow.addRoundedRect(icon.adjusted(6 - grow / 2, 6 - grow / 2, -6 + grow / 2, -6 + grow / 2).translated(0, 8),
                              size_ * 0.22, size_ * 0.22);
        p.fillPath(shadow, QColor(0, 0, 0, int(255 * 0.2 / 6)));
    }
    const QImage& image = icons_->currentIconImage();
    if (!image.isNull()) p.drawImage(icon, image);

    // The band of light, shown only on the icon's opaque pixels.
    if (f.shineOpacity > 0.001 && !image.isNull()) {
        const int edge = int(std::ceil(size_));
        // Masked in an image of its own, since DestinationIn on the widget's painter would also
        // cut the glow and shadow already drawn.
        QImage shine(edge, edge, QImage::Format_ARGB32_Premultiplied);
        shine.fill(Qt::transparent);
        {
            QPainter s(&shine);
            s.setRenderHint(QPainter::Antialiasing);
            s.translate(edge / 2.0 + f.shineOffset, edge / 2.0);
            s.rotate(22);
            QLinearGradient band(-18, 0, 18, 0);
            band.setColorAt(0, QColor(255, 255, 255, 0));
            band.setColorAt(0.5, QColor(255, 255, 255, int(255 * 0.55)));
            band.setColorAt(1, QColor(255, 255, 255, 0));
            s.fillRect(QRectF(-18, -0.8 * size_, 36, 1.6 * size_), band);
            s.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            // The mask must lie square on the icon, without the band's shift and tilt.
            s.resetTransform();
            s.drawImage(QRectF(0, 0, edge, edge), image);
        }
        p.setOpacity(f.opacity * f.shineOpacity);
        p.setCompositionMode(QPainter::CompositionMode_Plus);
        p.drawImage(icon, shine);
    }
}

}  // namespace moorwick
