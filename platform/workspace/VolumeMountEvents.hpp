#pragma once
// The workspace's volume notifications: a volume appearing under /Volumes is
// "did mount", one disappearing is "did unmount". The kernel tells of every
// change of the mount table; the table is compared with the last one seen
// and the changes under /Volumes are posted to the workspace's own
// notification center, on its monitor thread.
#include <string>

namespace moorwick {
class NotificationCenter;
}

namespace moorwick::workspace {

namespace notification {
inline constexpr const char* didMount = "NSWorkspaceDidMountNotification";
inline constexpr const char* didUnmount = "NSWorkspaceDidUnmountNotification";
inline constexpr const char* willUnmount = "NSWorkspaceWillUnmountNotification";
}  // namespace notification

// The center volume notifications are posted on; watching the mount table
// starts with the first call.
NotificationCenter& notificationCenter();

}  // namespace moorwick::workspace
