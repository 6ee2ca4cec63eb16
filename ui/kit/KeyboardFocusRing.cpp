#include "ui/kit/KeyboardFocusRing.hpp"

#include "ui/kit/AppAppearance.hpp"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace moorwick {
namespace {

constexpr int outset = 3;

// Drawn over its widget, as its sibling, so that it scrolls and clips with it.
class RingOverlay : public QWidget {
public:
    explicit RingOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("keyboardFocusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath ring;
        ring.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 6, 6);
        p.setPen(QPen(SystemColors::accent().withAlpha(0.75).resolve(this), 2.5));
        p.drawPath(ring);
    }
};

KeyboardFocusRing* instance = nullptr;

bool byKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

}  // namespace

void KeyboardFocusRing::install() {
    if (instance || !qApp) return;
    instance = new KeyboardFocusRing();
    instance->setParent(qApp);
    qApp->installEventFilter(instance);
}

QWidget* KeyboardFocusRing::shownRing() { return instance && instance->ring_ && instance->ring_->isVisible() ? instance->ring_.data() : nullptr; }

QWidget* KeyboardFocusRing::ringedWidget() { return shownRing() ? instance->widget_.data() : nullptr; }

bool KeyboardFocusRing::isKeyboardFocus(const QWidget* widget) {
    return instance && widget && instance->widget_ == widget && widget->hasFocus();
}

void KeyboardFocusRing::giveKeyboardFocus(QWidget* widget) {
    widget->setFocus(Qt::OtherFocusReason);
    if (instance && widget->hasFocus()) instance->follow(widget);
}

bool KeyboardFocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::FocusIn:
            if (auto* widget = qobject_cast<QWidget*>(watched)) {
                const auto reason = static_cast<QFocusEvent*>(event)->reason();
                // Arrow keys and the window's own returns keep a keyboard user's ring.
                if (byKeyboard(reason) || (widget_ && reason != Qt::MouseFocusReason)) follow(widget);
                else drop();
            }
            break;
        case QEvent::FocusOut:
            if (watched == widget_ && static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason) drop();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
            if (watched == widget_) place();
            break;
        case QEvent::Hide:
        case QEvent::Destroy:
            if (watched == widget_) drop();
            break;
        case QEvent::MouseButtonPress:
            if (widget_) drop();
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

void KeyboardFocusRing::follow(QWidget* widget) {
    if (widget->isWindow() || !widget->parentWidget() || widget->property(ownRingProperty).toBool()) {
        drop();
        // A widget with its own ring still counts as the keyboard's.
        if (!widget->isWindow()) widget_ = widget;
        return;
    }
    widget_ = widget;
    if (!ring_ || ring_->parentWidget() != widget->parentWidget()) {
        if (ring_) ring_->deleteLater();
        ring_ = new RingOverlay(widget->parentWidget());
    }
    place();
}

void KeyboardFocusRing::place() {
    if (!widget_ || !ring_ || ring_->parentWidget() != widget_->parentWidget()) return;
    ring_->setGeometry(widget_->geometry().adjusted(-outset, -outset, outset, outset));
    ring_->raise();
    ring_->setVisible(widget_->isVisible());
}

void KeyboardFocusRing::drop() {
    widget_.clear();
    if (ring_) ring_->hide();
}

}  // namespace moorwick
