/*
 * Paints a task panel and a sliding banner from state_ and three animated values, progress, banner
 * and focus, which the steps of cycle() start. state_ decides what switches at once, such as
 * colours and the check mark; the animated values give widths, offsets and opacities. Drawing
 * registers the banner's place by name and the pointer is aimed at that name, so the banner has to
 * be shown before the pointer's step. With reduced motion the finished panel and the banner stand
 * still, without the highlight.
 */
#include "ui/whats-new/MigrationNotificationStage.hpp"

#include "ui/branding/AppIconManager.hpp"
#include "ui/kit/EditorialText.hpp"
#include "ui/kit/InterfaceText.hpp"

#include <QPainter>

namespace moorwick {

using namespace stage_paint;

// Gives the settled values of a state, which paintEvent() approaches gradually: the banner's 0.88,
// for example, is 1 - 0.12 * focus at focus 1. Reduced motion shows the finished task with its
// banner but not the focus, so the status row stays hidden.
MigrationNotificationStage::Look MigrationNotificationStage::look(const State& s, bool reduceMotion) {
    Look l;
    l.finished = s.isCompleted || reduceMotion;
    l.bannerPresent = s.showBanner || reduceMotion;
    l.focused = s.isDetailFocused && !reduceMotion;
    l.barFraction = reduceMotion ? 1.0 : s.progress;
    l.statusOpacity = l.focused ? 1 : 0;
    l.bannerOpacity = l.focused ? 0.88 : 1;
    return l;
}

QPointF MigrationNotificationStage::restingPoint(const QSizeF& size) {
    // At 560 by 214 points this is (302.4, 98.44); the 120 takes over below a width of about 222.
    return {std::max(120.0, size.width() * 0.54), size.height() * 0.46};
}

MigrationNotificationStage::MigrationNotificationStage(AppIconManager* icons, QWidget* parent)
    : DemoStage(parent), icons_(icons ? icons : &AppIconManager::shared()) {
    // The manager is not owned and has to outlive the stage. The icon is fetched anew at each
    // draw, so a repaint is enough to show a changed one.
    connect(icons_, &AppIconManager::changed, this, [this] { update(); });
}

std::vector<DemoStep> MigrationNotificationStage::cycle() {
    return {
        DemoStep::change(
            [this](const DemoAnimation& a) {
                state_ = State{};
                pointer_.setTarget(DemoPointerTargets::idle, DemoAnimation::none());
                pointer_.setTapping(false, DemoAnimation::none());
                // First the jump to 0.35, then the run to 1: without the jump the bar would start
                // from the 1 that the last cycle left and show no filling.
                animator_.set("progress", 0.35, DemoAnimation::none());
                animator_.set("banner", 0, DemoAnimation::none());
                animator_.set("focus", 0, DemoAnimation::none());
                state_.progress = 1.0;
                animator_.set("progress", 1.0, a);
                update();
            },
            DemoAnimation::easeInOut(0.75), 0.78),
        DemoStep::change(
            [this](const DemoAnimation&) {
                state_.isCompleted = true;
                update();
            },
            DemoAnimation::easeInOut(0.25), 0.25),
        DemoStep::change(
            [this](const DemoAnimation& a) {
                state_.showBanner = true;
                animator_.set("banner", 1, a);
            },
            DemoAnimation::spring(0.42, 0.82), 0.6),
        DemoStep::change([this](const DemoAnimation& a) { pointer_.setTarget("notification-banner", a); },
                         DemoAnimation::easeInOut(0.4), 0.42),
        DemoStep::wait(0.2),
        DemoStep::tap(),
        DemoStep::change(
            [this](const DemoAnimation& a) {
                state_.isDetailFocused = true;
                animator_.set("focus", 1, a);
            },
            DemoAnimation::easeInOut(0.28), 1.75),
        DemoStep::change(
            [this](const DemoAnimation& a) {
                // The flag falls at once while the animated value still runs down, and
                // paintEvent() goes on drawing the banner until that value is near 0. The task
                // stays completed until the cycle starts again.
                state_.showBanner = false;
                state_.isDetailFocused = false;
                animator_.set("banner", 0, a);
                animator_.set("focus", 0, a);
                pointer_.setTarget(DemoPointerTargets::idle, a);
            },
            DemoAnimation::easeOut(0.25), 0.32),
    };
}

void MigrationNotificationStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool reduce = reduceMotion();
    const Look l = look(state_, reduce);
    // The places belong to one drawing; if they were kept, a banner that has left would still be a
    // target.
    targets_.clear();
    const QColor teal = color(BoundaryConsensusStyle::mutedTeal());
    const double focus = reduce ? 0 : animator_.value("focus", 0);

