#include "ui/sidebar/SidebarSplitView.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace moorwick {
namespace {

// The handle is adjustable for assistive technology: its value is the
// sidebar's width in whole points, raised and lowered in steps.
class DividerHandleAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit DividerHandleAccessible(SidebarDividerHandle* handle) : QAccessibleWidget(handle, QAccessible::Slider) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QString::fromStdString(localized("侧边栏宽度"));
        if (t == QAccessible::Value) return QString::fromStdString(split()->sidebarWidth().accessibilityValue());
        return QAccessibleWidget::text(t);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()};
    }
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::increaseAction()) split()->sidebarWidth().increment();
        else if (name == QAccessibleActionInterface::decreaseAction()) split()->sidebarWidth().decrement();
        else return;
        split()->applyWidth();
    }

    QVariant currentValue() const override { return std::floor(split()->sidebarWidth().width); }
    // Only the steps adjust: a value set directly changes nothing.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return SidebarWidth::maximum; }
    QVariant minimumValue() const override { return SidebarWidth::minimum; }
    QVariant minimumStepSize() const override { return SidebarWidth::step; }

private:
    SidebarSplitView* split() const { return static_cast<SidebarSplitView*>(widget()->parentWidget()); }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("moorwick::SidebarDividerHandle") && object && object->isWidgetType())
        return new DividerHandleAccessible(static_cast<SidebarDividerHandle*>(object));
    return nullptr;
}

}  // namespace

SidebarBackground::SidebarBackground(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

void SidebarBackground::setReduceTransparency(bool reduce) {
    reduce_ = reduce;
    update();
}

std::optional<QColor> SidebarBackground::tint() const {
    if (reduce_) return std::nullopt;
    if (appearanceOf(this) == Appearance::dark) return QColor::fromRgbF(0.03f, 0.075f, 0.09f, 0.6f);
    return QColor::fromRgbF(1, 1, 1, 0.25f);
}

QColor SidebarBackground::surface() const {
    // This desktop has no translucent sidebar surface to put behind the
    // window's content: the window's own background stands in for it.
    return reduce_ ? AppSurfaceColors::opaqueSidebar().resolve(this) : SystemColors::windowBackground().resolve(this);
}

void SidebarBackground::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), surface());
    if (auto over = tint()) p.fillRect(rect(), *over);
}

SidebarDividerHandle::SidebarDividerHandle(SidebarSplitView* split) : QWidget(split), split_(split) {
    // Registered here, before the first handle is asked for.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
    setObjectName("sidebarDivider");
    setCursor(Qt::SizeHorCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    setAccessibleName(QString::fromStdString(localized("侧边栏宽度")));
}

void SidebarDividerHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Measured in the split view, which does not move while the handle does.
    pressedAt_ = mapTo(split_, event->position());
    dragging_ = true;
    split_->sidebarWidth().dragChanged(0);
    split_->applyWidth();
}

// Right to left the sidebar sits on the right: a drag to the left widens it.
double SidebarDividerHandle::translation(QMouseEvent* event) const {
    const double dx = mapTo(split_, event->position()).x() - pressedAt_.x();
    return split_->isRightToLeft() ? -dx : dx;
}

void SidebarDividerHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return QWidget::mouseMoveEvent(event);
    split_->sidebarWidth().dragChanged(translation(event));
    split_->applyWidth();
}

void SidebarDividerHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_) return QWidget::mouseReleaseEvent(event);
    split_->sidebarWidth().dragChanged(translation(event));
    split_->sidebarWidth().dragEnded();
    dragging_ = false;
    split_->applyWidth();
}

void SidebarDividerHandle::keyPressEvent(QKeyEvent* event) {
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    switch (event->key()) {
    case Qt::Key_Right: rightToLeft ? split_->sidebarWidth().decrement() : split_->sidebarWidth().increment(); break;
    case Qt::Key_Left: rightToLeft ? split_->sidebarWidth().increment() : split_->sidebarWidth().decrement(); break;
    default: return QWidget::keyPressEvent(event);
    }
    split_->applyWidth();
}

SidebarSplitView::SidebarSplitView(QWidget* sidebar, QWidget* content, QWidget* parent)
    : QWidget(parent), sidebar_(sidebar), content_(content) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    background_ = new SidebarBackground(this);
    background_->setObjectName("sidebarBackground");
    auto* inside = new QHBoxLayout(background_);
    inside->setContentsMargins(0, 0, 0, 0);
    sidebar_->setParent(background_);
    inside->addWidget(sidebar_);
    row->addWidget(background_);

    divider_ = new QWidget(this);
    divider_->setFixedWidth(1);
    divider_->setAutoFillBackground(true);
    paintDivider();
    row->addWidget(divider_);

    content_->setParent(this);
    row->addWidget(content_, 1);

    handle_ = new SidebarDividerHandle(this);
    applyWidth();
}

// The line's colour is its own palette's window, which a switch of the
// program's palette leaves as it was.
void SidebarSplitView::paintDivider() {
    QPalette line = divider_->palette();
    line.setColor(QPalette::Window, SystemColors::primary().withAlpha(0.1).resolve(appearanceOf(QApplication::palette())));
    divider_->setPalette(line);
}

void SidebarSplitView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (AppAppearance::mayHaveSwitched(event) && divider_) paintDivider();
}

void SidebarSplitView::applyWidth() {
    background_->setFixedWidth(static_cast<int>(std::lround(width_.width)));
    // At once, so that the content follows the pointer in the same frame.
    layout()->activate();
    placeHandle();
}

void SidebarSplitView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeHandle();
}

void SidebarSplitView::placeHandle() {
    // The divider is the one point after the sidebar, on whichever side it lies.
    const int sidebarWidth = static_cast<int>(std::lround(width_.width));
    const int centre = isRightToLeft() ? width() - sidebarWidth - 1 : sidebarWidth;
    handle_->setGeometry(centre - handleWidth / 2, 0, handleWidth, height());
    handle_->raise();
}

}  // namespace moorwick
