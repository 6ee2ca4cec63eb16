/*
 * Builds a small framed label with a badge's explanation, places it beside an anchor rectangle and
 * closes it at the next input. In its popup form it installs itself as an event filter on the
 * whole application, so it sees presses and keys bound for other objects. The filter watches those
 * events and passes them on.
 */
#include "ui/app-list/BadgePopover.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace moorwick {

BadgePopover::BadgePopover(const QString& message, QWidget* parent, bool popup)
    // A popup window would grab the mouse and eat the click that closes it;
    // a tool tip window grabs nothing, and the filter below closes it.
    : QFrame(parent, popup ? Qt::ToolTip | Qt::FramelessWindowHint : Qt::Widget) {
    setObjectName("badgePopover");
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    if (popup) {
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_ShowWithoutActivating);
        qApp->installEventFilter(this);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    label_ = new QLabel(message, this);
    label_->setWordWrap(true);
    QFont font = label_->font();
    font.setPixelSize(12);
    label_->setFont(font);
    label_->setMaximumWidth(300);
    // A wrapping label can settle on a narrow, tall shape, so the minimum is the message's
    // one-line width plus 2, capped at 300. A message 120 pixels wide gets 122; one of 500 gets
    // 300 and wraps.
    label_->setMinimumWidth(std::min(300, label_->fontMetrics().horizontalAdvance(message) + 2));
    layout->addWidget(label_);
    adjustSize();
}

QString BadgePopover::message() const { return label_->text(); }

bool BadgePopover::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::ApplicationDeactivate:
        // The filter is active from the constructor on, so events can arrive before showBelow;
        // those must not close a popover that is not on screen yet.
        if (isVisible()) close();
        break;
    default: break;
    }
    return QFrame::eventFilter(watched, event);
}

void BadgePopover::showBelow(const QRect& anchor) {
    adjustSize();
    QPoint at(anchor.left(), anchor.bottom() + 4);
    if (QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
        QRect room = screen->availableGeometry();
        // The inner max keeps the upper bound from falling below the lower one when the popover is
        // wider than the screen, which clamp does not allow.
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width())));
        // Without room below, the popover goes above the anchor with the same gap of 4.
        if (at.y() + height() > room.bottom()) at.setY(anchor.top() - height() - 4);
    }
    move(at);
    show();
}

}  // namespace moorwick
