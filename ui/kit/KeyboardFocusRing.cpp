#include "ui/kit/KeyboardFocusRing.hpp"

#include "ui/kit/AppAppearance.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace moorwick {
namespace {

constexpr int outset = 3;

// Drawn over its widget, in the nearest of its parents that has room for the
// whole ring, so that it scrolls and clips with it.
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

bool isScrollViewport(const QWidget* widget) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
    return area && area->viewport() == widget;
}

// A control that reaches the edge of its parent (a tile in a row without
// margins, a text filling its card) would have its ring cut there: the ring
// goes up to the first parent it fits in, but never out of a scrolled view,
// whose edge is where the control is seen to end.
QWidget* ringHost(QWidget* widget, QRect& ring) {
    QWidget* host = widget->parentWidget();
    ring = widget->geometry().adjusted(-outset, -outset, outset, outset);
    while (!host->rect().contains(ring) && !host->isWindow() && host->parentWidget() && !isScrollViewport(host)) {
        ring.translate(host->pos());
        host = host->parentWidget();
    }
    // Where nothing has room (a view that fills the window), the ring keeps
    // all four sides within the edge.
    ring &= host->rect();
    return host;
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
            // A parent between the control and its ring moves it too (a scrolled view's content).
            if (watched == widget_ || (widget_ && ring_ && watched != ring_ && watched->isWidgetType() &&
                                       ring_->parentWidget() != watched &&
                                       ring_->parentWidget()->isAncestorOf(static_cast<QWidget*>(watched)) &&
                                       static_cast<QWidget*>(watched)->isAncestorOf(widget_)))
                place();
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
    place();
}

void KeyboardFocusRing::place() {
    if (!widget_ || !widget_->parentWidget()) return;
    QRect ring;
    QWidget* host = ringHost(widget_, ring);
    if (!ring_) ring_ = new RingOverlay(host);
    else if (ring_->parentWidget() != host) ring_->setParent(host);
    ring_->setGeometry(ring);
    ring_->raise();
    ring_->setVisible(widget_->isVisible());
}

void KeyboardFocusRing::drop() {
    widget_.clear();
    if (ring_) ring_->hide();
}

}  // namespace moorwick
