#include "ui/kit/RowWrapping.hpp"

#include <algorithm>
#include <cmath>

namespace moorwick {

namespace row_wrapping {

Arrangement arrange(const std::vector<QSizeF>& controls, std::optional<double> width, const Style& style,
                    Qt::LayoutDirection direction) {
    struct Line {
        size_t first = 0, end = 0;
        double width = 0, height = 0;
    };
    const double gap = style.horizontalSpacing;
    // A control that would pass the width starts the next line, unless it is
    // the first of its line: no line is ever empty.
    std::vector<Line> lines;
    for (size_t i = 0; i < controls.size(); ++i) {
        const QSizeF& control = controls[i];
        if (lines.empty() || (width && lines.back().width + gap + control.width() > *width)) {
            lines.push_back({i, i, 0, 0});
        } else {
            lines.back().width += gap;
        }
        Line& line = lines.back();
        line.end = i + 1;
        line.width += control.width();
        line.height = std::max(line.height, control.height());
    }

    Arrangement out{QSizeF(0, 0), {}};
    for (const Line& line : lines) out.size.setWidth(std::max(out.size.width(), line.width));
    const double room = width ? *width : out.size.width();
    out.frames.resize(controls.size());
    double y = 0;
    for (const Line& line : lines) {
        double x = style.edge == Edge::leading ? 0 : room - line.width;
        for (size_t i = line.first; i < line.end; ++i) {
            const QSizeF& control = controls[i];
            // Whole points, as the line's leftover height divides between above and below.
            const double top =
                style.alignment == Alignment::top ? y : y + std::floor((line.height - control.height()) / 2);
            const double left = direction == Qt::RightToLeft ? room - x - control.width() : x;
            out.frames[i] = QRectF(QPointF(left, top), control);
            x += control.width() + gap;
        }
        y += line.height + style.verticalSpacing;
    }
    out.size.setHeight(lines.empty() ? 0 : y - style.verticalSpacing);
    return out;
}

}  // namespace row_wrapping

}  // namespace moorwick
