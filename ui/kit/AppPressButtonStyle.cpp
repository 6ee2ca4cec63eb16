#include "ui/kit/AppPressButtonStyle.hpp"

#include "ui/kit/AppSettingsStyle.hpp"

#include <QAbstractButton>
#include <QPainter>
#include <QVariantAnimation>

namespace moorwick {

AppPressButtonStyle::Look AppPressButtonStyle::look(bool pressed, bool enabled, bool reduceMotion) {
    const bool active = pressed && enabled;
    return {active ? 0.8 : 1.0, active && !reduceMotion ? 0.97 : 1.0, !reduceMotion};
}

AppPressButtonStyle* AppPressButtonStyle::apply(QAbstractButton* button) {
    auto* effect = new AppPressButtonStyle(button);
    button->setGraphicsEffect(effect);
    return effect;
}

AppPressButtonStyle::AppPressButtonStyle(QAbstractButton* button) : QGraphicsEffect(button), button_(button) {
    QObject::connect(button, &QAbstractButton::pressed, this, [this] { update(true); });
    QObject::connect(button, &QAbstractButton::released, this, [this] { update(false); });
}

void AppPressButtonStyle::update(bool pressed) {
    const Look target = look(pressed, button_->isEnabled(), AppMotion::reduceMotion());
    if (!target.animated) {
        opacity_ = target.opacity;
        scale_ = target.scale;
        QGraphicsEffect::update();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(AppMotion::interactionMilliseconds);
    animation->setEasingCurve(AppMotion::interactionCurve());
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    const double fromOpacity = opacity_, fromScale = scale_;
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& v) {
        const double t = v.toDouble();
        opacity_ = fromOpacity + (target.opacity - fromOpacity) * t;
        scale_ = fromScale + (target.scale - fromScale) * t;
        QGraphicsEffect::update();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AppPressButtonStyle::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset);
    painter->save();
    painter->setOpacity(opacity_);
    const QRectF box(offset, source.size() / source.devicePixelRatio());
    painter->translate(box.center());
    painter->scale(scale_, scale_);
    painter->translate(-box.center());
    painter->drawPixmap(offset, source);
    painter->restore();
}

}  // namespace moorwick
