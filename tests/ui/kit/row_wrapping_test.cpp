// The line breaks that the settings links, the visibility pills and the
// panes' buttons share: where each control lands for a table of widths,
// held to either edge, left to right and right to left, and the layout
// that places real widgets by them.
#include "tests/ui/UiTest.hpp"
#include "ui/kit/WrappingRowLayout.hpp"

#include <QTest>
#include <QWidget>

using namespace moorwick;
using namespace moorwick::row_wrapping;

namespace {

class RowWrappingTest : public test::UiTest {};

TEST_F(RowWrappingTest, ControlsBreakIntoLinesHeldToTheirEdgeInEitherDirection) {
    const Style leading{8, 6, Edge::leading, Alignment::top};
    const Style trailing{8, 6, Edge::trailing, Alignment::centre};
    // 40 + 8 + 30 = 78 fits a room of 80, the third control does not.
    const std::vector<QSizeF> three{{40, 20}, {30, 11}, {50, 16}};
    struct Case {
        const char* what;
        std::vector<QSizeF> controls;
        std::optional<double> width;
        Style style;
        Qt::LayoutDirection direction;
        std::vector<QPointF> origins;
        QSizeF size;
    } cases[] = {
        {"leading", three, 80, leading, Qt::LeftToRight, {{0, 0}, {48, 0}, {0, 26}}, {78, 42}},
        {"leading, mirrored", three, 80, leading, Qt::RightToLeft, {{40, 0}, {2, 0}, {30, 26}}, {78, 42}},
        // Centred on the taller neighbour in whole points: (20 - 11) / 2 puts the second at 4.
        {"trailing", three, 80, trailing, Qt::LeftToRight, {{2, 0}, {50, 4}, {30, 26}}, {78, 42}},
        {"trailing, mirrored", three, 80, trailing, Qt::RightToLeft, {{38, 0}, {0, 4}, {0, 26}}, {78, 42}},
        {"ends exactly at the edge", three, 78, leading, Qt::LeftToRight, {{0, 0}, {48, 0}, {0, 26}}, {78, 42}},
        {"one point short", three, 77, leading, Qt::LeftToRight, {{0, 0}, {0, 26}, {0, 43}}, {50, 59}},
        {"no width: one line", three, std::nullopt, trailing, Qt::LeftToRight, {{0, 0}, {48, 4}, {86, 2}}, {136, 20}},
        // Never shrunk: alone on its line, it passes the trailing edge.
        {"wider than the room", {{120, 10}, {30, 10}}, 100, leading, Qt::LeftToRight, {{0, 0}, {0, 16}}, {120, 26}},
        {"wider, mirrored", {{120, 10}, {30, 10}}, 100, leading, Qt::RightToLeft, {{-20, 0}, {70, 16}}, {120, 26}},
        {"no room at all", {{10, 10}, {10, 10}}, 0, leading, Qt::LeftToRight, {{0, 0}, {0, 16}}, {10, 26}},
        {"nothing", {}, 80, trailing, Qt::RightToLeft, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Arrangement got = arrange(c.controls, c.width, c.style, c.direction);
        std::vector<QPointF> origins;
        for (size_t i = 0; i < got.frames.size(); ++i) {
            origins.push_back(got.frames[i].topLeft());
            EXPECT_EQ(got.frames[i].size(), c.controls[i]) << "control " << i << " keeps its size";
        }
        EXPECT_EQ(origins, c.origins);
        EXPECT_EQ(got.size, c.size);
    }
}

TEST_F(RowWrappingTest, TheLayoutPlacesItsShownWidgetsInsideItsMarginsAsItsWidgetIsMirrored) {
    QWidget row;
    auto* layout = new WrappingRowLayout({8, 6, Edge::trailing, Alignment::centre}, &row);
    layout->setContentsMargins(10, 5, 20, 7);
    std::vector<QWidget*> controls;
    for (QSize size : {QSize(40, 20), QSize(30, 10), QSize(50, 16), QSize(25, 25)}) {
        auto* control = new QWidget(&row);
        control->setFixedSize(size);
        layout->addWidget(control);
        controls.push_back(control);
    }
    controls[3]->hide();  // a hidden control takes no room
    EXPECT_EQ(layout->sizeHint(), QSize(10 + 136 + 20, 5 + 20 + 7));
    EXPECT_EQ(layout->minimumSize(), QSize(10 + 50 + 20, 5 + 20 + 7)) << "as narrow as the widest control";
    EXPECT_EQ(layout->heightForWidth(10 + 80 + 20), 5 + 42 + 7);

    row.setLayoutDirection(Qt::RightToLeft);
    row.resize(10 + 80 + 20, 5 + 42 + 7);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    // Right to left the trailing edge is the left one, inside the left margin.
    EXPECT_EQ(controls[0]->geometry(), QRect(10 + 38, 5, 40, 20));
    EXPECT_EQ(controls[1]->geometry(), QRect(10, 5 + 5, 30, 10));
    EXPECT_EQ(controls[2]->geometry(), QRect(10, 5 + 26, 50, 16));
}

}  // namespace
