/*
 * Plays a loop in which a pointer mounts a sample folder, restores it, opens the split button's
 * menu and switches between an APFS and an ExFAT drive. The steps from cycle() set flags in
 * state_, targets in animator_ and the pointer's aim; look() turns flags, pointer and reduced
 * motion into what is drawn. paintEvent() lays the parts out from top to bottom and records in
 * targets_ the rectangles the pointer aims at. The ids therefore have to match in the steps, in
 * look() and in the painting.
 */
#include "ui/whats-new/VolumeMountDropdownStage.hpp"

#include "ui/kit/EditorialText.hpp"
#include "ui/kit/InterfaceText.hpp"

#include <QFontMetricsF>
#include <QPainter>

namespace moorwick {

using namespace stage_paint;

// Reduced motion overrides the flags: APFS active, the folder not mounted and the menu open, so a
// still picture shows both the main button and its alternative. The two highlights need the
// pointer to aim at that button and be tapping at the same moment.
VolumeMountDropdownStage::Look VolumeMountDropdownStage::look(const State& s, bool rm, const std::string& target,
                                                              bool tapping) {
    Look l{};
    l.apfsActive = rm || s.isAPFS;
    l.exfatActive = !rm && !s.isAPFS;
    l.mountForm = rm || s.isAPFS;
    l.mountedLook = !rm && s.isMounted;
    l.menuShown = rm || s.isMenuOpen;
    l.primaryHighlight = target == "primary-btn" && tapping;
    l.restoreHighlight = target == "restore-btn" && tapping;
    return l;
}

VolumeMountDropdownStage::VolumeMountDropdownStage(QWidget* parent) : DemoStage(parent) {
    pointer_.setTarget("primary-btn", DemoAnimation::none());
}

std::vector<DemoStep> VolumeMountDropdownStage::cycle() {
    using A = DemoAnimation;
    // Builds a step body that flips the flag at once and sends the animated value to 1 or 0 under
    // the step's own animation. Choices that depend on the flag, such as labels, switch
    // immediately, while values read from animator_ move gradually.
    auto set = [this](auto member, bool value, const char* key) {
        return [this, member, value, key](const A& a) {
            state_.*member = value;
            animator_.set(key, value ? 1 : 0, a);
        };
    };
    auto point = [this](const char* target) { return [this, target](const A& a) { pointer_.setTarget(target, a); }; };
    // Ignores the step's animation and uses two of its own, so the menu fades over 0.22 while the
    // pointer, setting off at the same moment, travels for 0.42.
    auto closeMenuAndPoint = [this](const char* target) {
        return [this, target](const A&) {
            state_.isMenuOpen = false;
            animator_.set("menu", 0, A::easeInOut(0.22));
            pointer_.setTarget(target, A::easeInOut(0.42));
        };
    };
    // Order matters: restore-btn is recorded while the mounted pair is shown, primary-btn and
    // chevron-btn while the split button is, so a pointer move follows the change that brings its
    // target up. The drive changes after the menu is told to close, because the menu's text
    // depends on the drive too.
    return {
        DemoStep::change(
            [this](const A&) {
                state_ = State{};
                // Putting both values at 0 gives the later fades a start: a key set for the first
                // time takes its target directly, so the first mount would otherwise appear
                // without a fade.
                animator_.set("mounted", 0, A::none());
                animator_.set("menu", 0, A::none());
                pointer_.setTarget("primary-btn", A::none());
                pointer_.setTapping(false, A::none());
                update();
            },
            A::none(), 0.72),
        DemoStep::tap(),
        DemoStep::change(set(&State::isMounted, true, "mounted"), A::easeInOut(0.34), 1.25),
        DemoStep::change(point("restore-btn"), A::easeInOut(0.38), 0.38),
        DemoStep::tap(),
        DemoStep::change(set(&State::isMounted, false, "mounted"), A::easeInOut(0.34), 0.35),
        DemoStep::change(point("chevron-btn"), A::easeInOut(0.32), 0.28),
        DemoStep::tap(),
        DemoStep::change(set(&State::isMenuOpen, true, "menu"), A::easeOut(0.3), 1.45),
        DemoStep::change(closeMenuAndPoint("exfat-badge"), A::easeInOut(0.22), 0.36),
        DemoStep::tap(),
        DemoStep::change(set(&State::isAPFS, false, "apfs"), A::easeInOut(0.32), 0.45),
        DemoStep::change(point("chevron-btn"), A::easeInOut(0.42), 0.32),
        DemoStep::tap(),
        DemoStep::change(set(&State::isMenuOpen, true, "menu"), A::easeOut(0.3), 1.6),
        DemoStep::change(closeMenuAndPoint("apfs-badge"), A::easeInOut(0.22), 0.3),
        DemoStep::tap(),
        DemoStep::change(set(&State::isAPFS, true, "apfs"), A::easeInOut(0.3), 0.35),
    };
}

void VolumeMountDropdownStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool reduce = reduceMotion();
    const Look l = look(state_, reduce, pointer_.target(), pointer_.isTapping());
    // The rectangles follow label widths, stage size and state, so they are collected afresh in
    // each paint. Without this a restore-btn from an earlier frame would stay listed after the
    // split button has replaced it.
    targets_.clear();
    const QColor white(255, 255, 255);
    const QColor cardFill = color(BoundaryConsensusStyle::cardFill()), cardBorder = color(BoundaryConsensusStyle::cardBorder());
    const double left = 26, right = width() - 26;
    double y = 16;

