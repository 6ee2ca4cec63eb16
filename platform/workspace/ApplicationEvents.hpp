#pragma once
// The workspace's application notifications: one of the user's applications
// (a process whose executable lies in an application bundle) started, or one
// ended. The process table is compared with the one seen a moment before and
// each change is posted to the center below, on its watching thread.
namespace moorwick {
class NotificationCenter;
}

namespace moorwick::workspace {

namespace notification {
inline constexpr const char* didLaunchApplication = "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr const char* didTerminateApplication = "NSWorkspaceDidTerminateApplicationNotification";
}  // namespace notification

// The center application launches and terminations are posted on; watching
// starts with the first call and looks at the process table once a second.
NotificationCenter& applicationNotificationCenter();

}  // namespace moorwick::workspace
