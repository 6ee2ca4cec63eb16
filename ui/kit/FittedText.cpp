/*
 * Walks the text from one line-break opportunity to the next, shortens the runs that are too wide
 * and puts everything back in order; setFittedText compares the result with the input to decide on
 * a tooltip.
 */
#include "ui/kit/FittedText.hpp"

#include <QLabel>
#include <QTextBoundaryFinder>

namespace moorwick {

QString fittedToWidth(const QString& text, const QFontMetrics& metrics, int width) {
    if (width <= 0) return text;
    QString fitted;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    while (start < text.size()) {
        breaks.setPosition(start);
        qsizetype end = breaks.toNextBoundary();
        if (end < 0 || end > text.size()) end = text.size();
        // Moves on by at least one character, or the loop would not end.
        if (end <= start) end = start + 1;
        // A run that ends in a line break is measured without it.
        qsizetype body = end;
        while (body > start && (text[body - 1] == u'\n' || text[body - 1].isSpace())) --body;
        const QString run = text.mid(start, body - start);
        fitted += metrics.horizontalAdvance(run) > width ? metrics.elidedText(run, Qt::ElideMiddle, width) : run;
        fitted += text.mid(body, end - body);
        start = end;
    }
    return fitted;
}

void setFittedText(QLabel* label, const QString& text, int width) {
    const QString fitted = fittedToWidth(text, label->fontMetrics(), width);
    label->setText(fitted);
    // An empty tooltip clears one left by an earlier, longer text.
    label->setToolTip(fitted == text ? QString() : text);
}

}  // namespace moorwick
