/*
 * Drives a painted log of fixed sample lines from one timeline. The steps of cycle() write state_
 * and start named animator values; paintEvent() reads both. state_ holds what switches at once,
 * such as the swap to tokens, the animator the amounts in between, such as a line's fade. look()
 * folds reduced motion into the state, so the still picture shows the finished result whatever the
 * script has done. The animator names tie steps to drawing and have to match in both.
 */
#include "ui/whats-new/DiagnosticRedactionStage.hpp"

#include "ui/kit/EditorialText.hpp"

#include <QPainter>

namespace moorwick {

using namespace stage_paint;

// Built on the first call and kept until the program ends, so the reference stays valid. An id has
// to equal the line's index: cycle() animates by index, paintEvent() looks up by id.
const std::vector<DiagnosticRedactionStage::LogLine>& DiagnosticRedactionStage::lines() {
    using S = Sensitive;
    // The orders run from 0 to 9 over twelve sensitive fragments: 8 and 9 stand twice, so both
    // parts of those lines light up together. A further line or order also needs the fixed 7 and
    // 10 in the code below raised.
    static const std::vector<LogLine> all{
        {0, "10:15:02", "INFO",
         {std::string("mounted /Volumes/"), S{"WorkDrive", "<redacted-volume>", 0}, std::string(" (Moorwick-"),
          S{"ClientDocs", "<item_7b3e>", 1}, std::string("-3f9a2c)")}},
        {1, "10:15:03", "INFO",
         {std::string("target /Users/"), S{"kite", "<redacted-user>", 2},
          std::string("/Library/Containers/com.tencent.xinWeChat")}},
        {2, "10:15:04", "WARN",
         {std::string("blocked ~/Documents/"), S{"2026-review", "<item_9c12>", 3}, std::string(".xlsx item_name="),
          S{"ClientContracts", "<item_6e08>", 4}}},
        {3, "10:15:05", "DIAG", {std::string("account dir xwechat_files/"), S{"wxid_8f2k3m9x1q", "<account_4f7a>", 5}}},
        {4, "10:15:06", "DIAG",
         {std::string("share smb://"), S{"192.168.31.20/share", "<redacted-share>", 6}, std::string(" from "),
          S{"kites-mac-mini.local", "<redacted-host>", 7}}},
        {5, "10:15:07", "ERROR",
         {std::string("open file:///Users/"), S{"kite", "<redacted-user>", 8}, std::string("/"),
          S{"tax", "<item_c41d>", 8}, std::string(".pdf")}},
        {6, "10:15:08", "INFO",
         {std::string("output {\"src\":\"\\/Users\\/"), S{"kite", "<redacted-user>", 9}, std::string("\\/"),
          S{"Photos", "<item_2a9f>", 9}, std::string("\"}")}},
    };
    return all;
}

std::string DiagnosticRedactionStage::levelText(const std::string& level) {
    // INFO gets one blank, ERROR none, and both end up seven characters long, so in the monospaced
    // log font the fragments start in one column. A longer level is not cut and would push its
    // line to the right.
    std::string padded = level;
    while (padded.size() < 5) padded += ' ';
    return " " + padded + " ";
}

DiagnosticRedactionStage::Look DiagnosticRedactionStage::look(const State& s, bool reduceMotion) {
    // Reduced motion ignores the state: 7 lines, 10 marks, tokens in place. Otherwise phases 0 and
    // 1 still read as plain text.
    return {reduceMotion ? int(lines().size()) : s.revealedLines, reduceMotion ? 10 : s.markedCount,
            reduceMotion || s.phase >= 2};
}

DiagnosticRedactionStage::DiagnosticRedactionStage(QWidget* parent) : DemoStage(parent) {}

std::vector<DemoStep> DiagnosticRedactionStage::cycle() {
    using A = DemoAnimation;
    std::vector<DemoStep> steps;
    steps.push_back(DemoStep::change(
        [this](const A&) {
            // Phase 0 brings the plain texts back, so the lines have to jump to invisible in the
            // same step for the swap to go unseen.
            state_ = State{};
            for (int i = 0; i < 7; ++i) animator_.set("line" + std::to_string(i), 0, A::none());
            for (int i = 0; i < 10; ++i) animator_.set("mark" + std::to_string(i), 0, A::none());
            update();
        },
        A::none(), 0.22));
    for (int n = 1; n <= int(lines().size()); ++n)
        steps.push_back(DemoStep::change(
            [this, n](const A& a) {
                state_.revealedLines = n;
                animator_.set("line" + std::to_string(n - 1), 1, a);
            },
            A::spring(0.26, 0.85), 0.11));
    steps.push_back(DemoStep::wait(0.32));
    steps.push_back(DemoStep::change(
        [this](const A&) {
            state_.phase = 1;
            update();
        },
        A::easeInOut(0.2), 0));
    for (int m = 1; m <= 10; ++m)
        steps.push_back(DemoStep::change(
            [this, m](const A& a) {
                state_.markedCount = m;
                animator_.set("mark" + std::to_string(m - 1), 1, a);
            },
            A::easeOut(0.16), 0.07));
    steps.push_back(DemoStep::wait(1.0));
    steps.push_back(DemoStep::change(
        [this](const A& a) {
            // Phase and flash change together, so the texts swap under the rising tint. The next
            // step takes back the flash but leaves phase at 2, which keeps the tokens.
            state_.killFlash = true;
            state_.phase = 2;
            animator_.set("flash", 1, a);
        },
        A::easeOut(0.12), 0.2));
    steps.push_back(DemoStep::change(
        [this](const A& a) {
            state_.killFlash = false;
            animator_.set("flash", 0, a);
        },
        A::easeOut(0.3), 3.0));
    steps.push_back(DemoStep::change(
        [this](const A& a) {
            // Phase is still 2 here, so the lines fade out as tokens.
            state_.revealedLines = 0;
            for (int i = 0; i < 7; ++i) animator_.set("line" + std::to_string(i), 0, a);
        },
        A::easeInOut(0.28), 0.32));
    return steps;
}

void DiagnosticRedactionStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool reduce = reduceMotion();
    const Look l = look(state_, reduce);
    const auto [inset, fontSize] = insetAndFontSize(width());
    const QColor teal = color(BoundaryConsensusStyle::mutedTeal()), amber = color(BoundaryConsensusStyle::mutedAmber());

