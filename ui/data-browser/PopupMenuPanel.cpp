#include "ui/data-browser/PopupMenuPanel.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace moorwick {

PopupMenuPanel& PopupMenuPanel::shared() {
    static PopupMenuPanel* instance = new PopupMenuPanel();
    return *instance;
}

QPoint PopupMenuPanel::origin(const QRect& anchor, QSize popup, double gap, const std::optional<QRect>& screen,
                              Qt::LayoutDirection direction) {
    const int x = direction == Qt::RightToLeft ? anchor.x() : anchor.x() + anchor.width() - popup.width();
    int y = anchor.y() + anchor.height() + static_cast<int>(gap);
    // Past the bottom of the visible screen it hangs above the anchor instead.
    if (screen && y + popup.height() > screen->y() + screen->height() + 1)
        y = anchor.y() - static_cast<int>(gap) - popup.height();
    return QPoint(x, y);
}

void PopupMenuPanel::present(QWidget* content, QWidget* anchor, double gap, std::function<void()> onDismiss) {
    dismiss();
    if (!content) return;
    QWidget* window = anchor ? anchor->window() : nullptr;
    if (!anchor || !window || !anchor->isVisible()) {
        content->deleteLater();
        return;
    }
    auto* panel = new QWidget(window, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    panel->setObjectName(QStringLiteral("PopupMenuPanel"));
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // A window of its own reads the way the row it belongs to reads.
    panel->setLayoutDirection(anchor->layoutDirection());
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    layout->activate();
    const QSize size = panel->sizeHint();
    if (size.width() <= 0 || size.height() <= 0) {
        panel->deleteLater();
        return;
    }
    panel->resize(size);
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    std::optional<QRect> screen;
    if (QScreen* s = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) screen = s->availableGeometry();
    panel->move(origin(anchorRect, size, gap, screen, anchor->layoutDirection()));
    panel->show();
    panel->raise();
    panel_ = panel;
    parentWindow_ = window;
    anchorRect_ = anchorRect;
    onDismiss_ = std::move(onDismiss);
    qApp->installEventFilter(this);
    monitoring_ = true;
}

void PopupMenuPanel::dismiss() {
    if (monitoring_) {
        qApp->removeEventFilter(this);
        monitoring_ = false;
    }
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    panel_ = nullptr;
    parentWindow_ = nullptr;
    anchorRect_.reset();
    onDismiss_ = {};
}

// Closed by a click elsewhere or by Escape: the one way `onDismiss` runs.
void PopupMenuPanel::dismissByUser() {
    auto onDismiss = std::move(onDismiss_);
    dismiss();
    if (onDismiss) onDismiss();
}

bool PopupMenuPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && panel_) return keyPressed(watched, static_cast<QKeyEvent*>(event));
    if (event->type() != QEvent::MouseButtonPress || !panel_) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;  // the platform window's copy of the press; the widget's follows
    QWidget* window = widget->window();
    if (window == panel_) return false;
    if (window == parentWindow_ && anchorRect_ && anchorRect_->contains(mouse->globalPosition().toPoint()))
        return false;
    dismissByUser();
    return false;  // the click still does what it does
}

// The popup never takes the focus, so its keys reach the window's focused
// control (the one that opened it): there, as in a menu, Escape closes it and
// Return, Enter or Space chooses its first choice.
bool PopupMenuPanel::keyPressed(QObject* watched, QKeyEvent* key) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != parentWindow_) return false;
    switch (key->key()) {
        case Qt::Key_Escape: dismissByUser(); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space: {
            for (auto* choice : panel_->findChildren<QAbstractButton*>())
                if (choice->isEnabled() && choice->isVisible()) {
                    choice->click();
                    return true;
                }
            return false;
        }
        default: return false;
    }
}

}  // namespace moorwick
