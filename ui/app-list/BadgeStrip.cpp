/*
 * Turns an application's state into the badges under its name, wraps them onto lines, and measures
 * and paints the capsules. badgeStripItems picks the badges in a fixed order: update, running
 * task, status, signature. arrangeBadges works on plain sizes and knows nothing of what a badge
 * says. badge_capsule::size and badge_capsule::paint add up the same font, paddings and gaps
 * separately, so a change to one has to be made in the other or texts no longer fit their
 * capsules.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/BadgeStrip.hpp"

#include "core/l10n/Localization.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <limits>

namespace moorwick {

namespace {

AppBadgeLayout::Label labelOf(const BadgeConfig& badge) { return {badge.prefix, badge.text, badge.icon}; }

// The starting point for the interactive badges too: everything but the label and the drawn flag
// keeps its default, so an item has no action, message or hint until a caller adds one.
BadgeItem readOnly(const AppBadgeLayout::Label& label, bool drawn = true) {
    BadgeItem item;
    item.label = label;
    item.drawn = drawn;
    return item;
}

}  // namespace

std::optional<BadgeConfig> activeTaskBadgeConfig(const std::optional<std::string>& activeTaskStatus) {
    if (!activeTaskStatus) return std::nullopt;
    // The icon is chosen by comparing the status with its source text, so a translated status
    // would not match. A status other than the two named below keeps the arrows.
    std::string icon = "arrow.triangle.2.circlepath";
    if (*activeTaskStatus == textKey("已暂停")) icon = "pause.circle";
    else if (*activeTaskStatus == textKey("等待中")) icon = "clock";
    return BadgeConfig{std::nullopt, *activeTaskStatus, icon, true};
}

// A result of none matters to badgeStripItems: a tappable badge without a message is left
// read-only there.
std::optional<std::string> badgeInfoMessage(const BadgeConfig& badge, const AppItem& app,
                                            const UpdateRecommendationContext& context) {
    const auto& t = badge.text;
    if (t == textKey("待迁出")) return localized("更新到本机后，请将新版再次迁出。");
    if (t == textKey("锁定迁移"))
        return localized("此应用已被迁移到外部存储并锁定。锁定状态可防止应用内更新破坏外部应用。如需更新，请通过 "
                         "Moorwick 迁回本地后再更新。");
    if (t == textKey("非锁定迁移"))
        return localized("此应用已迁移到外部存储且未加锁，可尝试继续使用应用内更新。在设置中开启“应用更新守护”后，"
                         "Moorwick 可协助处理更新异常，但无法保证所有应用都能处理成功。");
    if (t == textKey("商店")) {
        // The store badge has an explanation only if the four conditions hold together; if one
        // fails, control drops to the end and the badge has none.
        bool storeManaged = !(app.updateRoute == AppUpdateRoute::moorwick()) && app.bundleIsLocked == false &&
                            !app.willMigrateToStoreDirectory() &&
                            app.updateRoute.availability(context, false) == UpdateAvailability::appStore;
        if (storeManaged)
            return localized("此应用位于外部磁盘的 Applications 目录，由 macOS 原生管理（macOS 15.1+ "
                             "功能）。App Store 可直接在此目录进行增量更新，无需通过 Moorwick 迁回。");
    }
    return std::nullopt;
}

// There are three modes, tested in this order: cached badges, disabled row, live row. Cached
// badges win even for a disabled row. The first two give badges that cannot be clicked; the live
// row alone can hand out messages and actions.
std::vector<BadgeItem> badgeStripItems(const AppItem& app, const UpdateRecommendationContext& context,
                                       const BadgeStripInputs& in) {
    std::vector<BadgeItem> items;
    auto task = activeTaskBadgeConfig(in.activeTaskStatus);
    // Keeps the same order as the live path below, so that badges do not change places when a row
    // goes from cached or disabled to live.
    auto appendReadOnly = [&](const AppBadgeLayout& layout, bool drawn) {
        if (layout.update) items.push_back(readOnly(*layout.update, drawn));
        if (task) items.push_back(readOnly(labelOf(*task), drawn));
        for (const auto& label : layout.status) items.push_back(readOnly(label, drawn));
        if (layout.signature) items.push_back(readOnly(*layout.signature, drawn));
    };
    if (in.showsCachedBadges) {
        // With neither a cached layout nor a verified inspection, the previewed badges are added
        // undrawn: they hold their space in the row but stay invisible. This goes for the task
        // badge as well.
        bool drawn = app.cachedBadgeLayout.has_value() || app.hasVerifiedUpdateInspection();
        appendReadOnly(AppBadgeLayout::previewing(app, context), drawn);
        return items;
    }
    if (!in.isEnabled) {
        appendReadOnly(AppBadgeLayout::make(app, context), true);
        return items;
    }
    auto badges = AppBadgePresentation::badges(app, context);
    if (badges.update) {
        BadgeItem item = readOnly(labelOf(*badges.update));
        item.interactive = true;
        item.message = explanation(AppBadgePresentation::updateAvailability(app, context));
        item.help = textKey("查看修复步骤");
        items.push_back(item);
    }
    if (task) {
        BadgeItem item = readOnly(labelOf(*task));
        // Without a handler for showing the task, the badge is still listed but does not react to
        // clicks.
        if (in.hasViewTask) {
            item.interactive = true;
            item.action = BadgeItem::Action::viewTask;
            item.help = textKey("查看进度");
        }
        items.push_back(item);
    }
    for (const auto& badge : badges.status) {
        BadgeItem item = readOnly(labelOf(badge));
        if (badge.isTappable) {
            // A badge marked tappable becomes interactive only when there is a message to show;
            // otherwise a click would open nothing.
            if (auto message = badgeInfoMessage(badge, app, context)) {
                item.interactive = true;
                item.message = message;
                item.help = textKey("查看修复步骤");
            }
        }
        items.push_back(item);
    }
    if (auto signature = AppBadgePresentation::signature(app)) {
        BadgeItem item = readOnly(labelOf(*signature));
        if (signature->isTappable) {
            item.interactive = true;
            if (in.hasRepairSignature) item.action = BadgeItem::Action::repairSignature;
            item.help = app.signatureCheckUnavailable ? textKey("检查签名") : textKey("查看修复步骤");
        }
        items.push_back(item);
    }
    return items;
}

// Places the badges one after another from the left. With widths 60, 50 and 40, height 18, spacing
// 4 and an available width of 120, the first sits at x 0 and the second at 64, ending at 114. The
// third would run from 118 to 158, so it starts a new line at y 22. The total is 114 by 40. An
// empty list gives an empty result.
BadgeArrangement arrangeBadges(const std::vector<QSizeF>& sizes, std::optional<double> width, double spacing) {
    BadgeArrangement result;
    if (sizes.empty()) return result;
    // No width means no limit, so everything stays on one line. The floor of 1 keeps a zero or
    // negative width from producing badges of no or negative width.
    double available = std::max(1.0, width.value_or(std::numeric_limits<double>::max()));
    double x = 0, y = 0, lineHeight = 0, widest = 0;
    for (const auto& ideal : sizes) {
        QSizeF size(std::min(available, ideal.width()), ideal.height());
        // A badge wider than the line is offered the line's width (its text
        // then ends in an ellipsis) and sits alone on its line.
        if (x > 0 && x + size.width() > available) {
            y += lineHeight + spacing;
            lineHeight = 0;
            x = 0;
        }
        result.positions.emplace_back(x, y);
        result.sizes.push_back(size);
        // Taken before the spacing is added to x, so the total width has no trailing gap.
        widest = std::max(widest, x + size.width());
        lineHeight = std::max(lineHeight, size.height());
        x += size.width() + spacing;
    }
    result.total = QSizeF(widest, y + lineHeight);
    return result;
}

namespace badge_capsule {

QColor color(BadgeColor c) {
    switch (c) {
        case BadgeColor::green: return QColor(52, 199, 89);
        case BadgeColor::orange: return QColor(255, 149, 0);
        case BadgeColor::yellow: return QColor(214, 168, 0);
        case BadgeColor::red: return QColor(255, 59, 48);
        case BadgeColor::cyan: return QColor(50, 173, 230);
        case BadgeColor::purple: return QColor(175, 82, 222);
        case BadgeColor::gray: return QColor(142, 142, 147);
        case BadgeColor::pink: return QColor(255, 45, 85);
        case BadgeColor::teal: return QColor(48, 176, 199);
        case BadgeColor::blue: return QColor(0, 122, 255);
        case BadgeColor::secondary: return QColor(128, 128, 133);
    }
    // A value without a case above gets the same grey as secondary.
    return QColor(128, 128, 133);
}

QFont font() {
    QFont f;
    f.setPixelSize(10);
    f.setWeight(QFont::Medium);
    return f;
}

namespace {

constexpr double horizontalPadding = 8, verticalPadding = 3, gap = 4, glyph = 8;

QString text(const std::string& source) { return QString::fromStdString(localizedStatusBadgeText(source)); }

}  // namespace

// Both paddings, the dot and its gap make 28, to which the text's width is added; a prefix adds
// its own width plus 8.75 for two gaps and the divider. A text of 30.2 gives 58.2, rounded up to
// 59, and with a prefix of 20 it gives 86.95, rounded up to 87. Rounding up keeps the end of the
// text from being cut.
QSizeF size(const AppBadgeLayout::Label& label) {
    QFontMetricsF metrics(font());
    double w = horizontalPadding * 2 + glyph + gap + metrics.horizontalAdvance(text(label.text));
    if (label.prefix) w += metrics.horizontalAdvance(text(*label.prefix)) + gap * 2 + 0.75;
    return QSizeF(std::ceil(w), std::ceil(metrics.height() + verticalPadding * 2));
}

// Draws the capsule first and then its contents, moving offset along the reading direction by the
// same steps that size adds up. The state of the painter is saved and restored, so the caller's
// pen, brush and font survive.
void paint(QPainter& painter, const QRectF& rect, const AppBadgeLayout::Label& label) {
    QColor tint = color(label.color());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    QColor fill = tint;
    fill.setAlphaF(0.1);
    painter.fillPath(capsule, fill);
    QColor outline = tint;
    outline.setAlphaF(0.2);
    painter.setPen(QPen(outline, 0.5));
    painter.drawPath(capsule);
    // Laid out from the reading start: the dot, the prefix and its divider,
    // then the text, with the padding kept at both ends. A right-to-left
    // painter takes the places mirrored, the dot at the right.
    const bool rightToLeft = painter.layoutDirection() == Qt::RightToLeft;
    // Turns a distance from the reading start into a place in the capsule. In a capsule from 0 to
    // 100, offset 8 and width 8 give x 8 from left to right, and 100 - 8 - 8 = 84 from right to
    // left.
    auto span = [&](double offset, double width) {
        return QRectF(rightToLeft ? rect.right() - offset - width : rect.left() + offset, rect.top(), width,
                      rect.height());
    };
    // The symbol: a small filled dot in the badge's colour.
    double offset = horizontalPadding;
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    // The dot is 7 across within the 8 reserved for it. Its top lies 3.5 above the middle, which
    // centres it vertically.
    painter.drawEllipse(QRectF(span(offset, glyph - 1).left(), rect.center().y() - glyph / 2 + 0.5, glyph - 1, glyph - 1));
    offset += glyph + gap;
    painter.setFont(font());
    painter.setPen(tint);
    QFontMetricsF metrics(font());
    // Qt::AlignLeft is the reading start: the right edge of a right-to-left text.
    if (label.prefix) {
        QString prefix = text(*label.prefix);
        double w = metrics.horizontalAdvance(prefix);
        // The extra 1 leaves room for rounding, so the last letter is not clipped; offset still
        // advances by the measured width.
        painter.drawText(span(offset, w + 1), Qt::AlignVCenter | Qt::AlignLeft, prefix);
        offset += w + gap;
        QColor divider = tint;
        divider.setAlphaF(0.35);
        const QRectF line = span(offset, 0.75);
        painter.fillRect(QRectF(line.left(), rect.center().y() - 4.5, 0.75, 9), divider);
        offset += 0.75 + gap;
    }
    // The text gets what remains before the end padding: in a capsule 60 wide with offset 20, that
    // is 32. The floor of zero covers a capsule squeezed so far that nothing remains.
    painter.drawText(span(offset, std::max(0.0, rect.width() - offset - horizontalPadding)),
                     Qt::AlignVCenter | Qt::AlignLeft, text(label.text));
    painter.restore();
}

// Stands in for the drawn capsule in words: a colon takes the place of the divider between prefix
// and text.
std::string accessibleText(const AppBadgeLayout::Label& label) {
    if (label.prefix) return localizedStatusBadgeText(*label.prefix) + ": " + localizedStatusBadgeText(label.text);
    return localizedStatusBadgeText(label.text);
}

}  // namespace badge_capsule
}  // namespace moorwick
