#pragma once
// The explanation of a badge, shown in a small popover next to it.
#include <QFrame>

class QLabel;

namespace moorwick {

class BadgePopover : public QFrame {
    Q_OBJECT
public:
    explicit BadgePopover(const QString& message, QWidget* parent = nullptr, bool popup = true);
    // Shows the popover below the anchor (global coordinates), kept on its screen.
    void showBelow(const QRect& anchor);
    QString message() const;

private:
    QLabel* label_;
};

}  // namespace moorwick
