#pragma once
// The explanation of a badge, shown in a small popover next to it. It takes
// no input of its own: the next click or key anywhere closes it and still
// reaches what it was meant for.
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* label_;
};

}  // namespace moorwick
