#pragma once
// A layout of controls in lines that wrap (see RowWrapping.hpp): its shown
// items at their size hints, its spacings the style's, mirrored as its
// widget is laid out.
#include "ui/kit/RowWrapping.hpp"

#include <QLayout>
#include <QList>

#include <vector>

namespace moorwick {

class WrappingRowLayout : public QLayout {
public:
    explicit WrappingRowLayout(row_wrapping::Style style, QWidget* parent = nullptr);
    ~WrappingRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QLayoutItem*> shownItems() const;
    static std::vector<QSizeF> idealSizes(const std::vector<QLayoutItem*>& items);
    QSize withMargins(QSizeF size) const;
    row_wrapping::Style style_;
    QList<QLayoutItem*> items_;
};

}  // namespace moorwick
