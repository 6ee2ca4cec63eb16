/*
 * Decides which actions a row's menu offers and whether the row carries a repair button. Both
 * functions look only at the application's state and at which callbacks exist; they return
 * descriptions with untranslated titles and perform nothing. The order in which items are appended
 * is the order of the menu.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/AppRowMenu.hpp"

#include "apps/model/AppStatus.hpp"
#include "platform/portable/PathComponents.hpp"

#include <QString>

namespace moorwick {

namespace {

bool hasAppExtension(const AppItem& app) {
    // The bundle path wins over the plain path when there is one. Case is ignored, so "Tool.APP"
    // counts as well.
    auto extension = path_components::pathExtension(app.bundlePath ? *app.bundlePath : app.path);
    return QString::fromStdString(extension).compare(QStringLiteral("app"), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::vector<AppRowMenuItem> appRowMenuItems(const AppItem& app, const AppRowCallbacks& callbacks,
                                            bool showDeleteLinkButton) {
    using Action = AppRowMenuItem::Action;
    std::vector<AppRowMenuItem> items;
    items.push_back({Action::revealInFinder, textKey("在 Finder 中显示")});
    // While a task can be viewed, the menu ends here with two items, so no action that changes the
    // application is offered beside it.
    if (callbacks.onViewTask) {
        items.push_back({Action::viewTask, textKey("查看进度"), true, false, true});
        return items;
    }
    // The conditions below are independent, so one application can collect several items. Deleting
    // the link is the one change that depends on no callback: a linked application needs
    // showDeleteLinkButton, while orphaned and unavailable ones get the item regardless.
    const auto& s = app.status;
    if ((s == app_status::linked || s == app_status::partiallyLinked) && callbacks.onRepairDock)
        items.push_back({Action::repairDock, textKey("修复 Dock 图标"), true, false, true});
    if ((s == app_status::local || s == app_status::pendingMoveOut) && !app.isSystemApp &&
        callbacks.onMoveOutWholeSymlink)
        items.push_back({Action::moveOutWholeSymlink, textKey("使用传统链接迁移"), true, false, true});
    if ((app.signatureReplaced || app.signatureCheckUnavailable) && callbacks.onRepairSignature)
        items.push_back({Action::repairSignature, app.signatureCheckUnavailable ? textKey("检查签名") : textKey("查看修复步骤"), true,
                         false, true});
    // A running application keeps this item but disabled, whereas the other conditions leave it
    // out altogether.
    if (!app.isResigned && !app.isFolder && !app.isSystemApp && s != app_status::orphanedLink &&
        s != app_status::unavailable && hasAppExtension(app) &&
        callbacks.onResign)
        items.push_back({Action::resign, textKey("重签名此应用"), !app.isRunning, false, true});
    // Also offered when the signature could not be checked, even if the application is not marked
    // as re-signed.
    if (callbacks.onRestoreSignature && (app.isResigned || app.signatureCheckUnavailable))
        items.push_back({Action::restoreSignature, textKey("恢复原始签名"), true, false, true});
    // A portal whose drive is away may still be removed (the drive may never
    // come back); it is a portal like any other, not an orphaned link.
    if ((showDeleteLinkButton && s == app_status::linked) || s == app_status::orphanedLink ||
        s == app_status::unavailable)
        items.push_back({Action::deleteLink, s == app_status::orphanedLink ? textKey("删除孤立链接") : textKey("删除本地入口"), true, true,
                         true});
    return items;
}

std::optional<AppRowRepairButton> appRowRepairButton(const AppItem& app, const AppRowCallbacks& callbacks,
                                                     bool showsStatus) {
    if (!showsStatus || callbacks.onViewTask || !callbacks.onRepairSignature) return std::nullopt;
    if (!app.signatureReplaced && !app.signatureCheckUnavailable) return std::nullopt;
    // When both flags are set, the unavailable check wins over the replaced signature, as it does
    // for the title in the menu.
    if (app.signatureCheckUnavailable) return AppRowRepairButton{textKey("检查签名"), "arrow.clockwise", textKey("检查签名")};
    return AppRowRepairButton{textKey("修复"), "wrench.and.screwdriver", textKey("查看修复步骤")};
}

}  // namespace moorwick
