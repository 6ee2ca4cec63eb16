#pragma once
// The workspace's application notifications: one of the user's applications
// (a process whose executable lies in an application bundle) started, or one
// ended. The process table is compared with the one seen a moment before and
// each change is posted to the center below, on its watching thread: a
// launch once per look, an ending once per application, with its bundle
// identifier (empty when it had none) as the notification's object.
namespace moorwick {
class NotificationCenter;
}

namespace moorwick::workspace {

namespace notification {
inline constexpr const char* didLaunchApplication = "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr const char* didTerminateApplication = "NSWorkspaceDidTerminateApplicationNotification";
// The computer woke from sleep. Posted on the volume center by a system that
// sleeps; this build's host has no sleep of its own, so nothing posts it here.
inline constexpr const char* didWake = "NSWorkspaceDidWakeNotification";
}  // namespace notification

// The center application launches and terminations are posted on; watching
// starts with the first call and looks at the process table once a second.
NotificationCenter& applicationNotificationCenter();

}  // namespace moorwick::workspace
