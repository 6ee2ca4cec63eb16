#pragma once
// Whether the desktop composites its windows, so that a window may be partly
// transparent (a panel's rounded corners). A Mac's desktop always does; an
// X11 desktop does only while a compositing manager runs, and without one a
// transparent window shows black where it is transparent, and often whole.
namespace moorwick::display_compositing {

// Whether the X server the environment names (DISPLAY) has a compositing
// manager for its default screen. True when that cannot be asked: the
// window's own platform then decides, as it would anyway.
bool x11DesktopComposites();

}  // namespace moorwick::display_compositing
