#include "ui/kit/TranslucentWindow.hpp"

#include "platform/workspace/DisplayCompositing.hpp"

#include <QGuiApplication>
#include <QWidget>

namespace moorwick::translucent_window {

bool desktopComposites() {
    // Wayland, a Mac and the offscreen pictures always compose; X11 only with a compositing manager.
    static const bool composites =
        QGuiApplication::platformName() != QStringLiteral("xcb") || display_compositing::x11DesktopComposites();
    return composites;
}

void allow(QWidget* window) {
    if (desktopComposites()) window->setAttribute(Qt::WA_TranslucentBackground);
}

}  // namespace moorwick::translucent_window
