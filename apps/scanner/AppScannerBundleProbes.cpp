/*
 * Answers questions about one bundle or portal by reading the file system: where a portal leads,
 * which store, iOS, Electron and updater traces a bundle carries, and how large it is. Path
 * resolution builds up in layers: a one-hop link reader, then the climb to the enclosing bundle,
 * then the portal resolver, and size calculation uses all three to choose the folder to walk. The
 * flag detectors combine folder listings with the facts infoPlistFacts returns, and without those
 * facts the file system evidence stands alone. Unreadable folders count as no evidence, so a
 * negative answer can also mean that nothing could be read.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "core/jobs/Probe.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/fs/TreeWalker.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/portable/PathEntry.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick {
namespace {

// Bounds the walk in calculateDirectorySize: the 500001st counted entry stops it before its own
// size is added.
constexpr int64_t sizeEntryLimit = 500000;

using path_target::exists;

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

// Whether a listing of the folder has an entry whose lower-cased name passes `test`.
template <typename Test>
bool listingHas(const std::string& folder, Test test) {
    // The test gets the lower-cased name first and the name as stored second, so each caller
    // chooses whether case matters. A folder that cannot be listed answers the same as an empty
    // one.
    auto listing = folder_listing::children(folder);
    if (!listing) return false;
    for (const auto& entry : *listing)
        if (test(ascii_case::lowercased(entry.name), entry.name)) return true;
    return false;
}

}  // namespace

// Reads one link and does not check that the target exists, so a dangling link still yields a
// path. Nothing is returned for a non-link or an empty target.
std::optional<std::string> AppScanner::resolveSymlinkDestination(const std::string& url) {
    auto text = destinationOfSymbolicLinkIfPresent(url);
    if (!text || text->empty()) return std::nullopt;
    if ((*text)[0] == '/') return volume_facts::standardizedPath(*text);
    // A relative target counts from the folder holding the link: "../Ext/A.app" read at
    // "/Applications/A.app" is joined as "/Applications/../Ext/A.app" before it is standardized.
    return volume_facts::standardizedPath(path_components::parent(url) + "/" + *text);
}

// Climbs to the nearest ancestor with the extension "app", the path itself included:
// "/V/A.app/Contents/MacOS" gives "/V/A.app", and inside a nested bundle the inner one wins. With
// no such ancestor the standardized input comes back, so the result need not be a bundle.
std::string AppScanner::enclosingAppBundlePath(const std::string& url) {
    const std::string start = volume_facts::standardizedPath(url);
    std::string current = start;
    while (path_components::pathExtension(current) != "app") {
        std::string parent = path_components::parent(current);
        // The root is its own parent; without this test the loop would never end.
        if (parent == current) return start;
        current = parent;
    }
    return current;
}

// Tries the link, then the recorded path file, then the launcher script. The two recorded paths
// must be absolute and exist, while a link's target is returned even when it is missing.
std::optional<std::string> AppScanner::resolveExternalRealApp(const std::string& portal) {
    if (auto target = resolveSymlinkDestination(portal)) return target;
    if (auto text = small_file::read(portal + "/Contents/Resources/real_app_path.txt")) {
        std::string path = whitespace::trimmed(*text);
        if (!path.empty() && path[0] == '/' && exists(path)) return volume_facts::standardizedPath(path);
    }
    if (auto script = small_file::read(portal + "/Contents/MacOS/launcher")) {
        auto path = portal_launcher_script::realAppPath(*script);
        if (path && (*path)[0] == '/' && exists(*path)) return volume_facts::standardizedPath(*path);
    }
    return std::nullopt;
}

std::vector<std::string> AppScanner::appBundlesInsideFolderPortal(const std::string& folder) {
    std::string listed;
    struct stat st{};
    // lstat does not follow links, so a real folder is listed in place and a link goes to the
    // branch below. There the returned bundle paths lie under the link's target, not under the
    // portal.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        listed = folder;
    } else if (auto target = resolveSymlinkDestination(folder)) {
        struct stat targetStatus{};
        if (::stat(target->c_str(), &targetStatus) != 0 || !S_ISDIR(targetStatus.st_mode)) return {};
        listed = *target;
    } else {
        return {};
    }
    auto listing = folder_listing::children(listed);
    if (!listing) return {};
    std::vector<std::string> bundles;
    for (const auto& entry : *listing)
        if (path_components::pathExtension(entry.name) == "app") bundles.push_back(entry.path);
    return bundles;
}

AppScanner::StoreFlags AppScanner::detectAppStoreAndIOSApp(const std::string& bundle) {
    const bool receipt = exists(bundle + "/Contents/_MASReceipt");
    const bool wrappedBundle = exists(bundle + "/WrappedBundle");
    // The extension is taken from the lower-cased name, so "Foo.APP" matches too.
    const bool wrapperApp = listingHas(bundle + "/Wrapper", [](const std::string& lower, const std::string&) {
        return path_components::pathExtension(lower) == "app";
    });
    const auto facts = infoPlistFacts(bundle);
    StoreFlags flags;
    flags.isIOS = wrappedBundle || wrapperApp || (facts && facts->iOSKeys);
    // An iOS bundle counts as an App Store one even without a receipt.
    flags.isAppStore = receipt || flags.isIOS;
    return flags;
}

AppScanner::FrameworkFlags AppScanner::detectElectronAndSparkle(const std::string& bundle) {
    const std::string frameworks = bundle + "/Contents/Frameworks";
    const auto facts = infoPlistFacts(bundle);
    FrameworkFlags flags;
    // Must be settled before isSparkle, which reads it. The helper search uses the stored name, so
    // it is case-sensitive.
    flags.isElectron = exists(frameworks + "/Electron Framework.framework") ||
                       listingHas(frameworks, [](const std::string&, const std::string& name) {
                           return contains(name, "Electron Helper");
                       }) ||
                       (facts && facts->electronKeys);
    auto updaterNamed = [](const std::string& lower, const std::string&) {
        for (const char* word : {"shipit", "autoupdate", "updater", "update"})
            if (contains(lower, word)) return true;
        return false;
    };
    // The two frameworks count for every bundle. The looser name search is skipped for Electron
    // bundles, so a file called "MyUpdater" marks a native application but not an Electron one.
    flags.isSparkle = exists(frameworks + "/Sparkle.framework") || exists(frameworks + "/Squirrel.framework") ||
                      (!flags.isElectron &&
                       (listingHas(bundle + "/Contents/MacOS", updaterNamed) || listingHas(frameworks, updaterNamed)));
    // Applied last and regardless of isElectron, so the Info.plist keys can only turn the flag on.
    if (facts && facts->sparkleKeys) flags.isSparkle = true;
    return flags;
}

bool AppScanner::hasCustomUpdater(const std::string& bundle) {
    auto has = [](const char* word) {
        return [word](const std::string& lower, const std::string&) { return contains(lower, word); };
    };
    if (listingHas(bundle + "/Contents/Library/LaunchServices", has("update"))) return true;
    // Names containing "electron" are passed over here, so "electron-updater" alone does not count
    // as a custom updater.
    if (listingHas(bundle + "/Contents/MacOS", [](const std::string& lower, const std::string&) {
            return (contains(lower, "update") || contains(lower, "upgrade")) && !contains(lower, "electron");
        }))
        return true;
    if (listingHas(bundle + "/Contents/SharedSupport", has("update"))) return true;
    const auto facts = infoPlistFacts(bundle);
    return facts && facts->keystoneKey;
}

// The order matters: a link is followed before the extension is looked at, so a link without "app"
// still resolves, while a plain folder returns before the bundle checks.
std::string AppScanner::resolveSizeCalculationPath(const std::string& url) {
    if (auto external = AppMigrationService::folderMirrorExternalPath(url)) return *external;
    if (auto target = resolveSymlinkDestination(url)) return enclosingAppBundlePath(*target);
    if (path_components::pathExtension(url) != "app") return url;
    // A real bundle folder may have linked parts: "Contents" pointing to "/V/A.app/Contents" makes
    // "/V/A.app" the folder to measure. The first link found decides.
    for (const char* component : {"/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Frameworks"})
        if (auto target = resolveSymlinkDestination(url + component)) return enclosingAppBundlePath(*target);
    if (auto real = resolveExternalRealApp(url)) return *real;
    return url;
}

int64_t AppScanner::calculateDirectorySize(const std::string& url, AppSizeMode mode) {
    if (TaskContext::isTaskCancelled()) return 0;
    const std::string target = mode == AppSizeMode::localEntry ? url : resolveSizeCalculationPath(url);
    if (!exists(target)) return 0;
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) return 0;
    // Anything but a folder is answered without a walk: a file or link gives its own size, which
    // for a link is the length of its target text, and other kinds give 0.
    if ((mode == AppSizeMode::localEntry && S_ISLNK(st.st_mode)) || !S_ISDIR(st.st_mode))
        return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;

    // Hidden objects are left out (and hidden folders not entered), other
    // volumes are not entered, and what cannot be read is left out: a size
    // is an estimate, never a reason to fail.
    int64_t total = 0;
    int64_t counted = 0;
    TreeWalker walk;
    walk.checkpoint = nullptr;
    walk.failed = [&](const TreeWalker::Failure& failure) {
        // Takes back the count `before` added for that folder, so unreadable folders do not use up
        // the limit. The empty relative path, the walked folder itself, is exempt.
        if (failure.listing && !failure.relativePath.empty()) --counted;  // a folder that cannot be read is not counted
        return true;
    };
    walk.before = [&](const TreeWalkEntry& entry) {
        if (TaskContext::isTaskCancelled()) return TreeWalker::Step::stop;
        // Tested ahead of the counter, so hidden entries do not use up the limit.
        if (entry.name[0] == '.') return TreeWalker::Step::skipContents;
        if (++counted > sizeEntryLimit) {
            AppLogger::shared().logContext("calculateDirectorySize: 文件数量达到上限，提前终止",
                                           {{"path", target}, {"limit", std::to_string(sizeEntryLimit)}}, LogLevel::warn);
            return TreeWalker::Step::stop;
        }
        const uint32_t kind = entry.status.mode & S_IFMT;
        // Links add their own size in localEntry mode alone; in the other mode they add nothing.
        if (kind == S_IFREG || (mode == AppSizeMode::localEntry && kind == S_IFLNK)) total += entry.status.size;
        if (entry.isFolder() && entry.status.device != static_cast<uint64_t>(st.st_dev))
            return TreeWalker::Step::skipContents;
        return TreeWalker::Step::enter;
    };
    // The folder itself could not be opened: nothing counted, as before any walk.
    if (!probe([&] { walk.walk(target); return true; }, logsCause("calculateDirectorySize: 无法打开文件夹", {{"path", target}})))
        return 0;
    return total;
}

}  // namespace moorwick