    // Title bar.
    const QFont titleFont = stageFont(11, QFont::DemiBold);
    symbol(p, "doc.text", QRectF(inset, 13 - 5.25, 10.5, 10.5), secondaryText());
    text(p, {inset + 16.5, 13 - textHeight(titleFont) / 2}, QStringLiteral("Moorwick_Log.txt"), titleFont, primaryText());
    p.fillRect(QRectF(0, 26, width(), 1), withAlpha(primary(0.12), 0.7));

    // Status bar.
    const QFont statusFont = stageFont(9.5, QFont::Normal, true);
    const double statusY = height() - 10 - textHeight(statusFont);
    text(p, {inset, statusY}, QStringLiteral("1.2 MB · 7 lines · 20261205-101508-3f8a"), statusFont, tertiaryText());

    // The log lines, centred between the bars.
    const QFont logFont = stageFont(fontSize, QFont::Normal, true);
    // Seven rows and the six gaps of 6 between them; the space left between the bars is halved
    // above and below.
    const double lineH = textHeight(logFont) + 2, block = lineH * 7 + 6 * 6;
    double y = 27 + (statusY - 27 - block) / 2;
    const bool dark = appearanceOf(this) == Appearance::dark;
    const double flash = reduce && !state_.killFlash ? 0 : animator_.value("flash", state_.killFlash ? 1 : 0);
    for (const auto& line : lines()) {
        const double shown = reduce ? 1 : (line.id < l.visibleLines ? animator_.value("line" + std::to_string(line.id), 1)
                                                                    : animator_.value("line" + std::to_string(line.id), 0));
        // A spring can run past 1, hence the clamp. The offset below takes the raw value: a line
        // starts 4 points low and rises into place.
        p.setOpacity(std::clamp(shown, 0.0, 1.0));
        const double rowY = y + 4 * (1 - shown);
        double x = inset;
        x += text(p, {x, rowY}, QString::fromStdString(line.time), logFont, tertiaryText());
        const QColor levelColor = line.level == "WARN" ? amber : line.level == "ERROR" ? QColor(255, 59, 48) : secondaryText();
        x += text(p, {x, rowY}, QString::fromStdString(levelText(line.level)), logFont, levelColor);
        for (const auto& fragment : line.fragments) {
            if (const auto* plain = std::get_if<std::string>(&fragment)) {
                x += text(p, {x, rowY}, QString::fromStdString(*plain), logFont, primaryText());
                continue;
            }
            const auto& s = std::get<Sensitive>(fragment);
            const QString shownText = QString::fromStdString(l.done ? s.redacted : s.plain);
            // The 6 are 3 points of padding on either side. The width follows the text now shown,
            // so the rest of the line shifts when a token replaces its plain part.
            const double w = textWidth(logFont, shownText) + 6;
            const double sweep = reduce ? 1 : (s.order < l.marked ? animator_.value("mark" + std::to_string(s.order), 1) : 0);
            const QColor bar = l.done ? withAlpha(teal, 0.15) : QColor(255, 204, 0, int(255 * (dark ? 0.28 : 0.36)));
            p.save();
            const double swell = l.done ? 1 + 0.04 * flash : 1;
            const QRectF box(x, rowY - 1, w, lineH);
            // Scales about the centre of the box, by 1.04 at full flash; without the two moves it
            // would also drift away from the widget's origin.
            p.translate(box.center());
            p.scale(swell, swell);
            p.translate(-box.center());
            if (sweep > 0) roundedRect(p, QRectF(box.left(), box.top(), box.width() * sweep, box.height()), 3, bar);
            text(p, {x + 3, rowY}, shownText, logFont, l.done ? teal : primaryText());
            p.restore();
            x += w;
        }
        y += lineH + 6;
    }
    // The last line may have left a partial opacity, which would thin the tint.
    p.setOpacity(1);
    if (flash > 0.001) p.fillRect(rect(), withAlpha(teal, 0.14 * flash));
}

}  // namespace moorwick
