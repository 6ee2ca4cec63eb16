/*
 * Paints a card that asks about the processes holding a folder and takes it through four phases:
 * the list, the pointer on the button, ending, done. The steps of cycle() set state_.phase and an
 * animated value of the same name; look() turns the phase into texts, symbols and flags, while the
 * animated value blends the list into the final notice. Drawing registers the places of the list
 * and the button under the names that the pointer is aimed at. With reduced motion the card keeps
 * the opening question, not the end result.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/whats-new/ProcessOccupationGuardStage.hpp"

#include "ui/kit/EditorialText.hpp"
#include "ui/kit/InterfaceText.hpp"

#include <QPainter>

namespace moorwick {

using namespace stage_paint;

// Phases 0 and 1 look alike and differ in the pointer's target. Reduced motion clears both flags,
// so the card shows the question with both buttons whatever the phase. The titles are keys here
// and are localized when drawn.
ProcessOccupationGuardStage::Look ProcessOccupationGuardStage::look(const State& state, bool reduceMotion) {
    Look l{};
    l.ending = !reduceMotion && state.phase == 2;
    l.done = !reduceMotion && state.phase == 3;
    l.headerTitle = l.done ? textKey("当前没有进程占用这个目录。") : textKey("以下进程正在使用这个目录");
    l.headerSymbol = l.done ? "checkmark.circle.fill" : "hand.raised.circle.fill";
    l.primaryTitle = l.done ? textKey("继续迁移") : l.ending ? textKey("正在结束…") : textKey("结束所选并继续");
    l.cancelOpacity = l.done ? 0 : 1;
    return l;
}

ProcessOccupationGuardStage::ProcessOccupationGuardStage(QWidget* parent) : DemoStage(parent) {
    // Aimed by name, since no place is registered before the first draw.
    pointer_.setTarget("process-list", DemoAnimation::none());
}

std::vector<DemoStep> ProcessOccupationGuardStage::cycle() {
    // Builds the action of one step. The returned function holds its own copies of value and
    // target, so it can outlive this local. A null target leaves the pointer's aim alone, which
    // keeps it on the button through phases 2 and 3.
    auto phase = [this](int value, const char* target) {
        return [this, value, target](const DemoAnimation& a) {
            state_.phase = value;
            if (target) pointer_.setTarget(target, a);
            animator_.set("phase", value, a);
            update();
        };
    };
    return {
        DemoStep::change(
            [this, set = phase(0, "process-list")](const DemoAnimation& a) {
                set(a);
                pointer_.setTapping(false, a);
            },
            DemoAnimation::easeInOut(0.35), 1.0),
        DemoStep::change(phase(1, "terminate-btn"), DemoAnimation::easeInOut(0.45), 0.45),
        DemoStep::wait(0.18),
        DemoStep::tap(),
        DemoStep::change(phase(2, nullptr), DemoAnimation::easeOut(0.25), 0.95),
        DemoStep::change(phase(3, nullptr), DemoAnimation::easeInOut(0.35), 1.75),
    };
}

void ProcessOccupationGuardStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool reduce = reduceMotion();
    const Look l = look(state_, reduce);
    targets_.clear();

    const QFont titleFont = stageFont(13, QFont::DemiBold), pathFont = stageFont(11), buttonFont = stageFont(11.5, QFont::DemiBold),
                cancelFont = stageFont(11.5, QFont::Medium);
    const double headerH = std::max(15.0, textHeight(titleFont)) + 3 + textHeight(pathFont);
    const double buttonH = textHeight(buttonFont) + 10;
    // Leaves 16 points on either side of a narrow stage: a width of 400 gives 368, and from 472 on
    // the card stays at 440.
    const double cardW = std::min(440.0, width() - 32.0);
    // Adds up the heights that y walks through below; the two have to change together, or the
    // buttons miss the bottom padding.
    const double cardH = 16 + headerH + 10 + 82 + 10 + buttonH + 16;
    const QRectF card((width() - cardW) / 2, (height() - cardH) / 2, cardW, cardH);
    shadow(p, card, 12, 0.08, 10, {0, 4});
    roundedRect(p, card, 12, color(BoundaryConsensusStyle::cardFill()), color(BoundaryConsensusStyle::cardBorder()));

    const double left = card.left() + 16, inner = cardW - 32;
    double y = card.top() + 16;
    const QColor teal = color(BoundaryConsensusStyle::mutedTeal()), amber = color(BoundaryConsensusStyle::mutedAmber());
    const double lineH = std::max(15.0, textHeight(titleFont));
    symbol(p, l.headerSymbol, QRectF(left, y + (lineH - 15) / 2, 15, 15), l.done ? teal : amber);
    text(p, {left + 23, y + (lineH - textHeight(titleFont)) / 2}, localizedText(l.headerTitle), titleFont,
         primaryText(), inner - 23);
    y += lineH + 3;
    text(p, {left, y}, QString::fromUtf8(folderPath), pathFont, secondaryText(), inner, true);
    y += textHeight(pathFont) + 10;

    // The process area keeps 82 points in both forms, so the card keeps its height.
    const QRectF area(left, y, inner, 82);
    // Covers the way from phase 2 to 3: an animated 2.4 gives 0.4, and anything up to 2 gives 0.
    const double doneness = reduce ? 0 : std::clamp(animator_.value("phase", 0) - 2, 0.0, 1.0);
    // In phase 3 the list stays until the notice has fully replaced it. When the cycle restarts,
    // done is false and the list is back at full opacity at once.
    if (!l.done || doneness < 1) {
        p.setOpacity(l.done ? 1 - doneness : 1);
        roundedRect(p, area, 8, primary(0.03));
        targets_.add("process-list", area);
        const QFont nameFont = stageFont(12, QFont::Medium), fileFont = stageFont(10.5);
        const double rowH = std::max(13.0, textHeight(nameFont) + 1 + textHeight(fileFont)) + 10;
        // Two rows and the 1-point line between them, centred in the 82.
        double ry = area.top() + (82 - (rowH * 2 + 1)) / 2;
        // Draws at ry and then moves it on, so the calls have to follow the order on screen.
        auto row = [&](const char* name, const char* file) {
            const double contentH = rowH - 10;
            symbol(p, "checkmark.square.fill", QRectF(area.left() + 10, ry + 5 + (contentH - 13) / 2, 13, 13), accent());
            const double tx = area.left() + 10 + 13 + 8;
            text(p, {tx, ry + 5}, QString::fromUtf8(name), nameFont, primaryText(), area.right() - 10 - tx);
            text(p, {tx, ry + 5 + textHeight(nameFont) + 1}, QString::fromUtf8(file), fileFont, secondaryText(),
                 area.right() - 10 - tx);
            ry += rowH;
        };
        row("Code Helper (4812)", "workspace.db-wal");
        p.fillRect(QRectF(area.left() + 10, ry, area.width() - 20, 1), withAlpha(primary(0.12), 0.55));
        ry += 1;
        row("node (5104)", "cache/index.pack");
        p.setOpacity(1);
    }
    if (l.done) {
        p.setOpacity(doneness);
        roundedRect(p, area, 8, withAlpha(teal, 0.08));
        const QFont doneFont = stageFont(12, QFont::Medium);
        symbol(p, "checkmark.shield.fill", QRectF(area.left() + 12, area.center().y() - 7, 14, 14), teal);
        text(p, {area.left() + 34, area.center().y() - textHeight(doneFont) / 2}, localizedText("继续迁移"), doneFont,
             primaryText(), area.width() - 46);
        p.setOpacity(1);
    }
    y += 82 + 10;

    // The buttons, pushed to the trailing edge; the cancel button keeps its place when transparent.
    const QString primaryTitle = localizedText(l.primaryTitle);
    // 11 for the sign and 5 of gap; bx moves on by the same 16 below, so the title keeps its
    // padding.
    const double indicator = (l.ending || l.done) ? 11 + 5 : 0;
    const double primaryW = 11 + indicator + textWidth(buttonFont, primaryTitle) + 11;
    // The right edge is fixed and the button grows leftwards with its title; the cancel button is
    // placed from it and shifts along.
    const QRectF primaryRect(card.left() + 16 + inner - primaryW, y, primaryW, buttonH);
    const QString cancelTitle = localizedText("取消");
    const double cancelW = 10 + textWidth(cancelFont, cancelTitle) + 10;
    const QRectF cancelRect(primaryRect.left() - 8 - cancelW, y, cancelW, buttonH);
    p.setOpacity(l.cancelOpacity);
    roundedRect(p, cancelRect, 6, primary(0.06));
    text(p, {cancelRect.left() + 10, y + 5}, cancelTitle, cancelFont, secondaryText());
    p.setOpacity(1);
    roundedRect(p, primaryRect, 6, l.done ? teal : accent());
    targets_.add("terminate-btn", primaryRect);
    double bx = primaryRect.left() + 11;
    if (l.ending) {
        p.save();
        p.setPen(QPen(QColor(255, 255, 255, 200), 1.6, Qt::SolidLine, Qt::RoundCap));
        // Qt counts in sixteenths of a degree, with negative spans running clockwise: 270 degrees
        // from the top, which leaves the upper left quarter open.
        p.drawArc(QRectF(bx, y + (buttonH - 11) / 2, 11, 11), 90 * 16, -270 * 16);
        p.restore();
        bx += 16;
    } else if (l.done) {
        symbol(p, "checkmark.circle.fill", QRectF(bx, y + (buttonH - 11) / 2, 11, 11), QColor(255, 255, 255));
        bx += 16;
    }
    text(p, {bx, y + 5}, primaryTitle, buttonFont, QColor(255, 255, 255));

    // Painted last, so that the pointer lies over the card and its buttons.
    pointer_.paint(
        p, !reduce, targets_, size(), [](const QSizeF& s) { return QPointF(s.width() * 0.54, s.height() * 0.5); },
        accent(), primaryText());
}

}  // namespace moorwick
