/*
 * Strokes a translucent accent outline just inside a button's bounds.
 */
#include "ui/kit/ButtonFocusRing.hpp"

#include <QPainter>
#include <QPainterPath>

namespace moorwick {

void drawButtonFocusRing(QPainter& painter, const QRectF& bounds, double radius, Appearance appearance) {
    QPainterPath ring;
    // Half the pen's width of 3, so the stroke's outer edge meets the bounds.
    ring.addRoundedRect(bounds.adjusted(1.5, 1.5, -1.5, -1.5), radius, radius);
    painter.setPen(QPen(SystemColors::accent().withAlpha(0.6).resolve(appearance), 3));
    painter.drawPath(ring);
}

}  // namespace moorwick
