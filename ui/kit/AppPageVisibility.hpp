#pragma once
// Windows that keep several pages alive while one is visible: an inactive
// page keeps all its state (scroll positions, inputs) but is not drawn, takes
// no input and is not read by accessibility; views inside a page ask whether
// their page is the visible one.
class QWidget;

namespace moorwick::AppPageVisibility {

void setActive(QWidget* page, bool active);
// Whether the nearest page around the widget is active; true outside any page.
bool isPageActive(const QWidget* widget);

}  // namespace moorwick::AppPageVisibility
