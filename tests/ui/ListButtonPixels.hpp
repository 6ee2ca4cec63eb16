#pragma once
// What a list footer button is seen to draw: the colour of its face beside
// the title, and the colour of its title's strokes (the pixel of the label
// area that stands out most from the face).
#include <QColor>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace moorwick::test {

struct ListButtonPixels {
    QColor face;
    QColor ink;
};

inline int listButtonColourDistance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

inline ListButtonPixels listButtonPixels(QWidget* button) {
    const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double scale = button->width() > 0 ? double(image.width()) / button->width() : 1.0;
    // Inside the outline and clear of the rounded corners, left of any title.
    ListButtonPixels seen{image.pixelColor(int(5 * scale), image.height() / 2), {}};
    seen.ink = seen.face;
    int farthest = 0;
    for (int y = int(4 * scale); y < image.height() - int(4 * scale); ++y)
        for (int x = int(14 * scale); x < image.width() - int(14 * scale); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (const int d = listButtonColourDistance(c, seen.face); d > farthest) {
                farthest = d;
                seen.ink = c;
            }
        }
    return seen;
}

// `color` laid over `under`, as it is seen.
inline QColor listButtonOver(const QColor& color, const QColor& under) {
    const double a = color.alphaF();
    return QColor::fromRgbF(float(color.redF() * a + under.redF() * (1 - a)),
                            float(color.greenF() * a + under.greenF() * (1 - a)),
                            float(color.blueF() * a + under.blueF() * (1 - a)));
}

}  // namespace moorwick::test
