#pragma once
// A window of the kit whose corners are transparent (a panel, a popover):
// transparent only where the desktop composites windows; elsewhere it keeps
// an opaque background, so that nothing of it shows black.
class QWidget;

namespace moorwick::translucent_window {

// Whether the desktop the program shows on composites its windows (asked once).
bool desktopComposites();
// Makes `window` transparent where it paints nothing, when the desktop composites.
void allow(QWidget* window);

}  // namespace moorwick::translucent_window
