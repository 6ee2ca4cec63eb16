/*
 * Answers the views' questions from plain values, touching no widget: which options are on, what
 * texts and icons stand for them, which colours a chip takes and where wrapped pills go. Pills and
 * popover rows carry an Option tag, so a view can pass it back to isOn() or with() instead of
 * matching texts. Texts are looked up at each call, so a list built earlier keeps the wording it
 * was built with.
 */
#include "ui/data-browser/DirectoryVisibilityModel.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/RowWrapping.hpp"

#include <algorithm>

namespace moorwick {

bool AppDataVisibilityOptions::isOn(Option option) const {
    switch (option) {
        case Option::zeroByte:
            return showZeroByteDirectories;
        case Option::lockedStructure:
            return showLockedStructure;
        case Option::nonMigratable:
            break;
    }
    // Reached through the nonMigratable case, which breaks so that every path returns a value.
    return showNonMigratableDirectories;
}

AppDataVisibilityOptions AppDataVisibilityOptions::with(Option option, bool on) const {
    // Works on a copy, so the other two flags carry over and the caller's value stays as it was.
    AppDataVisibilityOptions changed = *this;
    switch (option) {
        case Option::zeroByte:
            changed.showZeroByteDirectories = on;
            break;
        case Option::lockedStructure:
            changed.showLockedStructure = on;
            break;
        case Option::nonMigratable:
            changed.showNonMigratableDirectories = on;
            break;
    }
    return changed;
}

std::vector<AppDataVisibilityOptions::Pill> AppDataVisibilityOptions::activePills() const {
    // The label names the option as the popover does, not as the pill does: the pill 含锁定结构 is
    // dismissed by 关闭「锁定目录结构」.
    auto dismiss = [](const char* name) { return localizedFormat("关闭「%@」", {localized(name)}); };
    std::vector<Pill> pills;
    if (showZeroByteDirectories)
        pills.push_back({Option::zeroByte, "circle.dotted", localized("含零字节目录"), dismiss("零字节目录")});
    if (showLockedStructure)
        pills.push_back({Option::lockedStructure, "lock", localized("含锁定结构"), dismiss("锁定目录结构")});
    if (showNonMigratableDirectories)
        pills.push_back({Option::nonMigratable, "nosign", localized("含不支持迁移"), dismiss("不支持迁移目录")});
    return pills;
}

std::vector<AppDataVisibilityOptions::Row> AppDataVisibilityOptions::popoverRows() {
    return {
        {Option::zeroByte, localized("零字节目录"), localized("显示当前大小为 0 B 的空目录"), localized("显示零字节目录")},
        {Option::lockedStructure, localized("锁定目录结构"), localized("展开受保护的父级骨架目录"),
         localized("显示锁定目录结构")},
        {Option::nonMigratable, localized("不支持迁移目录"), localized("显示系统限制或策略拦截的目录"),
         localized("显示不支持迁移目录")},
    };
}

namespace directory_visibility {

ChipColors chipColors(bool isOn, bool isHovered, Appearance appearance) {
    // An on chip looks the same in both appearances, and hovering deepens its background while the
    // border stays at 0.35.
    if (isOn) return {{"accent", isHovered ? 0.18 : 0.12}, {"accent", 0.35}};
    const NamedColor border{"primary", isHovered ? 0.20 : 0.12};
    if (appearance == Appearance::dark) return {{"white", isHovered ? 0.10 : 0.06}, border};
    return {{"primary", isHovered ? 0.07 : 0.04}, border};
}

// The pills' row: lines from the leading edge, the pills sharing their line's top.
namespace {
std::vector<QSizeF> visibilityWrapSizes(const std::vector<QSize>& ideal) { return {ideal.begin(), ideal.end()}; }
row_wrapping::Style visibilityWrapStyle(int hs, int vs) {
    return {double(hs), double(vs), row_wrapping::Edge::leading, row_wrapping::Alignment::top};
}
}  // namespace

QSize wrapSize(const std::vector<QSize>& ideal, std::optional<int> limit, int hs, int vs) {
    // Tests presence, not value: a limit of 0 is still a limit.
    const auto width = limit ? std::optional<double>(*limit) : std::nullopt;
    return row_wrapping::arrange(visibilityWrapSizes(ideal), width, visibilityWrapStyle(hs, vs)).size.toSize();
}

// Frames are arranged from (0, 0) and then shifted: one at (30, 0) in bounds starting at (10, 5)
// lands at (40, 5). Only the width of the bounds limits the rows, so they may run past its bottom.
std::vector<QPoint> wrapPlacement(const std::vector<QSize>& ideal, const QRect& bounds, int hs, int vs) {
    std::vector<QPoint> origins;
    for (const QRectF& frame :
         row_wrapping::arrange(visibilityWrapSizes(ideal), bounds.width(), visibilityWrapStyle(hs, vs)).frames)
        origins.push_back(frame.topLeft().toPoint() + bounds.topLeft());
    return origins;
}

}  // namespace directory_visibility
}  // namespace moorwick
