/*
 * Paints a looping list of sample tool folders that grows from one row to twenty while a counter
 * climbs from 33 to 53. The steps from cycle() change state_ and set targets in animator_;
 * paintEvent() turns state_ into a count and a row list, then reads the animated opacity, scroll
 * and row entries to place them. Reduced motion bypasses those values and shows a fixed four-row
 * summary with the final count. The entry of row i is kept under "row" plus i, which cycle() and
 * paintEvent() must spell alike.
 */
#include "ui/whats-new/ToolDirsCatalogStage.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/EditorialText.hpp"
#include "ui/kit/InterfaceText.hpp"

#include <QPainter>

namespace moorwick {

using namespace stage_paint;
using Row = ToolDirsCatalogStage::DemoToolRow;
using B = ToolDirsCatalogStage::BadgeKind;
using S = ToolDirsCatalogStage::StatusKind;
using C = ToolDirsCatalogStage::IconColor;

Row ToolDirsCatalogStage::legacyRow() {
    return {"legacy-local", "~/.local", "~/.local", "26.8 GB", B::none, S::nonMigratable, C::secondary};
}

std::vector<Row> ToolDirsCatalogStage::summaryRows() {
    return {
        {"rm-rustup", localized("Rust 工具链"), "~/.rustup", "11.2 GB", B::recommended, S::local, C::orange},
        {"rm-huggingface", localized("Hugging Face 模型"), "~/.cache/huggingface", "18.6 GB", B::recommended, S::local,
         C::orange},
        {"rm-opencode", localized("OpenCode 会话数据"), "~/.local/share/opencode/storage", "20.1 GB", B::recommended,
         S::mountAction, C::orange},
        {"rm-local-lib", localized(".local（其余）"), "~/.local/lib", "1.8 GB", B::optional, S::nonMigratable,
         C::secondary},
    };
}

// The order matters: the first four rows replace the legacy row together, and the others arrive
// singly in this sequence. The length matters too, as catalogCount() adds the shown rows to 33 and
// stops at 53, which fits exactly twenty rows.
std::vector<Row> ToolDirsCatalogStage::expandedStreamRows() {
    return {
        {"opencode-storage", localized("OpenCode 会话数据"), "~/.local/share/opencode/storage", "20.1 GB", B::recommended,
         S::mountAction, C::orange},
        {"fnm-node", localized("fnm Node 版本"), "~/.local/share/fnm", "4.9 GB", B::recommended, S::mountAction, C::orange},
        {"local-bin", localized("用户命令行工具"), "~/.local/bin", "792 MB", B::recommended, S::mountAction, C::orange},
        {"local-lib", localized(".local（其余）"), "~/.local/lib", "1.8 GB", B::optional, S::nonMigratable, C::secondary},
        {"cargo-registry", localized("Rust Cargo 缓存"), "~/.cargo/registry", "2.8 GB", B::recommended, S::local, C::orange},
        {"go-mod", localized("Go 模块缓存"), "~/go/pkg/mod", "6.4 GB", B::recommended, S::local, C::orange},
        {"uv-cache", localized("uv 包缓存"), "~/.cache/uv", "3.9 GB", B::recommended, S::local, C::orange},
        {"pip-cache", localized("pip 下载缓存"), "~/Library/Caches/pip", "1.6 GB", B::optional, S::local, C::slateBlue},
        {"homebrew-cache", localized("Homebrew 下载缓存"), "~/Library/Caches/Homebrew", "4.2 GB", B::optional, S::local,
         C::slateBlue},
        {"yarn-cache", localized("Yarn 缓存"), "~/Library/Caches/Yarn", "2.1 GB", B::optional, S::local, C::slateBlue},
        {"puppeteer", localized("Puppeteer 浏览器"), "~/.cache/puppeteer", "860 MB", B::optional, S::local, C::slateBlue},
        {"modelscope", localized("ModelScope 模型"), "~/.cache/modelscope", "9.4 GB", B::recommended, S::local, C::orange},
        {"lmstudio", localized("LM Studio 模型"), "~/.lmstudio/models", "14.1 GB", B::optional, S::local, C::slateBlue},
        {"pipx", localized("pipx 环境"), "~/.local/pipx", "520 MB", B::optional, S::local, C::slateBlue},
        {"opencode-snapshot", localized("OpenCode 快照"), "~/.local/share/opencode/snapshot", "3.4 GB", B::recommended,
         S::local, C::orange},
        {"antigravity-ide", localized("Antigravity IDE 数据"), "~/.gemini/antigravity-ide", "1.9 GB", B::optional,
         S::local, C::slateBlue},
        {"rustup", localized("Rust 工具链"), "~/.rustup", "11.2 GB", B::recommended, S::local, C::orange},
        {"huggingface", localized("Hugging Face 模型"), "~/.cache/huggingface", "18.6 GB", B::recommended, S::local,
         C::orange},
        {"antigravity", localized("Antigravity 数据"), "~/.gemini/antigravity", "3.2 GB", B::optional, S::local,
         C::slateBlue},
        {"workbuddy-binaries", localized("WorkBuddy 运行时"), "~/.workbuddy/binaries", "1.4 GB", B::optional, S::local,
         C::slateBlue},
    };
}

// Before the split the count stays at 33, whatever insertedCount holds. The split itself brings
// four rows, giving 37; the twelfth row gives 45 and the twentieth 53, where the cap holds it.
int ToolDirsCatalogStage::catalogCount(const State& s, bool reduceMotion) {
    if (reduceMotion) return 53;
    if (!s.isLocalSplit) return 33;
    return std::min(33 + s.insertedCount, 53);
}

std::vector<Row> ToolDirsCatalogStage::currentRows(const State& s, bool reduceMotion) {
    if (reduceMotion) return summaryRows();
    if (!s.isLocalSplit) return {legacyRow()};
    auto rows = expandedStreamRows();
    // The lower bound of 0 is applied before the cast, because a negative count turned into size_t
    // would ask for an enormous vector. A count beyond the list leaves it whole.
    if (s.insertedCount < int(rows.size())) rows.resize(size_t(std::max(0, s.insertedCount)));
    return rows;
}

ToolDirsCatalogStage::ToolDirsCatalogStage(QWidget* parent) : DemoStage(parent) {}

std::vector<DemoStep> ToolDirsCatalogStage::cycle() {
    using A = DemoAnimation;
    const int n = int(expandedStreamRows().size());
    std::vector<DemoStep> steps;
    steps.push_back(DemoStep::change(
        [this](const A&) {
            // Resets without animation, so a new pass starts on the legacy row at full opacity and
            // scroll 0 instead of easing back from the end of the last pass.
            state_ = State{};
            animator_.set("visible", 1, A::none());
            animator_.set("scroll", 0, A::none());
            update();
        },
        A::none(), 0.65));
    steps.push_back(DemoStep::change(
        [this](const A& a) {
            state_.isLocalSplit = true;
            state_.insertedCount = 4;
            animator_.set("scroll", 0, a);
            update();
        },
        A::spring(0.3, 0.85), 0.9));
    // Adds the fifth to the last row one step at a time. For k = 5 the scroll target is 50 and the
    // new row has index 4; for k = 20 they are 800 and 19, which leaves the last four rows in the
    // window.
    for (int k = 5; k <= n; ++k)
        steps.push_back(DemoStep::change(
            [this, k](const A& a) {
                state_.insertedCount = k;
                animator_.set("scroll", scrollOffset(size_t(k), false), a);
                // The entry is put at 0 first, because an unseen key would jump straight to 1, and
                // on later passes the key still holds 1 from the pass before. Either way the row
                // would appear without its entry.
                animator_.set("row" + std::to_string(k - 1), 0, A::none());
                animator_.set("row" + std::to_string(k - 1), 1, a);
            },
            A::spring(0.22, 0.88), 0.1));
    steps.push_back(DemoStep::wait(1.45));
    steps.push_back(DemoStep::change(
        [this](const A& a) {
            state_.contentVisible = false;
            animator_.set("visible", 0, a);
        },
        A::easeInOut(0.22), 0.25));
    return steps;
}

// Lays the row out from both ends: the tile at the left, then status and size from the right edge
// inward. Name, pill and path share what remains, so a narrow row costs them width first.
void ToolDirsCatalogStage::paintRow(QPainter& p, const Row& row, const QRectF& r) {
    const QColor orange(255, 149, 0), slate = color(BoundaryConsensusStyle::mutedSlateBlue());
    const QColor icon = row.iconColor == C::orange ? orange : row.iconColor == C::slateBlue ? slate : secondaryText();
    roundedRect(p, r, 9, color(BoundaryConsensusStyle::cardFill()), color(BoundaryConsensusStyle::cardBorder()));
    const QRectF tile(r.left() + 11, r.center().y() - 14, 28, 28);
    roundedRect(p, tile, 7, withAlpha(icon, 0.12));
    symbol(p, row.status == S::nonMigratable ? "lock.fill" : "folder.fill", tile.adjusted(8, 8, -8, -8), icon);

    // The trailing size and status, never compressed.
    const QFont sizeFont = stageFont(11, QFont::Medium);
    const bool mount = row.status == S::mountAction;
    const QFont statusFont = mount ? stageFont(10.5, QFont::Medium) : stageFont(10, QFont::Medium);
    const QString status = localizedText(row.status == S::nonMigratable ? "不可迁移" : row.status == S::local ? "本地" : "挂载迁移");
    const double symbolSize = mount ? 9.5 : 8.5;
    // Two paddings, the symbol, a gap of 4 and the label: a mount status takes 29.5 points plus
    // its text, the others 26.5 plus theirs. The symbol and text below start from the same
    // padding, so the numbers have to change together.
    const double statusW = (mount ? 8 : 7) * 2 + symbolSize + 4 + textWidth(statusFont, status);
    const double statusH = textHeight(statusFont) + (mount ? 7 : 6);
    const QRectF statusRect(r.right() - 11 - statusW, r.center().y() - statusH / 2, statusW, statusH);
    const QColor statusColor = mount ? QColor(255, 255, 255) : secondaryText();
    if (mount) roundedRect(p, statusRect, 6, accent());
    else capsule(p, statusRect, primary(0.06));
    const double sx = statusRect.left() + (mount ? 8 : 7);
    symbol(p, mount ? "externaldrive.fill.badge.plus" : row.status == S::local ? "internaldrive" : "lock.fill",
           QRectF(sx, statusRect.center().y() - symbolSize / 2, symbolSize, symbolSize), statusColor);
    text(p, {sx + symbolSize + 4, statusRect.center().y() - textHeight(statusFont) / 2}, status, statusFont, statusColor);
    const QString size = QString::fromStdString(row.size);
    const double sizeW = textWidth(sizeFont, size);
    text(p, {statusRect.left() - 8 - sizeW, r.center().y() - textHeight(sizeFont) / 2}, size, sizeFont, secondaryText());

    // The name with its pill, and the path shortened in its middle.
    const double tx = tile.right() + 10, textRight = statusRect.left() - 8 - sizeW - 8;
    const QFont nameFont = stageFont(12, QFont::DemiBold), pathFont = stageFont(10.5), pillFont = stageFont(9.5, QFont::DemiBold);
    const double colH = textHeight(nameFont) + 2 + textHeight(pathFont);
    const double ty = r.center().y() - colH / 2;
    QString pill;
    QColor pillColor;
    if (row.badge != B::none) {
        pill = localizedText(row.badge == B::recommended ? "推荐" : "可选");
        pillColor = row.badge == B::recommended ? orange : slate;
    }
    // Left padding 6, dot 5, gap 4, text, right padding 6; the text therefore starts 15 points in.
    // A row without a badge gets width 0, which also drops the 6-point gap after the name.
    const double pillW = pill.isEmpty() ? 0 : 6 + 5 + 4 + textWidth(pillFont, pill) + 6;
    // The pill's width is reserved before the name is drawn, and the returned width then places
    // the pill right behind the name. The floor of 10 keeps the limit positive in a very narrow
    // row.
    const double nameW = text(p, {tx, ty}, QString::fromStdString(row.name), nameFont,
                              row.status == S::nonMigratable ? secondaryText() : primaryText(),
                              std::max(10.0, textRight - tx - (pillW > 0 ? pillW + 6 : 0)));
    if (pillW > 0) {
        const double ph = textHeight(pillFont) + 4;
        const QRectF pr(tx + nameW + 6, ty + (textHeight(nameFont) - ph) / 2, pillW, ph);
        capsule(p, pr, withAlpha(pillColor, 0.11));
        p.setPen(Qt::NoPen);
        p.setBrush(pillColor);
        p.drawEllipse(QPointF(pr.left() + 6 + 2.5, pr.center().y()), 2.5, 2.5);
        text(p, {pr.left() + 15, pr.top() + 2}, pill, pillFont, pillColor);
    }
    text(p, {tx, ty + textHeight(nameFont) + 2}, QString::fromStdString(row.path), pathFont, secondaryText(),
         std::max(10.0, textRight - tx), true);
}

void ToolDirsCatalogStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool reduce = reduceMotion();
    const int count = catalogCount(state_, reduce);

