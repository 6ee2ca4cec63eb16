#pragma once
// A line as the window's own text layout puts it on the screen, left to
// right: unlike the reference algorithm (VisualOrder.hpp), Qt's layout may
// move a separator at an isolate's edge out of it, which is what a person
// sees, so a test of what is shown asks it.
#include <QGlyphRun>
#include <QString>
#include <QTextLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace moorwick::test {

inline QString qtShownInOrder(const QString& text, Qt::LayoutDirection direction) {
    QTextLayout layout(text);
    QTextOption option;
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    std::vector<std::pair<double, QChar>> placed;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.category() == QChar::Other_Format) continue;
        // Where its glyph is drawn (a cursor's place between two runs is
        // ambiguous, a glyph's is not).
        double x = -1;
        for (const QGlyphRun& run : layout.glyphRuns(i, 1))
            for (const QPointF& p : run.positions()) x = std::max(x, p.x());
        if (x >= 0) placed.emplace_back(x, c);
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QString shown;
    for (const auto& [x, c] : placed) shown += c;
    return shown;
}

}  // namespace moorwick::test