    // The drive badges.
    const QFont activeFont = stageFont(11, QFont::DemiBold), idleFont = stageFont(11, QFont::Medium);
    double bx = left;
    // Reads y through the reference capture, so both badges share a line until y is advanced, and
    // moves bx on by the width plus 6. The width is 33.5 points plus the label, measured in the
    // heavier font when the badge is active.
    auto badge = [&](const char* name, const char* format, bool active, const char* id) {
        const QFont& f = active ? activeFont : idleFont;
        const QString label = QString::fromUtf8(name) + QStringLiteral(" · ") + QString::fromUtf8(format);
        const double w = 9 + 10.5 + 5 + textWidth(f, label) + 9, h = textHeight(f) + 8;
        const QRectF r(bx, y, w, h);
        stage_paint::capsule(p, r, active ? withAlpha(accent(), 0.12) : cardFill, active ? withAlpha(accent(), 0.45) : cardBorder);
        const QColor c = active ? accent() : secondaryText();
        symbol(p, "externaldrive.fill", QRectF(bx + 9, y + (h - 10.5) / 2, 10.5, 10.5), c);
        text(p, {bx + 9 + 10.5 + 5, y + 4}, label, f, c);
        targets_.add(id, r);
        bx += w + 6;
        return h;
    };
    const double badgeH = badge("SSD", "APFS", l.apfsActive, "apfs-badge");
    badge("USB", "ExFAT", l.exfatActive, "exfat-badge");
    y += badgeH + 8;

    // The folder card.
    const QFont nameFont = stageFont(13.5, QFont::DemiBold), pathFont = stageFont(11), pillFont = stageFont(10.5, QFont::DemiBold),
                buttonFont = stageFont(12, QFont::Medium), smallButton = stageFont(11.5, QFont::Medium);
    const double textColumnH = textHeight(nameFont) + 3 + textHeight(pathFont);
    // The content is at least as high as the 34-point tile, with 11 points above and below. A text
    // column of 33 gives a 56-point card, one of 40 gives 62.
    const double cardH = std::max(34.0, std::max(textColumnH, 26.0)) + 22;
    const QRectF card(left, y, right - left, cardH);
    roundedRect(p, card, 11, cardFill, cardBorder);
    const QColor slate = color(BoundaryConsensusStyle::mutedSlateBlue());
    const QRectF tile(card.left() + 14, card.center().y() - 17, 34, 34);
    roundedRect(p, tile, 8, withAlpha(slate, 0.12));
    symbol(p, "folder.fill", tile.adjusted(9.5, 9.5, -9.5, -9.5), slate);

