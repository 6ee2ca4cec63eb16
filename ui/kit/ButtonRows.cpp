/*
 * Fills lines greedily by measured width, once with widgets in nested layouts and once with the
 * words of a title. wrapButtonTitle measures what a button needs besides its text, hands the
 * remaining width to wrappedTitleLines and sets the joined result as the button's text.
 */
#include "ui/kit/ButtonRows.hpp"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

namespace moorwick {

QBoxLayout* buttonRows(const std::vector<QWidget*>& widgets, int width, int spacing) {
    auto* lines = new QVBoxLayout();
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(spacing);
    QHBoxLayout* line = nullptr;
    int used = 0;
    for (QWidget* widget : widgets) {
        const int needed = widget->sizeHint().width();
        // The spacing counts only between neighbours. With width 200 and spacing 8, hints of 90,
        // 100 and 60 give 90 + 8 + 100 = 198 on the first line, and the 60 starts another. A
        // widget wider than `width` still gets a line.
        if (!line || used + spacing + needed > width) {
            if (line) line->addStretch(1);
            line = new QHBoxLayout();
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(spacing);
            lines->addLayout(line);
            used = 0;
        } else {
            used += spacing;
        }
        line->addWidget(widget);
        used += needed;
    }
    if (line) line->addStretch(1);
    return lines;
}

QString wrappedTitleLines(const QString& text, int width, const QFontMetrics& metrics) {
    QStringList lines;
    QString line;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
            lines << line;
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.isEmpty()) lines << line;
    return lines.join(QLatin1Char('\n'));
}

void wrapButtonTitle(QAbstractButton* button, int width) {
    const QString title = button->text();
    // A title that already holds a line break is left alone, so a second call does not overwrite
    // the accessible name with the wrapped text.
    if (title.isEmpty() || title.contains(QLatin1Char('\n')) || button->sizeHint().width() <= width) return;
    const QFontMetrics metrics(button->font());
    // The mark and its spacing: what the button adds to its title's width.
    const int mark = button->sizeHint().width() - metrics.horizontalAdvance(title);
    button->setAccessibleName(title);
    button->setText(wrappedTitleLines(title, width - mark, metrics));
}

}  // namespace moorwick
