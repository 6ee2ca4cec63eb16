#pragma once
// Buttons side by side in as many lines as their titles need: a longer
// language moves the later ones onto a line of their own instead of
// squeezing every title.
#include <vector>

class QBoxLayout;
class QWidget;

namespace moorwick {

// The widgets from the leading edge, each line no wider than `width`, the
// room left at the end of each line; `spacing` between them both ways.
QBoxLayout* buttonRows(const std::vector<QWidget*>& widgets, int width, int spacing);

}  // namespace moorwick
