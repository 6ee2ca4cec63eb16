/*
 * Decides what a local entry is and what it leads to. Three kinds of evidence are read in a fixed
 * order: a link in place of the bundle, links for parts of its Contents, and a launcher stub that
 * records a path. Folders use a mirror marker or a link instead. The detect functions turn a
 * target into a status through linkStatus, while isLocalApp and localFolderLinkStatus compare it
 * with a given external path. The external index at the end serves version comparison, and its
 * keys must be built the same way on storing and on lookup.
 */
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/portable/PathEntry.hpp"

#include <sys/stat.h>

namespace moorwick {
namespace {

namespace status = app_status;

// Tried in this order, outermost first, and the callers build full paths by plain appending, so
// each item needs its leading slash.
constexpr const char* linkedComponents[] = {"/Contents", "/Contents/MacOS", "/Contents/Resources",
                                            "/Contents/Frameworks"};

using path_target::exists;

// Used where the text of a path matters, such as a prefix test; canonicalPath is used to decide
// whether two paths mean the same object.
std::string standardPath(const std::string& path) { return volume_facts::standardizedPath(path); }
std::string canonicalPath(const std::string& path) { return AppRunningState::canonicalPath(path); }

// The device of the volume that holds the object (links followed).
std::optional<uint64_t> volumeIdentifier(const std::string& path) {
    struct stat st{};
    // A missing object gives no device, and so does the target of a portal whose drive is away.
    // Callers need another way to decide then.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
}

// What a portal to `target` is: linked while the target is there; while the
// whole drive under /Volumes that held it is away (its folder gone, or no
// longer a volume of its own), unavailable; otherwise orphaned.
const char* linkStatus(const std::string& target) {
    if (exists(target)) return status::linked;
    const std::string path = standardPath(target);
    // A target outside /Volumes has no separate drive that could return, so if it is missing the
    // link is orphaned.
    if (path.rfind("/Volumes/", 0) != 0) return status::orphanedLink;
    // The prefix /Volumes/ is nine characters long, so the search starts at the volume's name. For
    // /Volumes/Disk/Apps/Foo.app it finds the slash at 13 and root is /Volumes/Disk. If no slash
    // follows, the whole path is the root.
    const std::string root = path.substr(0, path.find('/', 9));
    if (!exists(root)) return status::unavailable;
    // The folder can remain in /Volumes without a drive on it. The mount that contains it then
    // starts elsewhere, so comparing mount points tells a leftover folder from a mounted volume.
    auto mount = volume_facts::mountContaining(root);
    const bool mounted = mount && volume_facts::standardizedPath(mount->mountPoint) == root;
    return mounted ? status::orphanedLink : status::unavailable;
}

// The path a stub portal's target file names, trimmed; empty when none.
std::string recordedStubTarget(const std::string& bundle) {
    // A missing file and a blank one both give an empty string, which callers take as the sign to
    // look in the launcher script.
    auto text = small_file::read(bundle + "/Contents/Resources/real_app_path.txt");
    return text ? whitespace::trimmed(*text) : std::string();
}

}  // namespace

bool AppScanner::isCrossVolumeLink(const std::string& portal, const std::string& target) {
    // The portal's parent is examined, not the portal: stat follows links, so the portal itself
    // would report its target's device and the two would always agree.
    auto from = volumeIdentifier(path_components::parent(portal));
    auto to = volumeIdentifier(target);
    if (from && to) return *from != *to;
    // At least one side could not be examined, typically because the drive is away, so the path
    // decides: a target under /Volumes counts as another volume.
    return standardPath(target).rfind("/Volumes/", 0) == 0;
}

std::string AppScanner::detectLocalAppStatus(const std::string& bundle) {
    std::optional<std::string> target = resolveSymlinkDestination(bundle);
    if (!target)
        for (const char* component : linkedComponents)
            if ((target = resolveSymlinkDestination(bundle + component))) break;
    if (target) {
        // A link that stays on one volume has moved nothing off it, so the application still
        // counts as local.
        if (!isCrossVolumeLink(bundle, *target)) return status::local;
        return linkStatus(*target);
    }
    // A file called launcher proves nothing by itself. If neither the text file nor the script
    // names a path, the bundle is an ordinary local application.
    if (exists(bundle + "/Contents/MacOS/launcher")) {
        std::string path = recordedStubTarget(bundle);
        if (path.empty())
            if (auto script = small_file::read(bundle + "/Contents/MacOS/launcher"))
                path = portal_launcher_script::realAppPath(*script).value_or("");
        if (!path.empty()) return linkStatus(path);
    }
    return status::local;
}

std::string AppScanner::detectLocalFolderStatus(const std::string& folder) {
    // A mirror is a real folder with a marker, so the marker is asked first and the link second.
    // With neither, the folder is local.
    if (auto external = AppMigrationService::folderMirrorExternalPath(folder)) return linkStatus(*external);
    if (auto target = resolveSymlinkDestination(folder)) return linkStatus(*target);
    return status::local;
}

// Uses the same order of evidence as detectLocalAppStatus but returns the path. The target may no
// longer exist, so callers that need it on disk must test that themselves.
std::optional<std::string> AppScanner::externalTargetForLocalApp(const std::string& local) {
    if (auto target = resolveSymlinkDestination(local)) return target;
    for (const char* component : linkedComponents)
        if (auto target = resolveSymlinkDestination(local + component)) return enclosingAppBundlePath(*target);
    if (exists(local + "/Contents/MacOS/launcher")) return resolveExternalRealApp(local);
    return std::nullopt;
}

bool AppScanner::sameResolvedTarget(const std::string& a, const std::string& b) {
    return canonicalPath(a) == canonicalPath(b);
}

bool AppScanner::isLocalApp(const std::string& local, const std::string& external) {
    const std::string e = standardPath(external);
    // A link in place of the whole bundle settles the question either way, and nothing further is
    // tried.
    if (auto target = resolveSymlinkDestination(local)) return sameResolvedTarget(*target, e);
    for (const char* component : linkedComponents)
        if (auto target = resolveSymlinkDestination(local + component))
            if (sameResolvedTarget(*target, e + component)) return true;
    if (exists(local + "/Contents/MacOS/launcher")) {
        std::string path = recordedStubTarget(local);
        if (!path.empty()) return sameResolvedTarget(path, e);
        // The iOS stub names its target in its script, quote escapes and all.
        if (auto script = small_file::read(local + "/Contents/MacOS/launcher"))
            if (auto named = portal_launcher_script::realAppPath(*script)) return sameResolvedTarget(*named, e);
    }
    return false;
}

// An empty result means the local folder is not tied to this external folder at all. That differs
// from unlinked, which means it is marked as its mirror but no member is linked.
std::optional<std::string> AppScanner::localFolderLinkStatus(const std::string& localFolder,
                                                             const std::string& externalFolder,
                                                             const std::vector<std::string>& externalApps) {
    if (auto target = resolveSymlinkDestination(localFolder))
        return sameResolvedTarget(*target, externalFolder) ? std::optional<std::string>(status::linked) : std::nullopt;
    auto marked = AppMigrationService::folderMirrorExternalPath(localFolder);
    if (!marked || !sameResolvedTarget(*marked, externalFolder)) return std::nullopt;
    size_t linked = 0;
    for (const auto& app : externalApps) {
        const std::string local = path_components::appending(localFolder, path_components::lastComponent(app));
        struct stat st{};
        // lstat sees the entry itself, so a link counts as present even when its target is gone.
        if (::lstat(local.c_str(), &st) == 0 && isLocalApp(local, app)) ++linked;
    }
    // With three members, three linked give linked, none gives unlinked, and one or two give
    // partiallyLinked. The test for an empty list keeps zero of zero from counting as linked.
    if (!externalApps.empty() && linked == externalApps.size()) return std::string(status::linked);
    if (linked == 0) return std::string(status::unlinked);
    return std::string(status::partiallyLinked);
}

bool AppScanner::matchesRunningApp(const std::string& url, const AppRunningState::Snapshot& snapshot) {
    if (snapshot.empty()) return false;
    auto indexed = [&](const std::string& path) {
        // Both spellings are looked up, so a match on either form is enough.
        return snapshot.paths.count(standardPath(path)) || snapshot.paths.count(canonicalPath(path));
    };
    if (!AppRunningState::isStubPortalBundle(url)) return indexed(url);
    // A stub is judged by the application it starts. When no target can be found, the question
    // goes to AppRunningState with the stub's own path.
    if (auto target = externalTargetForLocalApp(url)) return indexed(*target);
    return AppRunningState::isRunning(url, snapshot);
}

// No folder gives no index, while a folder without usable entries gives an empty one. Where two
// applications share a key, the later one replaces the earlier.
std::optional<AppScanner::ExternalComparisonIndex> AppScanner::makeExternalComparisonIndex(
    const std::optional<std::string>& folder) {
    if (!folder) return std::nullopt;
    ExternalComparisonIndex index;
    auto add = [&](const std::string& bundle, const std::string& container) {
        ExternalComparableApp app{standardPath(bundle), standardPath(container), readBundleIdentifier(bundle),
                                  readBundleVersion(bundle)};
        if (app.bundleID && !app.bundleID->empty()) index.byBundleIdentifier[ascii_case::lowercased(*app.bundleID)] = app;
        index.byName[normalizedName(path_components::lastComponent(bundle))] = app;
        // A container can be found by its folder name as well as by its bundle name. For a bare
        // bundle both lines write the same key.
        index.byName[normalizedName(path_components::lastComponent(container))] = app;
    };
    for (const auto& item : AppSearchExclusionService::applicationItems(*folder)) {
        if (path_components::pathExtension(item) == "app") {
            add(item, item);
            continue;
        }
        auto members = appBundlesInsideFolderPortal(item);
        // A folder with several applications is left out, as it does not stand for a single one.
        if (members.size() == 1) add(members.front(), item);
    }
    return index;
}

std::optional<AppScanner::ExternalComparableApp> AppScanner::matchingExternalApp(const std::string& bundle,
                                                                                 const std::string& fallbackName,
                                                                                 const ExternalComparisonIndex& index) {
    auto identifier = readBundleIdentifier(bundle);
    if (identifier && !identifier->empty()) {
        auto it = index.byBundleIdentifier.find(ascii_case::lowercased(*identifier));
        // A known identifier that is not in the index ends the search. Falling back to names here
        // could pair two different applications that happen to share one.
        if (it == index.byBundleIdentifier.end()) return std::nullopt;
        return it->second;
    }
    // Reached only when the bundle has no usable identifier.
    for (const auto& name : {fallbackName, path_components::lastComponent(bundle)})
        if (auto it = index.byName.find(normalizedName(name)); it != index.byName.end()) return it->second;
    return std::nullopt;
}

}  // namespace moorwick
