/*
 * Sets a row's updater flags and update route from its bundle, reusing a cached inspection while
 * the application's key still matches. The identity is resolved first, since both the key and the
 * route depend on it. The cache is then read under mutex_, the bundle is inspected with the lock
 * released, and the lock is taken again to store the result. cachedUpdates_, infoPlistEntries_ and
 * knownInfoPlists_ are shared between calls and are touched here only under that lock.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

namespace moorwick {

AppUpdateInspection::Frameworks AppScanner::inspectedFrameworks(const std::string& bundle) {
    auto [electron, sparkle] = detectElectronAndSparkle(bundle);
    // Sparkle is decided first: a bundle with both frameworks gives {true, true, true, true} and
    // app-update.yml is not looked for. A custom updater alone gives {false, false, true, false},
    // so it does not ask for the lock.
    if (sparkle) return {electron, true, true, true};
    struct stat st{};
    if (electron && ::stat((bundle + "/Contents/Resources/app-update.yml").c_str(), &st) == 0)
        return {true, false, true, true};
    return {electron, false, hasCustomUpdater(bundle), false};
}

void AppScanner::inspectUpdate(AppItem& row, const std::string& bundlePath, const std::optional<std::string>& localEntry,
                               bool checkFrameworks) {
    if (row.isFolder) return;
    auto setFrameworks = [&](const AppUpdateInspection::Frameworks& f) {
        row.isElectronApp = f.electron;
        row.isSparkleApp = f.sparkle;
        row.hasSelfUpdater = f.selfUpdater;
        row.needsLock = f.needsLock;
    };
    auto reused = unchangedIdentity(bundlePath);
    auto resolution = reused ? AppIdentityResolver::Result(*reused) : AppIdentityResolver::resolve(bundlePath);
    const ResolvedAppIdentity* identity = AppIdentityResolver::identity(resolution);
    // Without an identity there is no key, so nothing is recorded and the row's update route is
    // left as it was.
    if (!identity) {
        if (checkFrameworks) setFrameworks(inspectedFrameworks(bundlePath));
        return;
    }
    auto info = BundleFileStatus::read(identity->realAppPath);
    auto key = AppUpdateInspection::Key::make(*identity, info);
    const std::string rowKey = volume_facts::standardizedPath(row.path);
    std::optional<AppUpdateInspection> reusable;
    bool recording = false;
    {
        std::lock_guard lock(mutex_);
        if (cachedUpdates_) {
            recording = true;
            auto it = cachedUpdates_->find(rowKey);
            // A key that could not be made matches nothing, so such an application is inspected
            // afresh on each call.
            if (it != cachedUpdates_->end() && key && it->second.key == *key) reusable = it->second;
        }
    }
    const AppUpdateRoute::Mechanism mechanism =
        reusable ? reusable->mechanism : AppUpdateRoute::detectMechanism(*identity);
    // A matching record may still lack frameworks, because it can stem from a call without
    // checkFrameworks; they are then read below and join the new record.
    std::optional<AppUpdateInspection::Frameworks> frameworks = reusable ? reusable->frameworks : std::nullopt;
    if (checkFrameworks) {
        const std::string resolved = volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(bundlePath));
        if (resolved == identity->realAppPath) {
            if (!frameworks) frameworks = inspectedFrameworks(bundlePath);
            setFrameworks(*frameworks);
        } else {
            // Frameworks read through a portal are never recorded for the real application.
            setFrameworks(inspectedFrameworks(bundlePath));
        }
    }
    AppUpdateInspection::apply(mechanism, row, *identity, info, bundlePath, localEntry);
    if (!recording || !key) return;
    AppUpdateInspection inspection{*key,           mechanism,        frameworks,      localEntry,
                                   row.isAppStoreApp, row.isIOSApp, row.isSystemApp};
    std::lock_guard lock(mutex_);
    // The record goes with the key it was read beside, so that the next scan
    // takes both again or neither.
    if (auto it = infoPlistEntries_.find(bundlePath); it != infoPlistEntries_.end() && it->second.record) {
        inspection.infoPlist = it->second.record;
        knownInfoPlists_[it->second.record->bundlePath] = {*it->second.record, *key};
    }
    row.updateInspection = inspection;
    // The cache is tested again because the lock was released after recording was set, and the
    // cache may have been dropped in between.
    if (cachedUpdates_) (*cachedUpdates_)[rowKey] = std::move(inspection);
}

}  // namespace moorwick
