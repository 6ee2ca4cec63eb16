#pragma once
// Pressed feedback for custom-drawn buttons: an enabled button dims to 0.8
// and shrinks to 0.97 while pressed, animating with the interaction motion;
// with reduced motion it only dims, without animation; a disabled button
// shows nothing. A button may also cast a soft shadow, drawn beyond its own
// bounds and dimmed and shrunk with it.
#include <QColor>
#include <QGraphicsEffect>
#include <QPointF>

#include <optional>

class QAbstractButton;

namespace moorwick {

class AppPressButtonStyle : public QGraphicsEffect {
public:
    struct Look {
        double opacity;
        double scale;
        bool animated;
        bool operator==(const Look&) const = default;
    };
    static Look look(bool pressed, bool enabled, bool reduceMotion);

    // A shadow of what the button draws: `color` blurred by `radius`, moved by `offset`.
    struct Shadow {
        QColor color;
        double radius = 0;
        QPointF offset;
    };

    // Gives the button its pressed feedback (the effect belongs to it).
    static AppPressButtonStyle* apply(QAbstractButton* button, std::optional<Shadow> shadow = std::nullopt);

    double currentOpacity() const { return opacity_; }
    double currentScale() const { return scale_; }

    QRectF boundingRectFor(const QRectF& rect) const override;

protected:
    void draw(QPainter* painter) override;

private:
    AppPressButtonStyle(QAbstractButton* button, std::optional<Shadow> shadow);
    void update(bool pressed);
    QAbstractButton* button_;
    std::optional<Shadow> shadow_;
    double opacity_ = 1.0;
    double scale_ = 1.0;
};

}  // namespace moorwick
