#pragma once
// Controls broken into lines when they are wider than their room, like
// words in a paragraph: each control keeps its ideal size, a line takes
// controls while they fit, and a control wider than the room stands alone
// on its line and sticks out; none is ever shrunk. Where the lines are held
// and how the controls of a line share its height is the screen's choice:
// the settings links and the visibility pills start at the leading edge and
// share the line's top, the panes' buttons are held to the trailing edge
// and centred on their line. Right to left, the lines are mirrored.
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace moorwick {

namespace row_wrapping {

enum class Edge { leading, trailing };
enum class Alignment { top, centre };

struct Style {
    double horizontalSpacing = 8;  // between neighbours on a line
    double verticalSpacing = 8;    // between lines
    Edge edge = Edge::leading;     // where each line is held
    Alignment alignment = Alignment::top;  // a control shorter than its line
};

struct Arrangement {
    // The widest line, and every line's height with the gaps between lines.
    QSizeF size;
    // Each control's place, from the top left corner of a room as wide as
    // the width given (as the widest line when none was).
    std::vector<QRectF> frames;
};

// The controls of these ideal sizes broken into lines no wider than `width`
// (none: one line, however long).
Arrangement arrange(const std::vector<QSizeF>& controls, std::optional<double> width, const Style& style,
                    Qt::LayoutDirection direction = Qt::LeftToRight);

}  // namespace row_wrapping

}  // namespace moorwick
