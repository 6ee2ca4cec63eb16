// How a row's badge is drawn: the dot and the text inside the capsule, with
// the padding kept at both ends in either reading direction.
#include "tests/ui/UiTest.hpp"
#include "ui/app-list/BadgeStrip.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// The first and last columns of the capsule's image holding ink (the dot or
// a glyph, not the faint fill and outline).
std::pair<int, int> inkColumns(const QImage& image) {
    int first = image.width(), last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) > 140) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

}  // namespace

TEST(BadgeCapsule, TheTextKeepsThePaddingOnBothSidesInEitherDirection) {
    test::uiApplication();
    AppBadgeLayout::Label label;
    label.text = "已迁移到外置存储并保留原位置的链接";
    label.icon = "externaldrive";
    AppBadgeLayout::Label prefixed = label;
    prefixed.prefix = "签名";
    for (const auto& badge : {label, prefixed})
        for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            const QSizeF size = badge_capsule::size(badge);
            QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                QPainter painter(&image);
                painter.setLayoutDirection(direction);
                badge_capsule::paint(painter, QRectF(QPointF(0, 0), size), badge);
            }
            const auto [first, last] = inkColumns(image);
            const char* name = direction == Qt::RightToLeft ? "right to left" : "left to right";
            ASSERT_LT(first, last) << name << ": nothing was drawn";
            EXPECT_GE(first, 6) << name << ": ink at the left edge (" << first << " of " << image.width() << ")";
            EXPECT_LE(last, image.width() - 7) << name << ": ink at the right edge (" << last << " of "
                                                << image.width() << ")";
            // The dot stands at the reading start: its column is the one with
            // ink in the capsule's middle row nearest that side.
            const int middle = image.height() / 2;
            const int dotColumn = direction == Qt::RightToLeft ? image.width() - 12 : 11;
            EXPECT_GT(qAlpha(image.pixel(dotColumn, middle)), 140) << name << ": no dot at the reading start";
        }
}
