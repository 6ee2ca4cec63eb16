/*
 * Works out where the demo pointer stands and draws it. A stage names a target and the overlay
 * glides there from the point it last drew, with the progress and the press both held in the
 * stage's animator. The overlay's paint() also updates the state that the next setTarget() starts
 * from.
 */
#include "ui/whats-new/DemoPointer.hpp"

#include <QPainter>
#include <QPainterPath>

namespace moorwick {

QPointF DemoPointerTargets::point(const std::string& targetID, const QSizeF& stageSize,
                                  const std::function<QPointF(const QSizeF&)>& fallbackPoint) const {
    // Tested before the lookup, so bounds registered under the idle name are not used.
    if (targetID == idle) return fallbackPoint(stageSize);
    const auto it = bounds_.find(targetID);
    if (it == bounds_.end()) return fallbackPoint(stageSize);
    return it->second.center();
}

namespace DemoPointerView {

void paint(QPainter& p, const QPointF& origin, double press, const QColor& accent, const QColor& arrow) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The ring: 10 points and invisible at rest, 26 points at 65 % when pressed,
    // its centre 2 points right of and below the tip.
    const double ring = 10 + 16 * press;
    QColor ringColor = accent;
    ringColor.setAlphaF(0.65 * press);
    if (press > 0) {
        p.setPen(QPen(ringColor, 2));
        p.setBrush(Qt::NoBrush);
        // drawEllipse() takes radii, hence the halves: a press of 0.5 gives a diameter of 18.
        p.drawEllipse(origin + QPointF(2, 2), ring / 2, ring / 2);
    }
    // The arrow, 16 points, shrinking to 0.9 about its centre while pressed.
    const double scale = 1.0 - 0.1 * press;
    QPainterPath shape;
    shape.moveTo(0, 0);
    shape.lineTo(0, 15);
    shape.lineTo(3.8, 11.4);
    shape.lineTo(6.6, 17.2);
    shape.lineTo(9.0, 16.1);
    shape.lineTo(6.3, 10.5);
    shape.lineTo(11.2, 10.5);
    shape.closeSubpath();
    p.translate(origin);
    // Moves the arrow's middle to the origin, scales, and moves it back. At full press the tip
    // therefore shifts by 0.56 and 0.86 points towards the middle.
    p.translate(5.6, 8.6);
    p.scale(scale, scale);
    p.translate(-5.6, -8.6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 64));
    p.drawPath(shape.translated(0, 1));
    const bool darkArrow = arrow.lightness() < 128;
    p.setPen(QPen(darkArrow ? QColor(255, 255, 255) : QColor(0, 0, 0), 1.1));
    p.setBrush(arrow);
    p.drawPath(shape);
    p.restore();
}

}  // namespace DemoPointerView

void DemoPointerOverlay::setTarget(const std::string& targetID, const DemoAnimation& animation) {
    // Naming the same target again must not restart a glide under way.
    if (targetID == target_) return;
    target_ = targetID;
    from_ = last_;
    // Before the first drawing last_ is just (0, 0), so the pointer appears at its target instead
    // of gliding in from the corner.
    glide_ = drawn_ && animation.milliseconds > 0;
    // The jump back to 0 has to come first; the second call then animates from 0 to 1.
    animator_.set("pointer.glide", 0, DemoAnimation::none());
    animator_.set("pointer.glide", 1, glide_ ? animation : DemoAnimation::none());
}

void DemoPointerOverlay::setTapping(bool tapping, const DemoAnimation& animation) {
    tapping_ = tapping;
    animator_.set("pointer.press", tapping ? 1 : 0, animation);
}

void DemoPointerOverlay::paint(QPainter& painter, bool enabled, const DemoPointerTargets& targets,
                               const QSizeF& stageSize, const std::function<QPointF(const QSizeF&)>& fallbackPoint,
                               const QColor& accent, const QColor& arrow) {
    if (!enabled) return;
    // Looked up at each enabled paint, so the pointer follows a target that moves or a stage that
    // is resized.
    const QPointF goal = targets.point(target_, stageSize, fallbackPoint);
    const double t = glide_ ? animator_.value("pointer.glide", 1) : 1;
    const QPointF at = from_ + (goal - from_) * t;
    last_ = at;
    drawn_ = true;
    if (t >= 1) glide_ = false;
    DemoPointerView::paint(painter, at, animator_.value("pointer.press", 0), accent, arrow);
}

}  // namespace moorwick
