#pragma once
// The demonstration of the two ways a data folder moves: with the APFS drive
// chosen, the row's split button offers "挂载迁移" and its menu the link
// instead; with the ExFAT drive, "迁移" and the volume in the menu. The
// pointer mounts the sample folder, restores it, opens the menu, switches
// drives and opens it again, over and over. Sample data only.
#include "ui/whats-new/DemoStage.hpp"

namespace moorwick {

class VolumeMountDropdownStage : public DemoStage {
public:
    struct State {
        bool isAPFS = true;
        bool isMounted = false;
        bool isMenuOpen = false;
    };
    struct Look {
        bool apfsActive, exfatActive, mountForm, mountedLook, menuShown, primaryHighlight, restoreHighlight;
    };
    static Look look(const State& state, bool reduceMotion, const std::string& pointerTarget, bool tapping);
    // 78 % across, 74 points down.
    static QPointF restingPoint(const QSizeF& size) { return {size.width() * 0.78, 74}; }

    explicit VolumeMountDropdownStage(QWidget* parent = nullptr);
    const State& state() const { return state_; }
    QSize sizeHint() const override { return {560, 260}; }

protected:
    std::vector<DemoStep> cycle() override;
    void paintEvent(QPaintEvent* event) override;

private:
    State state_;
};

}  // namespace moorwick
