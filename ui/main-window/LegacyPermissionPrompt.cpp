/*
 * Turns a reset prompt into the data of a warning sheet: fixed texts, a bullet for each permission
 * found, a hint and one preferred action. The permissions decide the hint and the action, whose
 * handler carries its own copy of the callback it runs.
 */
#include "ui/main-window/LegacyPermissionPrompt.hpp"

#include "core/l10n/Localization.hpp"

#include <algorithm>

namespace moorwick {

using Kind = LegacyPermissionResetter::PermissionKind;

WarningSheetRequest makeLegacyPermissionResetRequest(const LegacyPermissionResetter::ResetPrompt& prompt,
                                                     LegacyPermissionPromptActions actions) {
    // Looks a permission up by presence, so a duplicate in the prompt does not add a second
    // bullet.
    auto has = [&](Kind kind) {
        return std::find(prompt.permissions.begin(), prompt.permissions.end(), kind) != prompt.permissions.end();
    };
    WarningSheetRequest request;
    request.title = localized("需要重新授予系统权限");
    request.icon = "checkmark.shield.fill";
    request.tint = "orange";
    request.intro = localized(
        "检测到 Moorwick 的签名证书已更新，旧版本留下的系统权限记录已不再适用。Moorwick 已尝试自动清理失效的旧记录，请前往系统设置重新授予以下权限：");
    // The same order whatever order the prompt lists them in.
    if (has(Kind::appManagement))
        request.bullets.push_back({uuid_text::random(), "app.badge.checkmark",
                                   localized("App 管理权限：用于迁移、替换或还原“应用程序”文件夹中的应用。")});
    if (has(Kind::fullDiskAccess))
        request.bullets.push_back({uuid_text::random(), "lock.shield",
                                   localized("完全磁盘访问权限：用于读取和迁移受系统保护的应用数据目录。")});
    // Full disk access decides the hint, also when both permissions are named.
    request.detail =
        has(Kind::fullDiskAccess)
            ? localized("若系统设置中仍看到已开启的旧版 Moorwick，请在“准备情况”中点击“清理旧版授权记录”，或选中旧条目点左下角“-”移除后再重新拖入。")
            : localized("前往设置后，将悬浮提示中的 Moorwick 图标拖入列表并打开开关即可；若仍见已开启的旧条目，请先点“-”移除再重新添加。");
    request.cancelTitle = localized("稍后再说");
    // An empty function instead of an unset one, so it can be called and does nothing.
    request.onCancel = [] {};

    WarningAction action;
    action.style = WarningActionStyle::preferred;
    action.isDefault = true;
    // Compares the whole list, so only a list of exactly one entry leads to a settings pane. Both
    // permissions, an empty list or a repeated entry end in the readiness check.
    if (prompt.permissions == std::vector<Kind>{Kind::appManagement}) {
        action.title = localized("前往「App 管理」设置");
        // The callback is copied because the actions parameter is gone once this function returns.
        // An unset callback makes the button do nothing.
        action.handler = [open = actions.openSettings] { if (open) open(Kind::appManagement); };
    } else if (prompt.permissions == std::vector<Kind>{Kind::fullDiskAccess}) {
        action.title = localized("前往「完全磁盘访问权限」设置");
        action.handler = [open = actions.openSettings] { if (open) open(Kind::fullDiskAccess); };
    } else {
        action.title = localized("打开准备情况检查");
        action.handler = [open = actions.openReadinessCheck] { if (open) open(); };
    }
    request.actions.push_back(std::move(action));
    return request;
}

}  // namespace moorwick
