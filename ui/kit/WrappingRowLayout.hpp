#pragma once
// A row of buttons held to the trailing edge that moves its later buttons
// onto a line below when their titles together are wider than the row: a
// longer language gets two lines instead of squeezed titles.
#include <QLayout>
#include <QList>

namespace moorwick {

class WrappingRowLayout : public QLayout {
public:
    explicit WrappingRowLayout(QWidget* parent = nullptr);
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
    // Lays the shown items out within `rect` (placing them unless `measureOnly`); the height used.
    int arrange(const QRect& rect, bool measureOnly) const;
    QList<QLayoutItem*> items_;
};

}  // namespace moorwick
