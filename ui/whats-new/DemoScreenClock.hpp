#pragma once
// The sample screens' clock of the demonstration scripts: a screen's stages
// run their real script on it up to the moment the picture shows, and stay
// there while the picture is taken.
#include <QWidget>

namespace moorwick::demo_screen_clock {

// Scripts started from now on wait on the screens' clock.
void begin();
// Runs everything due within `seconds` from the start, then stops taking new scripts.
void advance(double seconds);
// Lets the animations of the shown state finish.
void settle(QWidget* widget);

}  // namespace moorwick::demo_screen_clock