    // The action area at the trailing end: the mounted pair, or the split button.
    double actionW = 0;
    const double actionsRight = card.right() - 14;
    if (l.mountedLook) {
        const QString eject = localizedText("卸载"), restore = localizedText("还原");
        const double h = textHeight(smallButton) + 10;
        const double ejectW = 9 + 10.5 + 4 + textWidth(smallButton, eject) + 9;
        const double restoreW = 9 + 11 + 4 + textWidth(smallButton, restore) + 9;
        actionW = ejectW + 6 + restoreW;
        const double ay = card.center().y() - h / 2;
        // Fades the pair in as the value runs to 1. The branch itself follows the flag, so a
        // restore brings the split button back at once.
        const double appear = animator_.value("mounted", 1);
        p.setOpacity(appear);
        const QRectF ejectRect(actionsRight - actionW, ay, ejectW, h), restoreRect(actionsRight - restoreW, ay, restoreW, h);
        stage_paint::capsule(p, ejectRect, QColor(142, 142, 147));
        symbol(p, "eject.fill", QRectF(ejectRect.left() + 9, ay + (h - 10.5) / 2, 10.5, 10.5), white);
        text(p, {ejectRect.left() + 23.5, ay + 5}, eject, smallButton, white);
        stage_paint::capsule(p, restoreRect, QColor(255, 149, 0));
        if (l.restoreHighlight) stage_paint::capsule(p, restoreRect, QColor(255, 255, 255, 56));
        symbol(p, "arrow.uturn.backward.circle.fill", QRectF(restoreRect.left() + 9, ay + (h - 11) / 2, 11, 11), white);
        text(p, {restoreRect.left() + 24, ay + 5}, restore, smallButton, white);
        targets_.add("restore-btn", restoreRect);
        p.setOpacity(1);
    } else {
        const QString label = localizedText(l.mountForm ? "挂载迁移" : "迁移");
        const double h = std::max(textHeight(buttonFont) + 12, 26.0);
        const double primaryW = 10 + 12 + 5 + textWidth(buttonFont, label) + 6;
        // The main part, a divider of 1 and a chevron of 22. This total also sets how much width
        // the name and path get further down.
        actionW = primaryW + 1 + 22;
        const QRectF split(actionsRight - actionW, card.center().y() - h / 2, actionW, h);
        roundedRect(p, split, 8, accent());
        const QRectF primaryRect(split.left(), split.top(), primaryW, h);
        if (l.primaryHighlight) roundedRect(p, primaryRect, 8, QColor(255, 255, 255, 56));
        symbol(p, l.mountForm ? "externaldrive.fill.badge.plus" : "arrow.forward.circle.fill",
               QRectF(primaryRect.left() + 10, split.center().y() - 6, 12, 12), white);
        text(p, {primaryRect.left() + 27, split.center().y() - textHeight(buttonFont) / 2}, label, buttonFont, white);
        targets_.add("primary-btn", primaryRect);
        p.fillRect(QRectF(primaryRect.right(), split.center().y() - 7, 1, 14), QColor(255, 255, 255, 102));
        const QRectF chevron(primaryRect.right() + 1, split.top(), 22, h);
        if (l.menuShown) roundedRect(p, chevron, 8, QColor(255, 255, 255, 51));
        symbol(p, "chevron.down", QRectF(chevron.center().x() - 4.5, chevron.center().y() - 4.5, 9, 9),
               QColor(255, 255, 255, 242));
        targets_.add("chevron-btn", chevron);
    }

