/*
 * Fills in a warning sheet request that asks the user to move the program, and hands the installed
 * check and the opening of the folder to other modules. Nothing is shown or stored here: the
 * caller presents the returned request.
 */
#include "ui/kit/AppInstallationLocation.hpp"

#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "ui/kit/DocumentationLink.hpp"

namespace moorwick::AppInstallationLocation {

WarningSheetRequest makeGuidanceRequest(std::function<void()> onOpenApplications) {
    // An empty function becomes the default opener, whose bool result is dropped, so the button
    // has something to call in either case.
    if (!onOpenApplications) onOpenApplications = [] { openApplicationsFolder(); };
    WarningSheetRequest r;
    r.title = localized("请先将 Moorwick 放入“应用程序”文件夹");
    r.icon = "folder.badge.plus";
    r.tint = "accent";
    // The text comes from the failure type itself, so this sheet and that failure read alike.
    r.intro = localizedDescription(AppInstallationLocationFailure());
    r.bullets = {
        WarningBullet{uuid_text::random(), "checkmark.shield",
                      localized("macOS 要求在受信任的「应用程序」目录中运行，才能迁移数据目录、使用应用库映像、安装后台代理与设置隐私权限")},
        WarningBullet{uuid_text::random(), "externaldrive", localized("浏览列表、扫描应用、迁移应用和将已有数据迁回本机不受此限制")},
        WarningBullet{uuid_text::random(), "arrow.right.doc.on.clipboard",
                      localized("移动 Moorwick 本身不会影响已迁移的应用或外部存储数据")},
    };
    r.documentationURL = DocumentationLink::pageURL("faststart", std::string("install"));
    r.cancelTitle = localized("取消");
    // A callable that does nothing, since calling an empty std::function would throw.
    r.onCancel = [] {};
    r.actions = {WarningAction{localized("打开应用程序文件夹"), WarningActionStyle::preferred, true, false, false,
                               std::move(onOpenApplications)}};
    return r;
}

bool isInstalled() { return LaunchAgentTools::runsFromApplicationsFolder(); }

bool openApplicationsFolder() { return revealInFileViewer({"/Applications"}); }

}  // namespace moorwick::AppInstallationLocation