    const QFont titleFont = stageFont(11, QFont::DemiBold), countFont = stageFont(11, QFont::DemiBold, true);
    symbol(p, "terminal", QRectF(18, 14 - 5.25, 10.5, 10.5), secondaryText());
    text(p, {34.5, 14 - textHeight(titleFont) / 2}, localizedText("工具目录"), titleFont, primaryText());
    const QString number = QString::number(count);
    text(p, {width() - 18 - textWidth(countFont, number), 14 - textHeight(countFont) / 2}, number, countFont,
         count == 53 ? accent() : secondaryText());
    p.fillRect(QRectF(0, 28, width(), 1), withAlpha(primary(0.12), 0.7));

    // The 194-point window, centred below the title bar; four entries fill it exactly.
    const QRectF window(18, 29 + (height() - 29 - 194) / 2, width() - 36, 194);
    const auto rows = currentRows(state_, reduce);
    const double visible = reduce ? 1 : animator_.value("visible", state_.contentVisible ? 1 : 0);
    const double offset = reduce ? 0 : animator_.value("scroll", scrollOffset(rows.size(), false));
    p.save();
    p.setClipRect(window);
    p.setOpacity(visible);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The first four rows have no entry of their own: they come in as a block with the split,
        // and cycle() animates keys from row4 upward.
        const double enter = reduce || i < 4 ? 1 : animator_.value("row" + std::to_string(i), 1);
        // Rows sit 50 points apart, 44 high with a gap of 6, and an entering row starts 20 points
        // lower. With twenty rows and offset 800, row 15 ends 6 points above the window and is
        // skipped, while row 16 lies at its top edge.
        const double y = window.top() + double(i) * 50 - offset + (1 - enter) * 20;
        if (y > window.bottom() || y + 44 < window.top()) continue;
        // QPainter::setOpacity() replaces the earlier value, so the fade of the whole list has to
        // be multiplied in again for each row.
        p.setOpacity(visible * enter);
        paintRow(p, rows[i], QRectF(window.left(), y, window.width(), 44));
    }
    p.restore();
}

}  // namespace moorwick
