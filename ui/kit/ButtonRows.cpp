#include "ui/kit/ButtonRows.hpp"

#include <QHBoxLayout>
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

}  // namespace moorwick
