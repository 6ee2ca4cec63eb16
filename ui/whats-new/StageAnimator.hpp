#pragma once
// The animated values a painted stage draws from: each named value moves
// from where it is to its new target over the animation it was set under
// (at once without one), and the stage is repainted while any value moves.
#include "ui/whats-new/DemoScript.hpp"

#include <QElapsedTimer>
#include <QTimer>

#include <map>
#include <string>

class QWidget;

namespace moorwick {

class StageAnimator {
public:
    explicit StageAnimator(QWidget* owner);
    // Moves the value to `target` under `animation`.
    void set(const std::string& key, double target, const DemoAnimation& animation);
    // The value now; `initial` when it was never set.
    double value(const std::string& key, double initial = 0) const;
    double target(const std::string& key, double initial = 0) const;
    bool isAnimating() const;

private:
    struct Track {
        double from = 0, to = 0;
        qint64 start = 0;
        int duration = 0;
        QEasingCurve curve;
    };
    void tick();

    QWidget* owner_;
    QElapsedTimer clock_;
    QTimer timer_;
    std::map<std::string, Track> tracks_;
};

}  // namespace moorwick
