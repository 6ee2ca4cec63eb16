#pragma once
// The one look of the program's sheets and modal panels: a surface in the
// window colour with rounded corners and a faint outline, on a window without
// the desktop's frame, transparent beyond its corners where the desktop
// composites windows.
class QDialog;
class QPainter;
class QWidget;

namespace moorwick::sheet_frame {

inline constexpr double cornerRadius = 16;

// Draws the surface and its outline over the whole of `widget`.
void paint(QPainter& painter, const QWidget& widget);
// Gives `dialog` the look: no desktop frame, the surface drawn under its content.
void apply(QDialog* dialog);
// Marks a window that draws the surface itself (with `paint`) as wearing the look.
void markFramed(QWidget* window);
// Whether `window` wears the look (given by `apply` or marked by `markFramed`).
bool isFramed(const QWidget& window);
// Gives `sheet`, of a fixed width, the height its layout needs at that width:
// its wrapped texts decide it. A dialog's own size hints measure them on one
// line, leaving too little room, or on a width of their own, leaving a gap.
void fitHeight(QWidget* sheet);

}  // namespace moorwick::sheet_frame
