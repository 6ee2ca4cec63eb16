#pragma once
// The program's icon at the head of the welcome page: it rises into place
// with a glow, breathes and floats while it is shown, and a band of light
// crosses it once. With reduced motion it stands still from the first frame.
#include "ui/branding/AppIconManager.hpp"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace moorwick {

class HeroIcon : public QWidget {
public:
    // What the icon looks like at a moment of its animation.
    struct Frame {
        double scale = 1, opacity = 1, blur = 0, offsetY = 0;
        double glowScale = 0.88;
        double shineOffset = -70, shineOpacity = 0;
    };
    // `seconds` since start(); with reduced motion the entered, still picture.
    static Frame frameAt(double seconds, bool reduceMotion, double size);
    // 1.4 × 1.25 of the icon's edge: 128.8 × 115 for the default 92.
    static QSizeF groupSize(double size) { return {1.4 * size, 1.25 * size}; }
    static double glowDiameter(double size) { return 1.85 * size; }

    explicit HeroIcon(double size = 92, AppIconManager* icons = nullptr, QWidget* parent = nullptr);
    double iconSize() const { return size_; }
    // Starts the animations (once; a new icon sweeps again).
    void start();
    // The entrance and the sweep done at once, the breathing at rest (sample screens).
    void finishEntrance();
    Frame currentFrame() const;
    QSize sizeHint() const override { return groupSize(size_).toSize(); }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
    AppIconManager* icons_;
    bool reduce_ = false;
    bool started_ = false;
    double skip_ = 0;
    QElapsedTimer clock_;
    QTimer timer_;
};

}  // namespace moorwick
