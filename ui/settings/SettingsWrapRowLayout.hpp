#pragma once
// The row of link buttons at the foot of the update settings: the
// interface kit's wrapping row, its lines starting at the leading edge and
// its controls sharing their line's top edge.
#include "ui/kit/WrappingRowLayout.hpp"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <vector>

namespace moorwick {

class SettingsWrapRowLayout : public WrappingRowLayout {
public:
    SettingsWrapRowLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent = nullptr);

    // The packing for children of the given ideal sizes: the size the rows
    // need for a proposed width (infinity: the width is open; a proposed
    // width is claimed whole), and where each child goes inside bounds.
    static QSizeF sizeThatFits(const std::vector<QSizeF>& children, double proposedWidth, double horizontalSpacing,
                               double verticalSpacing);
    static std::vector<QPointF> place(const std::vector<QSizeF>& children, const QRectF& bounds,
                                      double horizontalSpacing, double verticalSpacing);
};

}  // namespace moorwick