    // The name with its status pill, and the path shortened in its middle.
    const double tx = tile.right() + 12;
    const double textRight = actionsRight - actionW - 8;
    const double ty = card.center().y() - textColumnH / 2;
    const QString mountedText = localizedText("已挂载"), localText = localizedText("本地");
    // One branch makes a new font, so the conditional yields a temporary, which the const
    // reference keeps alive until the function ends.
    const QFont& pf = l.mountedLook ? pillFont : stageFont(10.5, QFont::Medium);
    const QString pill = l.mountedLook ? mountedText : localText;
    const double pillW = 6 + 9 + 4 + textWidth(pf, pill) + 6, pillH = textHeight(pf) + 4;
    // The pill and its gap are taken off first, so a tight card shortens the name, down to 0,
    // while the pill keeps its width.
    const double nameW = std::min(textWidth(nameFont, QStringLiteral("Homebrew")), std::max(0.0, textRight - tx - 6 - pillW));
    text(p, {tx, ty}, QStringLiteral("Homebrew"), nameFont, primaryText(), nameW + 0.5);
    const QRectF pillRect(tx + nameW + 6, ty + (textHeight(nameFont) - pillH) / 2, pillW, pillH);
    const QColor purple(175, 82, 222);
    stage_paint::capsule(p, pillRect, l.mountedLook ? withAlpha(purple, 0.12) : primary(0.06));
    const QColor pillColor = l.mountedLook ? purple : secondaryText();
    symbol(p, l.mountedLook ? "externaldrive.fill.badge.checkmark" : "internaldrive",
           QRectF(pillRect.left() + 6, pillRect.center().y() - 4.5, 9, 9), pillColor);
    text(p, {pillRect.left() + 19, pillRect.top() + 2}, pill, pf, pillColor);
    text(p, {tx, ty + textHeight(nameFont) + 3}, QStringLiteral("~/Library/Caches/Homebrew · 12.4 GB"), pathFont,
         secondaryText(), std::max(20.0, textRight - tx), true);
    y += cardH + 8;

    // The menu under the split button, growing to fit its description.
    const double menuPresence = reduce ? 1 : animator_.value("menu", l.menuShown ? 1 : 0);
    // While the menu closes, the flag is already false but the value still runs down, so it is
    // painted until nearly 0. It sits 4 points higher at 0 and 2 at 0.5, sliding into place as it
    // opens.
    if (l.menuShown || menuPresence > 0.001) {
        const QFont titleFont = stageFont(12.5, QFont::DemiBold), descFont = stageFont(11);
        const QString title = localizedText(l.mountForm ? "符号链接迁移" : "挂载迁移");
        const QString desc = localizedText(l.mountForm ? "不新建 APFS 卷，以符号链接指向外置存储；适合需与外盘项目同卷硬链接等场景"
                                                       : "在外置存储上创建 APFS 卷并挂载到此目录，路径保持唯一");
        // A stage 372 points wide leaves 320 between the margins and an entry of 312; from 400
        // wide on it stays at 340. The text gets 50 less: padding on both sides, a 20-point symbol
        // box and a gap of 10.
        const double entryW = std::clamp(right - left - 8, 280.0, 340.0);
        const double textW = entryW - 20 - 20 - 10;
        QFontMetricsF dm(descFont);
        // Measured with the font, width and wrapping that drawText() uses below, so the lines
        // break alike and the entry is as high as the translated text needs.
        QRectF descBounds = dm.boundingRect(QRectF(0, 0, textW, 4 * dm.lineSpacing()), Qt::TextWordWrap, desc);
        const double entryH = 7 + textHeight(titleFont) + 3 + descBounds.height() + 7;
        const QRectF outer(right - entryW - 8, y - 4 * (1 - menuPresence), entryW + 8, entryH + 8);
        p.setOpacity(menuPresence);
        shadow(p, outer, 9, 0.12, 10, {0, 5});
        roundedRect(p, outer, 9, color(SystemColors::windowBackground()), withAlpha(accent(), 0.55));
        const QRectF entry = outer.adjusted(4, 4, -4, -4);
        roundedRect(p, entry, 6, withAlpha(accent(), 0.1));
        symbol(p, l.mountForm ? "link" : "externaldrive.fill.badge.plus",
               QRectF(entry.left() + 10 + 3.5, entry.top() + 7 + 3.5, 13, 13), accent());
        const double mx = entry.left() + 10 + 20 + 10;
        text(p, {mx, entry.top() + 7}, title, titleFont, primaryText(), textW);
        p.setFont(descFont);
        p.setPen(secondaryText());
        p.drawText(QRectF(mx, entry.top() + 7 + textHeight(titleFont) + 3, textW, descBounds.height()),
                   Qt::TextWordWrap, desc);
        p.setOpacity(1);
    }

    // Comes last so the pointer lies over the menu and works from the rectangles recorded in this
    // same paint.
    pointer_.paint(p, !reduce, targets_, size(), restingPoint, accent(), primaryText());
}

}  // namespace moorwick
