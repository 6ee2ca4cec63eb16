#pragma once
// Light and dark appearance, read from the palette a widget draws with, and
// the colours of the program's own that resolve per appearance. A colour is
// resolved where it is drawn, so a change of palette recolours every view
// that uses these without further work.
#include <QColor>
#include <QPalette>

#include <functional>

class QApplication;
class QEvent;
class QWidget;

namespace moorwick {

enum class Appearance { light, dark };

// Dark when the palette's window colour is dark; every other palette,
// including one that is neither clearly light nor dark, counts as light.
Appearance appearanceOf(const QPalette& palette);
Appearance appearanceOf(const QWidget* widget);

// A colour with one value per appearance.
struct DynamicColor {
    QColor light;
    QColor dark;
    QColor resolve(Appearance appearance) const { return appearance == Appearance::dark ? dark : light; }
    QColor resolve(const QWidget* widget) const { return resolve(appearanceOf(widget)); }
    // The same colour at another opacity in both appearances.
    DynamicColor withAlpha(double alpha) const;
};

// The platform's named colours as the program draws them.
namespace SystemColors {
const DynamicColor& accent();
// The accent and the red as fills under white text.
const DynamicColor& accentFill();
const DynamicColor& redFill();
const DynamicColor& green();
const DynamicColor& orange();
const DynamicColor& red();
const DynamicColor& blue();
const DynamicColor& link();
// Label colours: primary text, and the secondary text under it.
const DynamicColor& primaryLabel();
const DynamicColor& secondaryLabel();
// Black in the light appearance, white in the dark one (tints and strokes).
const DynamicColor& primary();
const DynamicColor& windowBackground();
// The face of controls that hold content: white in the light appearance, a
// deep grey in the dark one.
const DynamicColor& controlBackground();
}  // namespace SystemColors

// The three surfaces of windows, content and sidebars.
namespace AppSurfaceColors {
const DynamicColor& canvas();
const DynamicColor& content();
const DynamicColor& opaqueSidebar();
}  // namespace AppSurfaceColors

namespace AppAppearance {
// The palettes the program draws with in each appearance (the desktop's
// own palette is followed when the program runs; screens and tests set these).
QPalette palette(Appearance appearance);
// Fusion style and the palette of the appearance, for the whole application.
void apply(QApplication& application, Appearance appearance);
// Whether a widget hearing `event` may be drawing in another appearance now:
// its own palette, the program's or the style changed.
bool mayHaveSwitched(const QEvent* event);
// Fills the widget with `canvas` in the program's appearance, and again
// after every switch. A canvas colour is its palette's window, which every
// view on it takes its appearance from; and a widget with a palette of its
// own hears of no switch of the program's palette, so the program tells it.
void paintCanvas(QWidget* widget, const DynamicColor& canvas);
// Calls `redraw` once after every switch the widget hears of, when the
// switch is over and every palette has its new colours: for pictures drawn
// in the colours of one appearance (symbols), which no palette recolours.
void redrawAfterSwitch(QWidget* widget, std::function<void()> redraw);
}  // namespace AppAppearance

// "rgba(r, g, b, a)" for style sheets.
QString cssColor(const QColor& color);

}  // namespace moorwick
