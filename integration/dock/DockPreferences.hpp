#pragma once
// The current user's Dock list: the preference store, bookmarks and the
// restart the shared Dock service works with.
#include "integration/dock/DockShortcutService.hpp"

namespace moorwick {

class ApplicationPreferences;

namespace dock_preferences {

inline constexpr const char* domain = "com.apple.dock";
inline constexpr const char* key = "persistent-apps";

// The store of a Dock domain: reads synchronize first, writes are refused
// while the list is managed.
DockShortcutService::Store store(std::shared_ptr<ApplicationPreferences> preferences);
DockShortcutService::Store currentUser();
// An administrator controls the list: "persistent-apps" or "static-apps"
// forced, or "contents-immutable" or "static-only" true.
bool preferencesAreManaged(const ApplicationPreferences& preferences);
DockShortcutService::Bookmarks fileSystemBookmarks();

}  // namespace dock_preferences
}  // namespace moorwick
