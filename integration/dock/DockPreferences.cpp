/*
 * Connects the Dock shortcut service to the real Dock domain. The store's closures share one
 * preferences object, turn its failures into the service's own errors and check for administrator
 * control before a write. The shared service is put together here from that store, the file system
 * bookmarks, the delayed Dock restart and the Tauri identifier lookup.
 */
#include "integration/dock/DockPreferences.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "integration/dock/DockReloadScheduler.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/files/Bookmark.hpp"

#include <memory>

namespace moorwick::dock_preferences {

namespace {

// True is the Boolean true or a number equal to 1; anything else is unset.
bool readsAsTrue(const std::optional<plist::Value>& value) {
    // Integers and reals are compared with 1 exactly, so 2 does not count as true, and neither
    // does the text "1".
    if (!value) return false;
    if (value->isBool()) return *value->boolValue();
    if (value->isInteger()) return *value->integerValue() == 1;
    if (value->isReal()) return *value->realValue() == 1.0;
    return false;
}

}  // namespace

// Two kinds of evidence count: a forced key, whatever its value, and a lock flag that reads as
// true, whether forced or not.
bool preferencesAreManaged(const ApplicationPreferences& preferences) {
    return preferences.isForced(key) || preferences.isForced("static-apps") ||
           readsAsTrue(preferences.copyAppValue("contents-immutable")) ||
           readsAsTrue(preferences.copyAppValue("static-only"));
}

// Each closure holds the shared pointer, so the preferences object lives as long as any copy of
// the store.
DockShortcutService::Store store(std::shared_ptr<ApplicationPreferences> preferences) {
    DockShortcutService::Store s;
    s.read = [preferences]() -> std::optional<plist::Value> {
        // Synchronizing comes before the copy so that changes made by other processes, the Dock
        // among them, are seen. The service relies on this when it reads the list again to detect
        // a concurrent change.
        if (auto unreadable = preferences->synchronize())
            throw DockShortcutService::error(DockShortcutService::ShortcutError::preferencesReadFailed)
                .withUnderlying(*unreadable);
        try {
            return preferences->copyValue(key);
        } catch (const std::exception&) {
            throw DockShortcutService::error(DockShortcutService::ShortcutError::preferencesReadFailed);
        }
    };
    s.write = [preferences](const plist::Array& tiles) {
        // Asked again at the moment of writing, since control of the list may have changed after
        // the service's own check.
        if (preferencesAreManaged(*preferences))
            throw DockShortcutService::error(DockShortcutService::ShortcutError::managedPreferences);
        try {
            preferences->setValue(key, plist::Value(tiles));
        } catch (const Error& e) {
            throw DockShortcutService::error(DockShortcutService::ShortcutError::preferencesWriteFailed).withUnderlying(e);
        }
    };
    s.isManaged = [preferences] { return preferencesAreManaged(*preferences); };
    return s;
}

DockShortcutService::Store currentUser() { return store(std::make_shared<ApplicationPreferences>(domain)); }

DockShortcutService::Bookmarks fileSystemBookmarks() {
    return {[](const std::string& path) { return bookmark::create(path); },
            [](const plist::Data& data) { return bookmark::resolve(data); }};
}

}  // namespace moorwick::dock_preferences

namespace moorwick {

DockShortcutService& DockShortcutService::shared() {
    // The empty third argument makes the constructor fall back to `readApplicationIdentifier`. The
    // reload only schedules a restart, so a redirect returns without waiting for the Dock. The
    // service is never deleted and can be used until the process ends.
    static auto* service = new DockShortcutService(
        dock_preferences::currentUser(), dock_preferences::fileSystemBookmarks(), {},
        [] { DockReloadScheduler::shared().schedule(); },
        [](const std::string& local, const std::string& external) {
            return AppPortalMaintenance::preparedTauriIdentifier(local, external, std::nullopt);
        });
    return *service;
}

}  // namespace moorwick
