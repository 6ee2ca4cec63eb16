#pragma once
// Showing a catalogued screen offscreen, taking its picture, and finding the
// texts it cuts off.
#include "ui/kit/ScreenCatalog.hpp"

#include <QImage>

#include <string>
#include <vector>

class QWidget;

namespace moorwick::screen_rendering {

// Builds the screen, lays it out in the interface language's direction and
// shows it; the caller deletes the widget.
QWidget* show(const ScreenEntry& entry);
// The picture of a shown screen, reduced to an indexed palette (small files).
QImage capture(QWidget* widget);
// One line per text of the widget's tree that does not fit its place: a
// label or button narrower or lower than its text needs, or a control that
// lies outside its window. Texts marked with the property "elidesText" are
// shortened on purpose and not reported.
std::vector<std::string> clippedTexts(QWidget* widget);

}  // namespace moorwick::screen_rendering
