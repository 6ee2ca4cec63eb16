#include "ui/settings/SettingsWrapRowLayout.hpp"

#include <QWidget>

#include <algorithm>

namespace moorwick {

SettingsWrapRowLayout::SettingsWrapRowLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent)
    : QLayout(parent), horizontal_(horizontalSpacing), vertical_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

SettingsWrapRowLayout::~SettingsWrapRowLayout() {
    while (!items_.isEmpty()) delete items_.takeFirst();
}

QSizeF SettingsWrapRowLayout::sizeThatFits(const std::vector<QSizeF>& children, double proposedWidth, double h,
                                          double v) {
    const bool open = std::isinf(proposedWidth);
    double widest = 0, rowWidth = 0, rowHeight = 0, height = 0;
    for (const QSizeF& child : children) {
        if (rowWidth > 0 && rowWidth + h + child.width() > proposedWidth) {
            widest = std::max(widest, rowWidth);
            height += rowHeight + v;
            rowWidth = child.width();
            rowHeight = child.height();
        } else {
            rowWidth += child.width() + (rowWidth > 0 ? h : 0);
            rowHeight = std::max(rowHeight, child.height());
        }
    }
    height += rowHeight;
    return {open ? std::max(widest, rowWidth) : proposedWidth, height};
}

std::vector<QPointF> SettingsWrapRowLayout::place(const std::vector<QSizeF>& children, const QRectF& bounds, double h,
                                                  double v) {
    std::vector<QPointF> origins;
    double x = bounds.left(), y = bounds.top(), rowHeight = 0;
    for (const QSizeF& child : children) {
        if (x > bounds.left() && x + child.width() > bounds.right()) {
            x = bounds.left();
            y += rowHeight + v;
            rowHeight = 0;
        }
        origins.emplace_back(x, y);
        x += child.width() + h;
        rowHeight = std::max(rowHeight, child.height());
    }
    return origins;
}

void SettingsWrapRowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* SettingsWrapRowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* SettingsWrapRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSizeF> SettingsWrapRowLayout::idealSizes() const {
    std::vector<QSizeF> sizes;
    for (auto* item : items_)
        if (!item->isEmpty()) sizes.emplace_back(item->sizeHint());
    return sizes;
}

int SettingsWrapRowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const double inner = std::max(0, width - m.left() - m.right());
    return static_cast<int>(std::ceil(sizeThatFits(idealSizes(), inner, horizontal_, vertical_).height())) + m.top() +
           m.bottom();
}

QSize SettingsWrapRowLayout::sizeHint() const {
    const QSizeF open =
        sizeThatFits(idealSizes(), std::numeric_limits<double>::infinity(), horizontal_, vertical_);
    const QMargins m = contentsMargins();
    return QSize(static_cast<int>(std::ceil(open.width())), static_cast<int>(std::ceil(open.height()))) +
           QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize SettingsWrapRowLayout::minimumSize() const {
    // As narrow as the widest single control: narrower rows only wrap further.
    QSize least;
    for (auto* item : items_)
        if (!item->isEmpty()) least = least.expandedTo(item->sizeHint());
    const QMargins m = contentsMargins();
    return least + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void SettingsWrapRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    std::vector<QLayoutItem*> shown;
    for (auto* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    std::vector<QSizeF> sizes;
    for (auto* item : shown) sizes.emplace_back(item->sizeHint());
    const auto origins = place(sizes, QRectF(inner), horizontal_, vertical_);
    for (size_t i = 0; i < shown.size(); ++i)
        shown[i]->setGeometry(QRect(origins[i].toPoint(), sizes[i].toSize()));
}

}  // namespace moorwick
