#pragma once
// The demonstration of the icon switcher: the chosen icon large and in a
// small mock Dock; both pulse briefly whenever another icon is chosen. It
// has no timeline of its own.
#include "ui/branding/AppIconManager.hpp"
#include "ui/whats-new/DemoStage.hpp"

namespace moorwick {

class AppIconShowcaseStage : public DemoStage {
public:
    explicit AppIconShowcaseStage(AppIconManager* icons = nullptr, QWidget* parent = nullptr);
    ~AppIconShowcaseStage() override;
    // The scale both icons are drawn at now, and the one the pulse heads for.
    double pulseScale() const { return animator_.value("pulse", 1); }
    double pulseTarget() const { return animator_.target("pulse", 1); }
    bool isPulsing() const { return pulseToken_ != nullptr; }
    QSize sizeHint() const override { return {560, 160}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void choiceChanged();
    void paintDockTile(QPainter& p, const std::string& symbolName, const QRectF& tile);

    AppIconManager* icons_;
    AppIconChoice shownChoice_;
    DemoScript::Scheduler scheduler_;
    std::shared_ptr<bool> pulseToken_;
};

}  // namespace moorwick
