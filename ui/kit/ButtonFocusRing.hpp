#pragma once
// The ring a button with the keyboard focus wears just inside its edge, so
// that the key a person presses (Space) is seen to land somewhere.
#include "ui/kit/AppAppearance.hpp"

#include <QRectF>

class QPainter;

namespace moorwick {

// `bounds` is the button's rectangle; `radius` the ring's own corner radius.
void drawButtonFocusRing(QPainter& painter, const QRectF& bounds, double radius, Appearance appearance);

}  // namespace moorwick
