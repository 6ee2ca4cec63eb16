/*
 * Fixes the edge and alignment of the kit's wrapping row in one style, which the live layout and
 * the two static packing functions share, so that computed sizes and positions follow the same
 * rules as the widget.
 */
#include "ui/settings/SettingsWrapRowLayout.hpp"

#include <cmath>
#include <optional>

namespace moorwick {

namespace {

row_wrapping::Style settingsLinkRowStyle(double horizontalSpacing, double verticalSpacing) {
    return {horizontalSpacing, verticalSpacing, row_wrapping::Edge::leading, row_wrapping::Alignment::top};
}

}  // namespace

SettingsWrapRowLayout::SettingsWrapRowLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent)
    : WrappingRowLayout(settingsLinkRowStyle(horizontalSpacing, verticalSpacing), parent) {
    setContentsMargins(0, 0, 0, 0);
}

QSizeF SettingsWrapRowLayout::sizeThatFits(const std::vector<QSizeF>& children, double proposedWidth, double h,
                                          double v) {
    const bool open = std::isinf(proposedWidth);
    const QSizeF needed =
        row_wrapping::arrange(children, open ? std::nullopt : std::optional<double>(proposedWidth),
                              settingsLinkRowStyle(h, v))
            .size;
    // With 300 proposed and rows that need 180, the answer is 300 wide; with an open width it is
    // 180.
    return {open ? needed.width() : proposedWidth, needed.height()};
}

std::vector<QPointF> SettingsWrapRowLayout::place(const std::vector<QSizeF>& children, const QRectF& bounds, double h,
                                                  double v) {
    std::vector<QPointF> origins;
    // The frames start at zero, so each is shifted by the corner of bounds: one at (50, 0) in
    // bounds starting at (16, 10) goes to (66, 10).
    for (const QRectF& frame : row_wrapping::arrange(children, bounds.width(), settingsLinkRowStyle(h, v)).frames)
        origins.push_back(frame.topLeft() + bounds.topLeft());
    return origins;
}

}  // namespace moorwick
