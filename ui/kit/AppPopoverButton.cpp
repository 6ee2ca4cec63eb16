/*
 * Implements a button that opens a panel beside itself, in three parts: the button paints and
 * forwards clicks, the controller opens, places and closes the panel, and the window holds the
 * content. A click runs toggle, which builds fresh content and shows a new window; on its way out
 * the window reports popoverWillClose and then popoverDidClose. The press that closes the panel
 * may land on the button and go on to click it, so the controller keeps a flag that swallows that
 * one click. popover_ names the current window, and reports from another window are ignored.
 */
#include "ui/kit/AppPopoverButton.hpp"

#include "ui/kit/TranslucentWindow.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace moorwick {

namespace {

// Watches left releases anywhere in the program; every event goes on unchanged.
class MouseUpMonitor : public QObject {
public:
    // The filter sits on the application object for exactly as long as this object lives, since
    // the destructor takes it off again.
    explicit MouseUpMonitor(std::function<void()> onRelease) : onRelease_(std::move(onRelease)) {
        qApp->installEventFilter(this);
    }
    ~MouseUpMonitor() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A release may pass here more than once on its way (window, widget): clearing twice is harmless.
        (void)watched;
        if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            onRelease_();
        return false;
    }

private:
    std::function<void()> onRelease_;
};

constexpr int popoverMargin = 10;

}  // namespace

AppPopoverWindow::AppPopoverWindow(AppPopoverController* controller)
    : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint), controller_(controller) {
    // The window deletes itself once closed, so each panel is used for a single showing and the
    // controller must not count on it afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    translucent_window::allow(this);
    setObjectName(QStringLiteral("AppPopoverWindow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popoverMargin, popoverMargin, popoverMargin, popoverMargin);
    // Keeps the window at its content's size hint, so it cannot be resized by hand and follows
    // content that grows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Takes over the content through Qt parenthood. Null is allowed and leaves the panel empty.
void AppPopoverWindow::setContent(QWidget* content) {
    if (content_) {
        // Out of the panel at once; deleted later, as the caller may be inside it.
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = content;
    if (content_) {
        content_->setParent(this);
        layout()->addWidget(content_);
        content_->show();
    }
}

void AppPopoverWindow::mousePressEvent(QMouseEvent* event) {
    // A press outside a popup window reaches the popup first, which closes it.
    if (!rect().contains(event->position().toPoint()) && event->button() == Qt::LeftButton)
        closingPress_ = event->globalPosition();
    QFrame::mousePressEvent(event);
    // The window still exists here, because delete-on-close defers the deletion to the event loop.
    closingPress_.reset();
}

void AppPopoverWindow::closeEvent(QCloseEvent* event) {
    // close() leads to closeEvent and then hideEvent; reportedClose_ makes sure that
    // popoverWillClose is called by only one of them.
    if (!reportedClose_ && controller_) controller_->popoverWillClose(this, closingPress_);
    reportedClose_ = true;
    QFrame::closeEvent(event);
}

void AppPopoverWindow::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Every way out (a press elsewhere, Escape, a close from code) ends here.
    if (!reportedClose_ && controller_) controller_->popoverWillClose(this, closingPress_);
    reportedClose_ = true;
    // Has to come after popoverWillClose, since popoverDidClose clears popover_, which the other
    // call compares against.
    if (controller_) controller_->popoverDidClose(this);
}

void AppPopoverWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(shape, AppSurfaceColors::content().resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.12).resolve(this), 1));
    p.drawPath(shape);
}

AppPopoverController::AppPopoverController(QObject* parent) : QObject(parent) {}

AppPopoverController::~AppPopoverController() {
    delete monitor_;
    if (popover_) {
        popover_->disconnect();
        // Deleted rather than closed, so the window does not report back to a controller that is
        // being destroyed.
        delete popover_.data();
    }
}

void AppPopoverController::setShown(bool shown) {
    // Closing can reach this by more than one path; the listener hears only real changes.
    if (isShown_ == shown) return;
    isShown_ = shown;
    if (onShownChanged) onShownChanged(shown);
}

// Suppose the panel is open and the user clicks the button. The press closes the panel and sets
// the flag, then the release clicks and arrives here with no panel visible. The flag makes this
// call return without opening, and the next click opens again.
void AppPopoverController::toggle(Edge preferredEdge, const ContentBuilder& content) {
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    // Copied first, because the next line resets the flag; it serves for one click at most.
    const bool swallow = suppressAnchorReopen_;
    clearAnchorClickSuppression();
    if (swallow) return;  // this click's press has just closed the panel
    if (!anchorView_ || !anchorView_->isVisible()) return;
    if (popover_) popover_->close();
    auto* popover = new AppPopoverWindow(this);
    popover->setContent(content ? content() : nullptr);
    popover_ = popover;
    setShown(true);
    // Placed before it is shown, so the panel does not appear elsewhere and jump.
    place(preferredEdge);
    popover->show();
}

