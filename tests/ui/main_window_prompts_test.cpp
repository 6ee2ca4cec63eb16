// The sheet asking to grant system permissions again: its bullets keep one
// order whatever order the prompt names them in, and its one action leads to
// the right place for the permissions named.
#include "ui/main-window/LegacyPermissionPrompt.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Kind = LegacyPermissionResetter::PermissionKind;

// Runs one prompt per combination of permissions and then calls its action, so that the button's
// title and the place it leads to are checked together.
TEST(LegacyPermissionPromptTest, BulletsDetailAndActionFollowTheMissingPermissions) {
    const std::string dragDetail =
        "前往设置后，将悬浮提示中的 Moorwick 图标拖入列表并打开开关即可；若仍见已开启的旧条目，请先点“-”移除再重新添加。";
    const std::string fullDiskDetail =
        "若系统设置中仍看到已开启的旧版 Moorwick，请在“准备情况”中点击“清理旧版授权记录”，或选中旧条目点左下角“-”移除后再重新拖入。";
    struct Case {
        std::vector<Kind> permissions;
        std::vector<std::string> bulletIcons;
        std::string detail;
        std::string action;
        std::string opened;  // what the action opened
    };
    // The first case names full disk access first, yet expects the App Management icon first. Both
    // permissions or none lead to the readiness check, a single one to its own settings page. The
    // full disk detail wins whenever that permission is named.
    const Case cases[] = {
        {{Kind::fullDiskAccess, Kind::appManagement}, {"app.badge.checkmark", "lock.shield"}, fullDiskDetail,
         "打开准备情况检查", "readiness"},
        {{Kind::appManagement}, {"app.badge.checkmark"}, dragDetail, "前往「App 管理」设置", "appManagement"},
        {{Kind::fullDiskAccess}, {"lock.shield"}, fullDiskDetail, "前往「完全磁盘访问权限」设置", "fullDiskAccess"},
        {{}, {}, dragDetail, "打开准备情况检查", "readiness"},
    };
    for (const auto& c : cases) {
        // Starts empty for each case, so an action that calls neither callback fails the
        // comparison at the end.
        std::string opened;
        LegacyPermissionPromptActions actions;
        actions.openSettings = [&](Kind kind) { opened = kind == Kind::appManagement ? "appManagement" : "fullDiskAccess"; };
        actions.openReadinessCheck = [&] { opened = "readiness"; };
        LegacyPermissionResetter::ResetPrompt prompt;
        prompt.permissions = c.permissions;
        auto request = makeLegacyPermissionResetRequest(prompt, actions);
        std::vector<std::string> icons;
        for (const auto& bullet : request.bullets) icons.push_back(bullet.icon);
        EXPECT_EQ(icons, c.bulletIcons) << c.action;
        EXPECT_EQ(request.detail, c.detail) << c.action;
        EXPECT_EQ(request.title, "需要重新授予系统权限");
        EXPECT_EQ(request.cancelTitle, "稍后再说");
        // Fatal, because the lines below index the first action. A failure here also ends the
        // cases that remain.
        ASSERT_EQ(request.actions.size(), 1u);
        EXPECT_EQ(request.actions[0].title, c.action);
        EXPECT_TRUE(request.actions[0].isDefault);
        request.actions[0].handler();
        EXPECT_EQ(opened, c.opened) << c.action;
    }
}
