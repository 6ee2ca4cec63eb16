#pragma once
// What a sheet's window is seen to draw at its edge: whether the desktop's
// frame is left off, how much of the corner is covered, the colour of the
// outline in the middle of the top edge and of the surface just inside it.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <ostream>

namespace moorwick::test {

struct SheetLook {
    bool frameless = false;
    int cornerAlpha = 0;
    QColor outline;
    QColor surface;
    bool operator==(const SheetLook&) const = default;
};

inline SheetLook sheetLook(QWidget& window) {
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const int middle = image.width() / 2;
    return {window.windowFlags().testFlag(Qt::FramelessWindowHint), image.pixelColor(0, 0).alpha(),
            image.pixelColor(middle, 0), image.pixelColor(middle, 4)};
}

inline std::ostream& operator<<(std::ostream& out, const SheetLook& look) {
    return out << "{frameless " << look.frameless << ", corner alpha " << look.cornerAlpha << ", outline "
               << look.outline.name(QColor::HexArgb).toStdString() << ", surface "
               << look.surface.name(QColor::HexArgb).toStdString() << "}";
}

}  // namespace moorwick::test