// Needs both a panel and an anchor, which toggle has made sure of. The size is settled first, as
// the position is worked out from it.
void AppPopoverController::place(Edge edge) {
    popover_->adjustSize();
    const QSize size = popover_->size();
    const QRect anchor(anchorView_->mapToGlobal(QPoint(0, 0)), anchorView_->size());
    const bool rtl = anchorView_->layoutDirection() == Qt::RightToLeft;
    QPoint at;
    const int centredX = anchor.center().x() - size.width() / 2;
    const int centredY = anchor.center().y() - size.height() / 2;
    // The panel's margin holds its shadow-free border; the arrow-less panel sits close to the button.
    switch (edge) {
        case Edge::top:
            at = {centredX, anchor.top() - size.height() + popoverMargin / 2};
            break;
        case Edge::bottom:
            // QRect::bottom() is the last row inside, hence the + 1. For a button at y 100 that is
            // 26 high, bottom() is 125 and the panel starts at 126 - 5 = 121, overlapping the
            // button by half the margin.
            at = {centredX, anchor.bottom() + 1 - popoverMargin / 2};
            break;
        case Edge::leading:
        case Edge::trailing: {
            // Leading is left, and right in a right-to-left layout; trailing is the opposite. The
            // comparison covers all four cases.
            const bool left = (edge == Edge::leading) != rtl;
            at = {left ? anchor.left() - size.width() + popoverMargin / 2 : anchor.right() + 1 - popoverMargin / 2, centredY};
            break;
        }
    }
    if (QScreen* screen = anchorView_->screen()) {
        const QRect room = screen->availableGeometry();
        // On a screen area from 0 to 999 a panel 300 wide may start at 700 at most. If the panel
        // is wider than the area, the inner max raises the upper bound to the left edge, because
        // std::clamp requires its bounds in order; the panel then starts at that edge.
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
        at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    }
    popover_->move(at);
}

// Does nothing while no panel is visible, as toggle builds the content anew at the next opening.
// An open panel is resized but keeps its position.
void AppPopoverController::replaceContent(const ContentBuilder& content) {
    if (popover_ && popover_->isVisible() && content) {
        popover_->setContent(content());
        popover_->adjustSize();
    }
}

void AppPopoverController::closeImmediately() {
    clearAnchorClickSuppression();
    if (popover_) {
        AppPopoverWindow* popover = popover_;
        // Cleared before close(), so the reports sent during closing no longer match and cannot
        // set the flag again. For the same reason setShown has to be called here directly.
        popover_ = nullptr;
        popover->close();
    }
    setShown(false);
}

void AppPopoverController::popoverWillClose(AppPopoverWindow* popover, std::optional<QPointF> closingPress) {
    if (popover != popover_) return;
    // Escape or a close from code brings no press position, so no click is on its way that would
    // need swallowing.
    if (!closingPress || !anchorView_ || !anchorView_->isVisible()) return;
    const QRect anchor(anchorView_->mapToGlobal(QPoint(0, 0)), anchorView_->size());
    if (anchor.contains(closingPress->toPoint())) {
        suppressAnchorReopen_ = true;
        armMouseUpCleanupMonitor();
    }
}

void AppPopoverController::popoverDidClose(AppPopoverWindow* popover) {
    if (popover != popover_) return;
    popover_ = nullptr;
    setShown(false);
}

void AppPopoverController::armMouseUpCleanupMonitor() {
    // At most one monitor is active; a new closing press replaces the one left from before.
    delete monitor_;
    monitor_ = nullptr;
    QPointer<AppPopoverController> self(this);
    // The release that the button answers must still find the flag set: the
    // clearing waits for a later turn of the event loop.
    monitor_ = new MouseUpMonitor([self] {
        // The queued call is bound to qApp, which outlives the controller, so the guarded pointer
        // has to be checked when the call finally runs.
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self) self->clearAnchorClickSuppression();
            },
            Qt::QueuedConnection);
    });
}

void AppPopoverController::clearAnchorClickSuppression() {
    suppressAnchorReopen_ = false;
    if (monitor_) {
        // The monitor may be the caller (its release handler runs inside it): delete it later.
        monitor_->deleteLater();
        // Taken off at once, because the deferred deletion would otherwise let it see further
        // releases.
        qApp->removeEventFilter(monitor_);
        monitor_ = nullptr;
    }
}

AppPopoverButton::AppPopoverButton(const QString& label, AppPopoverController::ContentBuilder popoverContent,
                                   AppPopoverController::Edge preferredEdge, QWidget* parent)
    : QAbstractButton(parent), content_(std::move(popoverContent)), edge_(preferredEdge) {
    setText(label);
    setFont(systemFont(12, QFont::Medium));
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    controller_.setAnchorView(this);
    connect(this, &QAbstractButton::clicked, this, [this] { controller_.toggle(edge_, content_); });
    // look() depends on whether the panel is shown, so the button repaints on opening and closing.
    controller_.onShownChanged = [this](bool) { update(); };
}

// Closes the panel while the button is still whole, because setShown may call back into update().
AppPopoverButton::~AppPopoverButton() { controller_.closeImmediately(); }

