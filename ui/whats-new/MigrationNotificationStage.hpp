#pragma once
// The demonstration of the system notifications of finished migrations: a
// small task-center panel fills its progress bar and marks the task done, a
// notification banner with the program's icon slides in, the pointer taps
// it, the panel lights up with its link to the task's details, and the
// banner leaves.
#include "ui/whats-new/DemoStage.hpp"

namespace moorwick {

class AppIconManager;

class MigrationNotificationStage : public DemoStage {
public:
    struct State {
        double progress = 0.35;
        bool isCompleted = false;
        bool showBanner = false;
        bool isDetailFocused = false;
    };
    struct Look {
        bool finished = false, bannerPresent = false, focused = false;
        double barFraction = 0;
        double statusOpacity = 0;
        double bannerOpacity = 1;
    };
    static Look look(const State& state, bool reduceMotion);
    // The resting point: the larger of 120 points and 54 % across, 46 % down.
    static QPointF restingPoint(const QSizeF& size);

    explicit MigrationNotificationStage(AppIconManager* icons = nullptr, QWidget* parent = nullptr);
    const State& state() const { return state_; }
    QSize sizeHint() const override { return {560, 214}; }

protected:
    std::vector<DemoStep> cycle() override;
    void paintEvent(QPaintEvent* event) override;

private:
    AppIconManager* icons_;
    State state_;
};

}  // namespace moorwick
