/*
 * Places controls at their size hints in lines that wrap within the given width. heightForWidth
 * and setGeometry run the same arrangement over the same shown items, so the height promised for a
 * width fits the lines later laid out. Margins are taken off before arranging and added back to
 * the sizes reported.
 */
#include "ui/kit/WrappingRowLayout.hpp"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace moorwick {

WrappingRowLayout::WrappingRowLayout(row_wrapping::Style style, QWidget* parent) : QLayout(parent), style_(style) {}

// The layout owns its items and has to delete them itself; the widgets in them belong to their
// parent widget.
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

std::vector<QLayoutItem*> WrappingRowLayout::shownItems() const {
    std::vector<QLayoutItem*> shown;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    return shown;
}

std::vector<QSizeF> WrappingRowLayout::idealSizes(const std::vector<QLayoutItem*>& items) {
    std::vector<QSizeF> sizes;
    for (QLayoutItem* item : items) sizes.emplace_back(item->sizeHint());
    return sizes;
}

QSize WrappingRowLayout::withMargins(QSizeF size) const {
    const QMargins m = contentsMargins();
    // Rounded up so that no control is cut: a width of 80.2 becomes 81 before the margins are
    // added.
    return QSize(static_cast<int>(std::ceil(size.width())) + m.left() + m.right(),
                 static_cast<int>(std::ceil(size.height())) + m.top() + m.bottom());
}

int WrappingRowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // With margins of 10 on both sides, a width of 15 gives 0 here and not -5.
    const double inner = std::max(0, width - m.left() - m.right());
    return withMargins(row_wrapping::arrange(idealSizes(shownItems()), inner, style_).size).height();
}

QSize WrappingRowLayout::minimumSize() const {
    // As narrow as the widest single control: every other one may take a line of its own.
    QSizeF widest;
    // Width and height grow independently: 80x20 and 50x30 give 80x30.
    for (const QSizeF& size : idealSizes(shownItems())) widest = widest.expandedTo(size);
    return withMargins(widest);
}

QSize WrappingRowLayout::sizeHint() const {
    return withMargins(row_wrapping::arrange(idealSizes(shownItems()), std::nullopt, style_).size);
}

void WrappingRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    const auto shown = shownItems();
    const Qt::LayoutDirection direction = parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight;
    const auto arrangement = row_wrapping::arrange(idealSizes(shown), area.width(), style_, direction);
    // Frames are matched to items by index, so both must come from the same shownItems result.
    for (size_t i = 0; i < shown.size(); ++i)
        shown[i]->setGeometry(arrangement.frames[i].translated(area.topLeft()).toRect());
}

}  // namespace moorwick
