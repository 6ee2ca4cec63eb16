#include "ui/app-list/AppRowMenu.hpp"

#include "apps/model/AppStatus.hpp"
#include "platform/portable/PathComponents.hpp"

#include <QString>

namespace moorwick {

namespace {

bool hasAppExtension(const AppItem& app) {
    auto extension = path_components::pathExtension(app.bundleURL ? *app.bundleURL : app.path);
    return QString::fromStdString(extension).compare(QStringLiteral("app"), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::vector<AppRowMenuItem> appRowMenuItems(const AppItem& app, const AppRowCallbacks& callbacks,
                                            bool showDeleteLinkButton) {
    using Action = AppRowMenuItem::Action;
    std::vector<AppRowMenuItem> items;
    items.push_back({Action::revealInFinder, "在 Finder 中显示"});
    if (callbacks.onViewTask) {
        items.push_back({Action::viewTask, "查看进度", true, false, true});
        return items;
    }
    const auto& s = app.status;
    if ((s == app_status::linked || s == app_status::partiallyLinked) && callbacks.onRepairDock)
        items.push_back({Action::repairDock, "修复 Dock 图标", true, false, true});
    if ((s == app_status::local || s == app_status::pendingMoveOut) && !app.isSystemApp &&
        callbacks.onMoveOutWholeSymlink)
        items.push_back({Action::moveOutWholeSymlink, "使用传统链接迁移", true, false, true});
    if ((app.signatureReplaced || app.signatureCheckUnavailable) && callbacks.onRepairSignature)
        items.push_back({Action::repairSignature, app.signatureCheckUnavailable ? "检查签名" : "查看修复步骤", true,
                         false, true});
    if (!app.isResigned && !app.isFolder && !app.isSystemApp && s != app_status::orphanedLink &&
        s != app_status::unavailable && hasAppExtension(app) &&
        callbacks.onResign)
        items.push_back({Action::resign, "重签名此应用", !app.isRunning, false, true});
    if (callbacks.onRestoreSignature && (app.isResigned || app.signatureCheckUnavailable))
        items.push_back({Action::restoreSignature, "恢复原始签名", true, false, true});
    // A portal whose drive is away may still be removed (the drive may never
    // come back); it is a portal like any other, not an orphaned link.
    if ((showDeleteLinkButton && s == app_status::linked) || s == app_status::orphanedLink ||
        s == app_status::unavailable)
        items.push_back({Action::deleteLink, s == app_status::orphanedLink ? "删除孤立链接" : "删除本地入口", true, true,
                         true});
    return items;
}

std::optional<AppRowRepairButton> appRowRepairButton(const AppItem& app, const AppRowCallbacks& callbacks,
                                                     bool showsStatus) {
    if (!showsStatus || callbacks.onViewTask || !callbacks.onRepairSignature) return std::nullopt;
    if (!app.signatureReplaced && !app.signatureCheckUnavailable) return std::nullopt;
    if (app.signatureCheckUnavailable) return AppRowRepairButton{"检查签名", "arrow.clockwise", "检查签名"};
    return AppRowRepairButton{"修复", "wrench.and.screwdriver", "查看修复步骤"};
}

}  // namespace moorwick
