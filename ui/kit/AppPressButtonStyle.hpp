#pragma once
// Pressed feedback for custom-drawn buttons: an enabled button dims to 0.8
// and shrinks to 0.97 while pressed, animating with the interaction motion;
// with reduced motion it only dims, without animation; a disabled button
// shows nothing.
#include <QGraphicsEffect>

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

    // Gives the button its pressed feedback (the effect belongs to it).
    static AppPressButtonStyle* apply(QAbstractButton* button);

    double currentOpacity() const { return opacity_; }
    double currentScale() const { return scale_; }

protected:
    void draw(QPainter* painter) override;

private:
    explicit AppPressButtonStyle(QAbstractButton* button);
    void update(bool pressed);
    QAbstractButton* button_;
    double opacity_ = 1.0;
    double scale_ = 1.0;
};

}  // namespace moorwick
