// A menu's section title as the program's style draws it: clear of the
// divider above it and in the column of the items' titles, in both
// appearances and in the scripts whose glyphs stand taller; and an item that
// cannot be chosen drawn dimmer than one that can.
#include "core/l10n/Localization.hpp"
#include "tests/ui/UiTest.hpp"

#include <QImage>
#include <QMenu>
#include <QStyle>

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class MenuSectionTest : public UiTest {};

bool menuInk(QRgb pixel, QRgb background, int threshold = 40) {
    return std::abs(qGray(pixel) - qGray(background)) > threshold;
}

// The first row of `area` holding ink, and the leftmost column of ink in it.
std::pair<int, int> inkStart(const QImage& image, const QRect& area, QRgb background) {
    int top = -1, left = INT_MAX;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (menuInk(image.pixel(x, y), background)) {
                if (top < 0) top = y;
                left = std::min(left, x);
            }
    return {top, left};
}

// The row of `area` with the most ink, faint ink too: a divider's line.
int lineRow(const QImage& image, const QRect& area, QRgb background) {
    int best = -1, most = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int n = 0;
        for (int x = area.left(); x <= area.right(); ++x) n += menuInk(image.pixel(x, y), background, 6) ? 1 : 0;
        if (n > most) most = n, best = y;
    }
    return best;
}

}  // namespace

TEST_F(MenuSectionTest, ASectionTitleKeepsClearOfTheDividerAboveAndLinesUpWithTheItems) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        for (const char* language : {"en", "zh-Hans"}) {
            SCOPED_TRACE(std::string(language) + (appearance == Appearance::dark ? " dark" : " light"));
            AppAppearance::apply(uiApplication(), appearance);
            setLanguage(language);
            QMenu menu;
            menu.addAction(QString::fromStdString(localized("更换位置")));
            QAction* divider = menu.addSeparator();
            QAction* section = menu.addSection(QString::fromStdString(localized("磁盘映像（仅 NAS / 非 APFS 外置盘需要）")));
            QAction* item = menu.addAction(QString::fromStdString(localized("创建 APFS 映像")));
            menu.addAction(QString::fromStdString(localized("打开已有映像…")));
            menu.popup(QPoint(0, 0));
            ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
            const QImage image = menu.grab().toImage();
            // Inside the menu's frame.
            const int frame = menu.style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, &menu) + 2;
            auto inside = [&](QAction* action) { return menu.actionGeometry(action).adjusted(frame, 0, -frame, 0); };
            const QRect itemRect = inside(item);
            const QRgb background = image.pixel(itemRect.right() - 4, itemRect.center().y());

            const int line = lineRow(image, inside(divider), background);
            const auto [titleTop, titleLeft] = inkStart(image, inside(section), background);
            const auto [itemTop, itemLeft] = inkStart(image, itemRect, background);
            ASSERT_GE(line, 0);
            ASSERT_GE(titleTop, 0);
            ASSERT_GE(itemTop, 0);
            EXPECT_GE(titleTop - line, 5) << "the title meets the divider";
            EXPECT_NEAR(titleLeft, itemLeft, 1) << "the title stands in the items' column";
            menu.hide();
        }
    }
}

TEST_F(MenuSectionTest, AnItemThatCannotBeChosenIsDimmerThanOneThatCanInBothAppearances) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
        AppAppearance::apply(uiApplication(), appearance);
        QMenu menu;
        QAction* enabled = menu.addAction(QStringLiteral("Show Log in Finder"));
        QAction* disabled = menu.addAction(QStringLiteral("Show Log in Finder"));
        disabled->setEnabled(false);
        menu.popup(QPoint(0, 0));
        ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
        const QImage image = menu.grab().toImage();
        // Inside the menu's frame, whose line is drawn as strongly for both.
        const int frame = menu.style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, &menu) + 2;
        const QRect enabledRect = menu.actionGeometry(enabled).adjusted(frame, 0, -frame, 0);
        const QRect disabledRect = menu.actionGeometry(disabled).adjusted(frame, 0, -frame, -frame);
        const QRgb background = image.pixel(enabledRect.right() - 4, enabledRect.center().y());
        // How far the strongest ink of an item stands from the menu's background.
        auto contrast = [&](const QRect& area) {
            int most = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    most = std::max(most, std::abs(qGray(image.pixel(x, y)) - qGray(background)));
            return most;
        };
        EXPECT_LT(contrast(disabledRect), contrast(enabledRect) / 2) << "the item that cannot be chosen stands out";
        menu.hide();
    }
}
