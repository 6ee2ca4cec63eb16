#pragma once
// The small spinning indicator of work whose length is unknown. It turns
// only while it is visible, so hidden indicators cost nothing.
#include "ui/kit/AppAppearance.hpp"

#include <QWidget>

class QTimer;

namespace moorwick {

class ActivityIndicator : public QWidget {
public:
    // `size` is the side of the square it draws in.
    explicit ActivityIndicator(int size = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int size_;
    int step_ = 0;
    QTimer* timer_;
};

}  // namespace moorwick
