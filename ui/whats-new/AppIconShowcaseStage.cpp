/*
 * Paints the currently selected app icon twice, large on top and small in a row of dock tiles, and
 * scales both by one shared pulse value. A change signal from the icon manager repaints the stage
 * and, for a new choice, starts a pulse that a scheduled callback later reverses. A shared token
 * tells that callback whether its pulse is still the current one.
 */
#include "ui/whats-new/AppIconShowcaseStage.hpp"

#include "ui/kit/EditorialText.hpp"

#include <QPainter>

namespace moorwick {

using namespace stage_paint;

// shownChoice_ is read through icons_, so icons_ must stay declared before it in the class.
AppIconShowcaseStage::AppIconShowcaseStage(AppIconManager* icons, QWidget* parent)
    : DemoStage(parent), icons_(icons ? icons : &AppIconManager::shared()), shownChoice_(icons_->selectedChoice()),
      scheduler_(DemoScript::defaultScheduler()) {
    connect(icons_, &AppIconManager::changed, this, [this] { choiceChanged(); });
}

AppIconShowcaseStage::~AppIconShowcaseStage() {
    if (pulseToken_) *pulseToken_ = false;
}

void AppIconShowcaseStage::choiceChanged() {
    update();
    // Only a new choice pulses; a new image of the same choice just shows.
    if (icons_->selectedChoice() == shownChoice_) return;
    // Recorded before the reduced-motion check, so a choice shown without a pulse still counts as
    // seen.
    shownChoice_ = icons_->selectedChoice();
    if (reduceMotion()) return;
    // A second choice within 160 ms cancels the first pulse's return, and the wait starts again.
    if (pulseToken_) *pulseToken_ = false;
    pulseToken_ = std::make_shared<bool>(true);
    animator_.set("pulse", 1.09, DemoAnimation::spring(0.24, 0.62));
    std::weak_ptr<bool> token = pulseToken_;
    scheduler_(160, [this, token] {
        const auto alive = token.lock();
        if (!alive || !*alive) return;
        animator_.set("pulse", 1.0, DemoAnimation::spring(0.28, 0.72));
        // isPulsing() turns false as the shrink begins, while the scale is still above 1.
        pulseToken_.reset();
    });
}

void AppIconShowcaseStage::paintDockTile(QPainter& p, const std::string& symbolName, const QRectF& tile) {
    roundedRect(p, tile, 7, primary(0.06));
    symbol(p, symbolName, QRectF(tile.center().x() - 6, tile.center().y() - 6, 12, 12), withAlpha(secondaryText(), 0.65));
}

void AppIconShowcaseStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage& image = icons_->currentIconImage();
    const double scale = pulseScale();
    const double dockH = 7 + 28 + 3 + 3.5 + 5;
    const double total = 68 + 12 + dockH;
    double y = (height() - total) / 2;
    const double cx = width() / 2.0;

    auto drawIcon = [&](const QRectF& box, double opacity, double blur, double dy) {
        // Scales about the box's centre: at 1.09 the 68-point icon is 74.12 points wide and grows
        // 3.06 on either side.
        QRectF scaled(box.center().x() - box.width() * scale / 2, box.center().y() - box.height() * scale / 2,
                      box.width() * scale, box.height() * scale);
        shadow(p, scaled.adjusted(4, 4, -4, -4), scaled.width() * 0.2, opacity, blur, {0, dy});
        if (!image.isNull()) p.drawImage(scaled, image);
    };
    drawIcon(QRectF(cx - 34, y, 68, 68), 0.14, 10, 5);
    y += 68 + 12;

    // Two margins of 14, four 28-point tiles, the 30-point icon and four gaps of 10 give 210.
    const double dockW = 14 + 28 * 4 + 30 + 10 * 4 + 14;
    const QRectF dock(cx - dockW / 2, y, dockW, dockH);
    roundedRect(p, dock, 12, primary(0.055), color(BoundaryConsensusStyle::cardBorder()));
    double x = dock.left() + 14;
    const double tileTop = dock.top() + 7;
    for (const char* name : {"folder", "safari"}) {
        paintDockTile(p, name, QRectF(x, tileTop, 28, 28));
        x += 28 + 10;
    }
    // Two points larger than a tile and raised by one, so its centre lines up with theirs.
    drawIcon(QRectF(x, tileTop - 1, 30, 30), 0.16, 3, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(primary(0.55));
    p.drawEllipse(QPointF(x + 15, tileTop + 29 + 3 + 1.75), 1.75, 1.75);
    x += 30 + 10;
    for (const char* name : {"terminal", "gearshape"}) {
        paintDockTile(p, name, QRectF(x, tileTop, 28, 28));
        x += 28 + 10;
    }
}

}  // namespace moorwick
