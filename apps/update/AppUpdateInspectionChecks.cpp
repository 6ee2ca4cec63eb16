/*
 * Ties the update mechanism found in an application to one list row, and later checks that the
 * finding still holds. Key::make condenses the identity and file facts into a comparable value.
 * verifiedPreview resolves the bundle afresh, builds a new key and, only if it equals the stored
 * one, runs apply on a copy of the row. apply turns the mechanism into a route through routeOf and
 * then reads that route to decide on locking, so the route has to be assigned first.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/model/AppUpdateInspection.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

namespace moorwick {
namespace {

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The route of a mechanism for one row: a Tauri updater that needs its
// temporary folder on the application's volume works in place, on the
// temporary folder's volume, or through a stub prepared for it.
AppUpdateRoute routeOf(const AppUpdateRoute::Mechanism& mechanism, const ResolvedAppIdentity& identity,
                       const std::string& bundlePath, const std::optional<std::string>& localEntry,
                       const std::string& status) {
    // A known mechanism already carries its route; only the Tauri case needs the facts of the row.
    if (mechanism.kind() == AppUpdateRoute::Mechanism::Kind::known) return mechanism.route();
    struct stat st{};
    // A failed lstat counts as a link, so a path that can't be examined is never taken for an
    // application in place.
    const bool bundleIsLink = ::lstat(bundlePath.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
    const bool inPlace =
        !localEntry && status == app_status::local && !bundleIsLink &&
        volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(bundlePath)) == identity.realAppPath;
    if (inPlace || TauriUpdateSupport::sharesSystemTemporaryVolume(identity.realAppPath) == true)
        return AppUpdateRoute::independent();
    auto prepared = AppPortalMaintenance::preparedTauriIdentifier(
        localEntry ? *localEntry : bundlePath, identity.realAppPath, TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory);
    // A stub prepared for another identifier doesn't count and leaves the route unknown.
    return prepared == identity.bundleIdentifier ? AppUpdateRoute::independent() : AppUpdateRoute::unknown();
}

}  // namespace

std::optional<AppUpdateInspection::Key> AppUpdateInspection::Key::make(const ResolvedAppIdentity& identity,
                                                                        const std::optional<BundleFileStatus>& info) {
    if (!info) return std::nullopt;
    // One of the two is enough: version 2.1 without a build still gives a key. With neither, an
    // update that keeps the same inode would go unnoticed.
    if (!nonEmpty(identity.shortVersion) && !nonEmpty(identity.buildVersion)) return std::nullopt;
    Key key;
    key.revision = 1;
    key.realPath = identity.realAppPath;
    key.bundleIdentifier = identity.bundleIdentifier;
    key.version = identity.shortVersion;
    key.build = identity.buildVersion;
    // The device as the platform's 32-bit dev_t holds it.
    key.device = static_cast<int32_t>(static_cast<uint32_t>(info->device));
    key.inode = info->inode;
    return key;
}

void AppUpdateInspection::apply(const AppUpdateRoute::Mechanism& mechanism, AppItem& row,
                                const ResolvedAppIdentity& identity, const std::optional<BundleFileStatus>& info,
                                const std::string& bundlePath, const std::optional<std::string>& localEntry) {
    row.updateRoute = routeOf(mechanism, identity, bundlePath, localEntry, row.status);
    row.bodyMigrationPolicy = appBodyMigrationPolicy(identity.bundleIdentifier);
    // Without file facts the value stays empty, which keeps "not known" apart from "not locked".
    row.bundleIsLocked = info ? std::optional<bool>((info->flags & file_flags::userImmutable) != 0) : std::nullopt;
    const std::string& id = identity.bundleIdentifier;
    // These two stay unlocked whatever their route; the branch below would otherwise lock them for
    // a sparkle or shipIt route.
    if (id == "com.tencent.workbuddy.mac" || id == "com.netease.163music") {
        row.needsLock = false;
    } else {
        // Other routes leave needsLock as the row brought it.
        auto kind = row.updateRoute.kind();
        if (kind == AppUpdateRoute::Kind::sparkle || kind == AppUpdateRoute::Kind::shipIt ||
            kind == AppUpdateRoute::Kind::nativeShipIt)
            row.needsLock = true;
    }
}

std::optional<AppItem> AppUpdateInspection::verifiedPreview(const AppItem& row) const {
    const std::string bundle = row.bundlePath ? *row.bundlePath : row.path;
    auto resolution = AppIdentityResolver::resolve(bundle);
    const ResolvedAppIdentity* identity = AppIdentityResolver::identity(resolution);
    if (!identity) return std::nullopt;
    auto info = BundleFileStatus::read(identity->realAppPath);
    if (!info) return std::nullopt;
    auto current = Key::make(*identity, info);
    // A mismatch means the stored mechanism may describe another build, so no preview is given.
    if (!current || !(*current == key)) return std::nullopt;
    AppItem preview = row;
    preview.isAppStoreApp = isAppStoreApp;
    preview.isIOSApp = isIOSApp;
    preview.isSystemApp = isSystemApp;
    if (preview.appCount == 1 && !preview.isFolder) preview.containerKind = AppContainerKind::singleAppContainer;
    // The stored mechanism is combined with the identity and file facts just read, not with those
    // of the earlier inspection.
    apply(mechanism, preview, *identity, info, bundle, localEntry);
    return preview;
}

}  // namespace moorwick
