#pragma once
// The one look of the program's sheets and modal panels: a surface in the
// window colour with rounded corners and a faint outline, on a window without
// the desktop's frame, transparent beyond its corners where the desktop
// composites windows and cut to its rounded shape where it does not; while
// the sheet is up, the window behind it is dimmed as under the progress card.
#include <QColor>

class QPainter;
class QWidget;

namespace moorwick::sheet_frame {

inline constexpr double cornerRadius = 16;

// The shade laid over a window while a sheet or a card stands over it.
QColor dimColor();

// Draws the surface and its outline over the whole of `widget`.
void paint(QPainter& painter, const QWidget& widget);
// Fills `widget`, the whole content of a sheet or a page of its own, with
// `fill`: inside a window that wears the look, in the surface's shape and
// with its outline, so that the content keeps the frame's rounded corners.
void fillSurface(QPainter& painter, const QWidget& widget, const QColor& fill);
// Gives `sheet` (a dialog, or a window of its own) the look: no desktop
// frame, the surface drawn under its content, the window behind it dimmed
// while it shows.
void apply(QWidget* sheet);
// Marks a window that draws the surface itself (with `paint`) as wearing the
// look; it too dims the window behind it while it shows.
void markFramed(QWidget* window);
// Whether `window` wears the look (given by `apply` or marked by `markFramed`).
bool isFramed(const QWidget& window);
// Gives `sheet`, of a fixed width, the height its layout needs at that width:
// its wrapped texts decide it. A dialog's own size hints measure them on one
// line, leaving too little room, or on a width of their own, leaving a gap.
void fitHeight(QWidget* sheet);

// The window a sheet stands over: its parent's window, else the program's
// active window, else the main window shown; none without one.
QWidget* windowBehind(const QWidget& sheet);
// The shade over `window` while a sheet is up over it; none while no sheet is.
QWidget* dimLayer(const QWidget& window);

}  // namespace moorwick::sheet_frame