void AppPopoverButton::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    update();
}

void AppPopoverButton::contentChanged() { controller_.replaceContent(content_); }

// An open panel outranks the highlight, and the highlight outranks the plain look. Hovering
// deepens only the fill, and has no effect while the panel is open.
AppPopoverButton::Look AppPopoverButton::look(bool shown, bool highlighted, bool hovered) {
    const DynamicColor& accent = SystemColors::accent();
    const DynamicColor& primary = SystemColors::primary();
    if (shown) return {accent, accent.withAlpha(0.14), accent.withAlpha(0.28)};
    if (highlighted) return {accent, accent.withAlpha(hovered ? 0.11 : 0.08), accent.withAlpha(0.18)};
    return {SystemColors::secondaryLabel(), primary.withAlpha(hovered ? 0.07 : 0.035), primary.withAlpha(0.08)};
}

namespace {

constexpr int popoverButtonSymbolSize = 12;
constexpr int popoverButtonSpacing = 5;

QFont popoverBadgeFont() { return systemFont(10, QFont::DemiBold); }

// Leaves 6 pixels at either side and 2 above and below the text. sizeHint and paintEvent both use
// it, so the room reserved is the room painted.
QSize popoverBadgeSize(const QString& badge) {
    const QFontMetrics metrics(popoverBadgeFont());
    return {metrics.horizontalAdvance(badge) + 12, metrics.height() + 4};
}

}  // namespace

void AppPopoverButton::setSymbol(std::string name) {
    symbol_ = std::move(name);
    updateGeometry();
    update();
}

void AppPopoverButton::setBadge(const QString& badge) {
    if (badge_ == badge) return;
    badge_ = badge;
    updateGeometry();
    update();
}

// Counts the same parts as paintEvent, plus 9 pixels at each end. A 60 wide label with a symbol
// and a 20 wide badge gives 60 + 18 + 17 + 25 = 120; painting then centres 102 pixels and starts
// at x = 9.
QSize AppPopoverButton::sizeHint() const {
    int width = fontMetrics().horizontalAdvance(text()) + 18;
    if (!symbol_.empty()) width += popoverButtonSymbolSize + popoverButtonSpacing;
    if (!badge_.isEmpty()) width += popoverBadgeSize(badge_).width() + popoverButtonSpacing;
    return {width, 26};
}

void AppPopoverButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Look l = look(controller_.isShown(), highlighted_, hovered_);
    const Appearance appearance = appearanceOf(this);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), 7, 7);
    p.fillPath(pill, l.fill.resolve(appearance));
    QPainterPath inner;
    // Inset by half of the 0.5 wide line, so the border stays inside the widget.
    inner.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6.75, 6.75);
    p.setPen(QPen(l.border.resolve(appearance), 0.5));
    p.drawPath(inner);
    const QColor foreground = l.foreground.resolve(appearance);
    p.setPen(foreground);
    p.setFont(font());
    if (symbol_.empty() && badge_.isEmpty()) {
        p.drawText(rect().adjusted(9, 0, -9, 0), Qt::AlignCenter, text());
        return;
    }
    // Symbol, label and count side by side, centred as one.
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const QSize badgeSize = badge_.isEmpty() ? QSize() : popoverBadgeSize(badge_);
    int content = textWidth;
    if (!symbol_.empty()) content += popoverButtonSymbolSize + popoverButtonSpacing;
    if (!badge_.isEmpty()) content += badgeSize.width() + popoverButtonSpacing;
    int x = (width() - content) / 2;
    if (!symbol_.empty()) {
        const qreal ratio = devicePixelRatioF();
        // Rendered in device pixels, so it stays sharp: at a ratio of 2 the pixmap is 24 pixels
        // wide and still covers 12 units.
        QPixmap symbol = SymbolImage::pixmap(symbol_, foreground, qRound(popoverButtonSymbolSize * ratio));
        symbol.setDevicePixelRatio(ratio);
        p.drawPixmap(x, (height() - popoverButtonSymbolSize) / 2, symbol);
        x += popoverButtonSymbolSize + popoverButtonSpacing;
    }
    p.drawText(QRect(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    x += textWidth + popoverButtonSpacing;
    if (!badge_.isEmpty()) {
        const QRectF capsule(x, (height() - badgeSize.height()) / 2.0, badgeSize.width(), badgeSize.height());
        QPainterPath shape;
        shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        p.fillPath(shape, SystemColors::accent().withAlpha(0.14).resolve(appearance));
        p.setFont(popoverBadgeFont());
        p.drawText(capsule, Qt::AlignCenter, badge_);
    }
}

void AppPopoverButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AppPopoverButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// A hidden button can no longer anchor its panel, so the panel goes with it, also when a parent is
// what was hidden.
void AppPopoverButton::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    controller_.closeImmediately();
}

bool AppPopoverButton::hitButton(const QPoint& pos) const { return rect().contains(pos); }

}  // namespace moorwick
