/*
 * Turns one data folder's item and the row's selection, hover and task state into the texts,
 * colour names and badge keys of the classic card. Each call works from the current fields and
 * keeps nothing, so a changed field shows at the next call. Colours stay names here; the view
 * resolves them when it builds or paints.
 */
#include "ui/data-browser/DataDirRowModel.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/data-browser/DataDirBadgeStyle.hpp"

namespace moorwick {

std::string DataDirRowModel::priorityColor() const { return data_dir_badge::priority(item.priority).color; }

std::string DataDirRowModel::typeSymbol() const { return data_dir_type::icon(item.type); }

std::string DataDirRowModel::displayName() const { return oneLineText(item.name); }

std::string DataDirRowModel::displayPath() const {
    return oneLineText(
        path_components::abbreviatingHome(item.path, homeDirectory.empty() ? user_paths::home() : homeDirectory));
}

DataDirRowModel::Explanation DataDirRowModel::explanation() const {
    // Both tests count: a non-migratable item without a reason falls through to its description
    // and gets no tooltip.
    if (item.status == DataDirStatus::notMigratable && item.nonMigratableReason)
        return {*item.nonMigratableReason, {"secondary"}, *item.nonMigratableReason};
    // Full strength: it must stay readable on a selected row too.
    return {item.description, {"secondary"}, std::nullopt};
}

DataDirRowModel::Size DataDirRowModel::size() const {
    if (!item.size) return {localized("计算中..."), 11, false, {"secondary", 0.5}};
    return {*item.size, 12, true, {*item.size == "—" ? "secondary" : "primary"}};
}

std::vector<std::string> DataDirRowModel::badges() const {
    std::vector<std::string> keys;
    // Without a task, a paused folder yields two keys, the pause first; with one, only the task's
    // status remains.
    if (!activeStatus && item.autoMountPaused) keys.push_back(DataDirStatus::autoMountPaused);
    if (activeStatus)
        keys.push_back(*activeStatus);
    else if (item.isUserDirectoryLink())
        keys.push_back(DataDirStatus::userDirectoryEntry);
    else
        keys.push_back(item.status);
    return keys;
}

std::string DataDirRowModel::shieldHelp() {
    return localized("沙盒应用：容器数据只能通过挂载迁移放到外部存储，符号链接会被系统拒绝");
}

NamedColor DataDirRowModel::cardFill() const {
    // Selection wins over the pointer, so a selected row looks the same hovered or not.
    if (isSelected) return {"accent", 0.15};
    if (isHovered) return {"control"};
    return {"clear"};
}

}  // namespace moorwick
