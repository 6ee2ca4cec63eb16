#pragma once
// The demo pointer of the scripted stages: the targets a stage registers by
// identifier (the later registration of one identifier wins), where the
// pointer stands for a target ("idle", an unknown identifier or no targets:
// the stage's resting point), and its drawing, an arrow with a ring that
// grows around the tip while a tap is pressed. The pointer is decoration: it
// takes no clicks and glides only when its target changes under an animation.
#include "ui/whats-new/StageAnimator.hpp"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <map>
#include <string>

class QPainter;

namespace moorwick {

class DemoPointerTargets {
public:
    static constexpr const char* idle = "idle";
    void clear() { bounds_.clear(); }
    // Registers the bounds under the identifier; a later registration replaces an earlier one.
    void add(const std::string& identifier, const QRectF& bounds) { bounds_[identifier] = bounds; }
    // Where the pointer stands: the target's centre, or the fallback of the stage's size.
    QPointF point(const std::string& targetID, const QSizeF& stageSize,
                  const std::function<QPointF(const QSizeF&)>& fallbackPoint) const;
    bool contains(const std::string& identifier) const { return bounds_.count(identifier) > 0; }

private:
    std::map<std::string, QRectF> bounds_;
};

namespace DemoPointerView {
// Draws the pointer with its tip at `origin`; `press` runs from 0 (idle) to 1 (tapping).
void paint(QPainter& painter, const QPointF& origin, double press, const QColor& accent, const QColor& arrow);
}  // namespace DemoPointerView

// The pointer's place and press as a stage moves them: the position glides
// to a new target under the animation the change was made with.
class DemoPointerOverlay {
public:
    explicit DemoPointerOverlay(StageAnimator& animator) : animator_(animator) {}
    void setTarget(const std::string& targetID, const DemoAnimation& animation);
    void setTapping(bool tapping, const DemoAnimation& animation);
    const std::string& target() const { return target_; }
    bool isTapping() const { return tapping_; }
    // Draws the pointer over the stage when enabled; the targets were registered by this paint.
    void paint(QPainter& painter, bool enabled, const DemoPointerTargets& targets, const QSizeF& stageSize,
               const std::function<QPointF(const QSizeF&)>& fallbackPoint, const QColor& accent,
               const QColor& arrow);

private:
    StageAnimator& animator_;
    std::string target_ = DemoPointerTargets::idle;
    bool tapping_ = false;
    // The point the glide starts from, and whether one was ever drawn.
    QPointF from_;
    QPointF last_;
    bool drawn_ = false;
    bool glide_ = false;
};

}  // namespace moorwick
