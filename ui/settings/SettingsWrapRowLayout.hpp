#pragma once
// A row of small controls that wraps onto further lines when it is too
// narrow, like words in a paragraph: each control keeps its ideal size, a
// line takes controls while they fit, and a control wider than the row
// stands alone on its line and sticks out. Lines are left-aligned and the
// controls of a line share its top edge.
#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

#include <cmath>
#include <limits>
#include <vector>

namespace moorwick {

class SettingsWrapRowLayout : public QLayout {
public:
    SettingsWrapRowLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent = nullptr);
    ~SettingsWrapRowLayout() override;

    // The packing itself, for children of the given ideal sizes: the size
    // the rows need for a proposed width (infinity: the width is open), and
    // where each child goes inside bounds.
    static QSizeF sizeThatFits(const std::vector<QSizeF>& children, double proposedWidth, double horizontalSpacing,
                               double verticalSpacing);
    static std::vector<QPointF> place(const std::vector<QSizeF>& children, const QRectF& bounds,
                                      double horizontalSpacing, double verticalSpacing);

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSizeF> idealSizes() const;
    double horizontal_;
    double vertical_;
    QList<QLayoutItem*> items_;
};

}  // namespace moorwick
