#pragma once
// Buttons side by side in as many lines as their titles need: a longer
// language moves the later ones onto a line of their own instead of
// squeezing every title.
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QFontMetrics;
class QString;
class QWidget;

namespace moorwick {

// The widgets from the leading edge, each line no wider than `width`, the
// room left at the end of each line; `spacing` between them both ways.
QBoxLayout* buttonRows(const std::vector<QWidget*>& widgets, int width, int spacing);

// Gives a check box or radio button whose title is wider than `width` its
// title in lines broken between words, each no wider than the room beside
// its mark (a word wider than that keeps a line of its own); the title stays
// its accessible name in one line. Does nothing to a title that fits.
void wrapButtonTitle(QAbstractButton* button, int width);

// The lines `text` breaks into between words, none wider than `width` where
// a word allows, as `metrics` measures them.
QString wrappedTitleLines(const QString& text, int width, const QFontMetrics& metrics);

}  // namespace moorwick
