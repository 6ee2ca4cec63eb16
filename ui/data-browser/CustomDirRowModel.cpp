/*
 * Works out a row's texts, badge colour and menu from the entry, the has… flags and the status of
 * a running task. Nothing is cached or changed: each call reads the fields as they are then, so a
 * caller sets them first and asks afterwards. The order in which menuItems adds its entries is the
 * order the menu shows.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-browser/CustomDirRowModel.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <map>

namespace moorwick {

std::string CustomDirRowModel::folderName() const {
    return path_components::lastComponent(volume_facts::standardizedPath(entry.config.localPath));
}

std::string CustomDirRowModel::sizeText() const {
    // A known size wins whatever the status; without one, three statuses give a dash and the
    // others read as still being measured.
    if (entry.size) return *entry.size;
    // Nothing outside to measure.
    const bool nothingThere = entry.status == CustomDirStatus::notFound ||
                              entry.status == CustomDirStatus::restoredToLocal ||
                              entry.status == CustomDirStatus::driveMissing;
    return nothingThere ? "—" : localized("计算中...");
}

bool CustomDirRowModel::showsDeleteLinkButton() const {
    return entry.kind == CustomDirEntryKind::local &&
           (entry.status == CustomDirStatus::linked || entry.status == CustomDirStatus::orphanedLink);
}

std::vector<CustomDirRowModel::MenuEntry> CustomDirRowModel::menuItems() const {
    using Action = MenuEntry::Action;
    std::vector<MenuEntry> items{{Action::reveal, localized("在 Finder 中显示")}};
    // With a task to view, the menu ends after two entries, so nothing that would mount, restore,
    // disconnect or remove is offered beside it.
    if (hasViewTask) {
        items.push_back({Action::viewTask, localized("查看进度"), true});
        return items;
    }
    const bool local = entry.kind == CustomDirEntryKind::local;
    // The side's own status decides the entries, even where the badge shows activeStatus instead.
    const std::string& status = entry.status;
    if (local && status == CustomDirStatus::mounted) {
        if (hasUnmount) items.push_back({Action::unmount, localized("卸载卷"), true});
        // Right under the unmount entry, or under the first one with a line of its own.
        if (hasRestore) items.push_back({Action::restore, localized("还原到本地"), !hasUnmount});
    }
    // One action under two titles: only awaitingUnlock names it unlocking, and the same onMount
    // callback serves both.
    if (local && hasMount &&
        (status == CustomDirStatus::awaitingMount || status == CustomDirStatus::volumeMissing ||
         status == CustomDirStatus::awaitingUnlock))
        items.push_back({Action::mount, localized(status == CustomDirStatus::awaitingUnlock ? "解锁卷" : "挂载卷"), true});
    if (showsDeleteLinkButton()) items.push_back({Action::deleteLink, localized("断开链接"), true});
    // A volume's record stays while its volume is recorded; a link's record
    // whose drive is not connected is removed only after a question.
    items.push_back({Action::remove, localized("移除记录"), true, CustomDirStatus::mountStatuses().count(status) == 0});
    return items;
}

std::string CustomDirRowModel::badgeColor(const std::string& status) {
    // Built once, on the first call. A new status needs a line here to get a colour of its own.
    static const std::map<std::string, std::string> colors{
        {textKey("本地"), "blue"},     {textKey("处理中"), "blue"},     {textKey("已链接"), "green"},   {textKey("已挂载"), "green"},
        {textKey("待接回"), "orange"}, {textKey("已暂停"), "orange"},   {textKey("待挂载"), "orange"},  {textKey("等待解锁"), "orange"},
        {textKey("孤立链接"), "red"},  {textKey("目标冲突"), "red"},    {textKey("卷丢失"), "red"},
        {textKey("外置盘未连接"), "red"},
    };
    const auto found = colors.find(status);
    return found == colors.end() ? "secondary" : found->second;
}

}  // namespace moorwick
