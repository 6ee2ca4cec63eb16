/*
 * Turns a folder priority or a status key into plain style data: colour names with opacities, a
 * symbol name and, for a priority, a translated word. Nothing here draws or holds a widget; the
 * badge code turns the result into a capsule.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-browser/DataDirBadgeStyle.hpp"

#include "core/l10n/Localization.hpp"

#include <map>

namespace moorwick::data_dir_badge {

PriorityStyle priority(DataDirPriority p) {
    switch (p) {
        case DataDirPriority::critical:
            return {"red", localized("重要")};
        case DataDirPriority::recommended:
            return {"orange", localized("推荐")};
        case DataDirPriority::optional:
            // Leaves the switch for the shared return below, which also answers for a value
            // outside the three enumerators.
            break;
    }
    return {"blue", localized("可选")};
}

StatusStyle status(const std::string& key) {
    // Built on the first call and kept for the process. The second number in a colour is its
    // opacity, so "green" at 0.12 is a faint tint behind a full green symbol and text.
    static const std::map<std::string, StatusStyle> table{
        {textKey("已链接"), {"link", {"green"}, {"green", 0.12}}},
        {textKey("待规范"), {"arrow.triangle.2.circlepath", {"mint"}, {"mint", 0.14}}},
        {textKey("现有软链"), {"questionmark.circle", {"teal"}, {"teal", 0.14}}},
        {textKey("用户目录入口"), {"link", {"gray"}, {"gray", 0.08}}},
        {textKey("待接回"), {"arrow.triangle.branch", {"indigo"}, {"indigo", 0.14}}},
        {textKey("不可迁移"), {"lock", {"gray"}, {"gray", 0.08}}},
        {textKey("本地"), {"internaldrive", {"secondary"}, {"primary", 0.05}}},
        {textKey("已还原到本地"), {"internaldrive", {"secondary"}, {"primary", 0.05}}},
        {textKey("已挂载"), {"externaldrive.fill.badge.checkmark", {"purple"}, {"purple", 0.12}}},
        {textKey("待挂载"), {"externaldrive.badge.plus", {"orange"}, {"orange", 0.14}}},
        {textKey("自动挂载已暂停"), {"pause.circle", {"orange"}, {"orange", 0.14}}},
        {textKey("已暂停"), {"pause.circle", {"orange"}, {"orange", 0.14}}},
        {textKey("卷丢失"), {"externaldrive.badge.xmark", {"red"}, {"red", 0.12}}},
        {textKey("处理中"), {"arrow.triangle.2.circlepath", {"blue"}, {"blue", 0.12}}},
        {textKey("等待中"), {"clock", {"secondary"}, {"primary", 0.06}}},
    };
    // A translated word misses the table and gets the fallback look, so callers must pass the key
    // before translation.
    const auto found = table.find(key);
    if (found != table.end()) return found->second;
    return {"questionmark", {"gray"}, {"gray", 0.08}};
}

}  // namespace moorwick::data_dir_badge