    // The panel, in the bottom-leading corner.
    const QFont titleFont = stageFont(11.5, QFont::DemiBold), taskFont = stageFont(13, QFont::DemiBold),
                statusFont = stageFont(10.5, QFont::DemiBold), linkFont = stageFont(10.5, QFont::Medium);
    const double line1 = std::max(12.0, textHeight(titleFont)), line2 = textHeight(taskFont), line4 = textHeight(linkFont);
    // Adds up the steps that y takes below, padding included. The panel hangs from the bottom
    // edge, so a row added in one place alone would spill out of it.
    const double panelH = 12 + line1 + 7 + line2 + 7 + 6 + 7 + line4 + 12;
    const QRectF panel(24, height() - 16 - panelH, 266, panelH);
    const QColor fill = l.focused ? withAlpha(accent(), 0.06) : color(BoundaryConsensusStyle::cardFill());
    roundedRect(p, panel, 11, fill, l.focused ? accent() : color(BoundaryConsensusStyle::cardBorder()),
                l.focused ? 1.5 : 1);
    double y = panel.top() + 12;
    const double x = panel.left() + 12, w = panel.width() - 24;
    const QColor headColor = l.focused ? accent() : secondaryText();
    symbol(p, "checklist", QRectF(x, y + (line1 - 11.5) / 2, 11.5, 11.5), headColor);
    text(p, {x + 17.5, y + (line1 - textHeight(titleFont)) / 2}, localizedText("任务中心"), titleFont, headColor);
    if (l.finished) symbol(p, "checkmark.circle.fill", QRectF(x + w - 12, y + (line1 - 12) / 2, 12, 12), teal);
    y += line1 + 7;
    text(p, {x, y}, QStringLiteral("Xcode · 14.2 GB"), taskFont, primaryText(), w);
    y += line2 + 7;
    const QRectF track(x, y, w, 6);
    stage_paint::capsule(p, track, primary(0.08));
    const double fraction = reduce ? 1.0 : animator_.value("progress", state_.progress);
    stage_paint::capsule(p, QRectF(x, y, w * fraction, 6), l.finished ? teal : accent());
    y += 6 + 7;
    // The status row keeps its height while transparent, so the panel does not grow.
    p.setOpacity(reduce ? 0 : focus);
    text(p, {x, y + (line4 - textHeight(statusFont)) / 2}, localizedText("已完成"), statusFont, teal);
    const QString link = localizedText("查看任务详情");
    const double linkW = textWidth(linkFont, link);
    // The link ends 12 points before the inner edge: 9 for the arrow and 3 of gap.
    text(p, {x + w - 12 - linkW, y}, link, linkFont, accent());
    symbol(p, "chevron.forward", QRectF(x + w - 9, y + (line4 - 9) / 2, 9, 9), accent());
    p.setOpacity(1);

    // The banner at the top trailing corner, sliding in from the trailing edge.
    const double presence = reduce ? 1 : animator_.value("banner", state_.showBanner ? 1 : 0);
    if (l.bannerPresent || presence > 0.001) {
        const QFont bannerTitle = stageFont(12.5, QFont::DemiBold), timeFont = stageFont(10), lineFont = stageFont(11.5);
        const double textH = textHeight(bannerTitle) + 2 + textHeight(lineFont);
        const double bannerH = std::max(34.0, textH) + 20;
        const double restX = width() - 18 - 288;
        // At presence 0 the shift is 306 points and the banner starts right at the widget's edge:
        // with a width of 560 it travels from 560 to 254, passing 407 halfway.
        const QRectF banner(restX + (1 - presence) * (288 + 18), 14, 288, bannerH);
        p.setOpacity(presence * (reduce ? 1 : (1 - 0.12 * focus)));
        shadow(p, banner, 13, 0.14, 12, {0, 5});
        roundedRect(p, banner, 13, color(SystemColors::windowBackground()), color(BoundaryConsensusStyle::cardBorder()));
        const QRectF icon(banner.left() + 12, banner.center().y() - 17, 34, 34);
        const QImage& image = icons_->currentIconImage();
        if (!image.isNull()) p.drawImage(icon, image);
        const double tx = icon.right() + 10, tw = banner.right() - 12 - tx;
        const double ty = banner.center().y() - textH / 2;
        const QString time = QStringLiteral("10:15");
        const double timeW = textWidth(timeFont, time);
        // The title gives way to the time: of the 220 points beside the icon it gets what the time
        // and a gap of 4 leave.
        text(p, {tx, ty}, localizedText("迁移任务已完成"), bannerTitle, primaryText(), tw - timeW - 4);
        text(p, {banner.right() - 12 - timeW, ty + 2}, time, timeFont, tertiaryText());
        text(p, {tx, ty + textHeight(bannerTitle) + 2}, QStringLiteral("Xcode · 14.2 GB"), lineFont, secondaryText(), tw);
        p.setOpacity(1);
        // Added at its present place in the slide, and no longer once the state has dropped the
        // banner, even while it is still drawn leaving.
        if (l.bannerPresent) targets_.add("notification-banner", banner);
    }

    pointer_.paint(p, !reduce, targets_, size(), restingPoint, accent(), primaryText());
}

}  // namespace moorwick
