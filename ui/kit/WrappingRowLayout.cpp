#include "ui/kit/WrappingRowLayout.hpp"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace moorwick {

WrappingRowLayout::WrappingRowLayout(QWidget* parent) : QLayout(parent) {}

WrappingRowLayout::~WrappingRowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int WrappingRowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* WrappingRowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_[index] : nullptr; }
QLayoutItem* WrappingRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
Qt::Orientations WrappingRowLayout::expandingDirections() const { return {}; }
bool WrappingRowLayout::hasHeightForWidth() const { return true; }
int WrappingRowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), true); }

QSize WrappingRowLayout::minimumSize() const {
    // As narrow as the widest single button: every other one may take a line of its own.
    QSize size;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->sizeHint());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize WrappingRowLayout::sizeHint() const {
    int width = 0, height = 0, shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
        ++shown;
    }
    const QMargins m = contentsMargins();
    return {width + std::max(0, shown - 1) * spacing() + m.left() + m.right(), height + m.top() + m.bottom()};
}

void WrappingRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, false);
}

int WrappingRowLayout::arrange(const QRect& rect, bool measureOnly) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = std::max(0, spacing());
    // Lines filled in order; a button that no longer fits starts the next line.
    std::vector<std::vector<QLayoutItem*>> lines;
    int used = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int needed = std::min(item->sizeHint().width(), area.width());
        if (lines.empty() || used + gap + needed > area.width()) {
            lines.emplace_back();
            used = needed;
        } else {
            used += gap + needed;
        }
        lines.back().push_back(item);
    }
    const bool mirrored = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int y = area.top();
    for (const auto& line : lines) {
        int lineWidth = 0, lineHeight = 0;
        for (QLayoutItem* item : line) {
            lineWidth += std::min(item->sizeHint().width(), area.width());
            lineHeight = std::max(lineHeight, item->sizeHint().height());
        }
        lineWidth += gap * static_cast<int>(line.size() - 1);
        if (!measureOnly) {
            // Held to the trailing edge: the right one, or the left from right to left.
            int x = mirrored ? area.left() + lineWidth : area.right() + 1 - lineWidth;
            for (QLayoutItem* item : line) {
                const int w = std::min(item->sizeHint().width(), area.width());
                const int h = item->sizeHint().height();
                const int top = y + (lineHeight - h) / 2;
                if (mirrored) {
                    x -= w;
                    item->setGeometry(QRect(x, top, w, h));
                    x -= gap;
                } else {
                    item->setGeometry(QRect(x, top, w, h));
                    x += w + gap;
                }
            }
        }
        y += lineHeight + gap;
    }
    if (!lines.empty()) y -= gap;
    const QMargins m = contentsMargins();
    return y - area.top() + m.top() + m.bottom();
}

}  // namespace moorwick
