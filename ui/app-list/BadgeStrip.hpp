#pragma once
// The badges under a row's name: which capsules it shows, which of them
// explain themselves or act when clicked, and how they wrap onto lines.
#include "apps/model/AppBadgeLayout.hpp"
#include "apps/model/AppItem.hpp"

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace moorwick {

struct BadgeItem {
    enum class Action { none, viewTask, repairSignature };
    AppBadgeLayout::Label label;
    bool drawn = true;                   // false: keeps its space, not drawn
    std::optional<std::string> message;  // translated explanation for the popover
    Action action = Action::none;
    bool interactive = false;
    std::string help;  // untranslated hint
};

struct BadgeStripInputs {
    bool showsCachedBadges = false;
    std::optional<std::string> activeTaskStatus;
    bool hasViewTask = false;
    bool hasRepairSignature = false;
    bool isEnabled = true;
};

std::vector<BadgeItem> badgeStripItems(const AppItem& app, const UpdateRecommendationContext& context,
                                       const BadgeStripInputs& inputs);
// The explanation of a status badge, translated, or none.
std::optional<std::string> badgeInfoMessage(const BadgeConfig& badge, const AppItem& app,
                                            const UpdateRecommendationContext& context);
std::optional<BadgeConfig> activeTaskBadgeConfig(const std::optional<std::string>& activeTaskStatus);

struct BadgeArrangement {
    QSizeF total;
    std::vector<QPointF> positions;
    std::vector<QSizeF> sizes;
};
// Lines fill from the left and wrap when the next badge would pass the width.
BadgeArrangement arrangeBadges(const std::vector<QSizeF>& sizes, std::optional<double> width, double spacing);

namespace badge_capsule {
QColor color(BadgeColor color);
QFont font();
QSizeF size(const AppBadgeLayout::Label& label);
void paint(QPainter& painter, const QRectF& rect, const AppBadgeLayout::Label& label);
std::string accessibleText(const AppBadgeLayout::Label& label);
}  // namespace badge_capsule

}  // namespace moorwick
