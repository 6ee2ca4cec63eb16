#include "ui/app-list/BadgePopover.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace moorwick {

BadgePopover::BadgePopover(const QString& message, QWidget* parent, bool popup)
    : QFrame(parent, popup ? Qt::Popup : Qt::Widget) {
    setObjectName("badgePopover");
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    if (popup) setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    label_ = new QLabel(message, this);
    label_->setWordWrap(true);
    QFont font = label_->font();
    font.setPixelSize(12);
    label_->setFont(font);
    label_->setMaximumWidth(300);
    label_->setMinimumWidth(std::min(300, label_->fontMetrics().horizontalAdvance(message) + 2));
    layout->addWidget(label_);
    adjustSize();
}

QString BadgePopover::message() const { return label_->text(); }

void BadgePopover::showBelow(const QRect& anchor) {
    adjustSize();
    QPoint at(anchor.left(), anchor.bottom() + 4);
    if (QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
        QRect room = screen->availableGeometry();
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width())));
        if (at.y() + height() > room.bottom()) at.setY(anchor.top() - height() - 4);
    }
    move(at);
    show();
}

}  // namespace moorwick
