// Recognising this program's portals on disk: which kind a local item is,
// and whether it leads to a given external application. Only reads; an
// unreadable marker, text or attribute just means "not this kind".
#include "apps/relocation/AppMigrationService.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/portable/PathEntry.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

// The order matters to the untargeted search, which returns the first of these that is a link.
constexpr const char* kLegacyComponents[] = {"Info.plist", "MacOS", "Resources", "Frameworks"};

using volume_facts::standardized;

using path_entry::isSymbolicLink;

// The file manager's existence test: follows links.
using path_target::exists;

// A missing file, a value that is not a dictionary and an empty path all give nothing. The result
// is standardized so that callers can compare it with a standardized target as plain text.
std::optional<std::string> markerExternalPath(const std::string& marker) {
    if (!exists(marker)) return std::nullopt;
    auto bytes = small_file::read(marker);
    if (!bytes) return std::nullopt;
    auto value = plist::Value::tryParse(*bytes);
    auto path = value && value->isDictionary() ? value->string("externalPath") : std::nullopt;
    if (!path || path->empty()) return std::nullopt;
    // A relative text would resolve against whatever folder the reader runs in.
    if ((*path)[0] != '/') return std::nullopt;
    return standardized(*path);
}

// The file as UTF-8 text, or nothing.
std::optional<std::string> utf8File(const std::string& path) {
    auto bytes = small_file::read(path);
    if (!bytes || !utf8_text::isValid(*bytes)) return std::nullopt;
    return bytes;
}

// The text is trimmed, so a trailing newline does no harm. Whether it is absolute is left to
// samePortalTarget.
std::optional<std::string> stubTargetText(const std::string& item) {
    auto text = utf8File(item + "/Contents/Resources/real_app_path.txt");
    if (!text) return std::nullopt;
    std::string trimmed = whitespace::trimmed(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// Follows one link only, not a chain. A relative text is joined to the folder holding the link:
// ../Apps/A.app read from /Applications/A.app becomes /Applications/../Apps/A.app before it is
// standardized.
std::optional<std::string> AppMigrationService::resolveSymlinkDestination(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // A path that is missing or is not a link ends here. The length must be passed on below
    // because readlink adds no terminating null.
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<size_t>(n));
    if (text[0] != '/') text = path_components::appending(path_components::parent(path), text);
    return standardized(text);
}

std::optional<std::string> AppMigrationService::folderMirrorExternalPath(const std::string& folder) {
    return markerExternalPath(path_components::appending(folder, folderPortalMarkerName));
}

std::optional<std::string> AppMigrationService::hybridPortalExternalPath(const std::string& bundle) {
    return markerExternalPath(path_components::appending(bundle, hybridPortalMarkerPath));
}

// Accepts a link to anywhere, so it shows the shape of an older portal but not which app it
// serves; the overload with an external bundle settles that.
std::optional<std::string> AppMigrationService::legacyHybridSymlinkComponent(const std::string& contents) {
    for (const char* name : kLegacyComponents)
        if (isSymbolicLink(path_components::appending(contents, name))) return std::string(name);
    return std::nullopt;
}

std::optional<std::string> AppMigrationService::legacyHybridSymlinkComponent(const std::string& contents,
                                                                              const std::string& externalBundle) {
    for (const char* name : kLegacyComponents) {
        const std::string component = path_components::appending(contents, name);
        if (!isSymbolicLink(component)) continue;
        // The link must lead to the component of the same name in the wanted bundle. An unreadable
        // link gives an empty optional, which equals no path.
        if (resolveSymlinkDestination(component) == standardized(externalBundle + "/Contents/" + name))
            return std::string(name);
    }
    return std::nullopt;
}

// The last components must be equal as text, and only the parents go through the looser path
// match. A.app and B.app in one folder are therefore told apart before that match is made.
bool AppMigrationService::samePortalTarget(const std::string& text, const std::string& target) {
    if (text.empty() || text[0] != '/') return false;
    const std::string named = standardized(text);
    const std::string wanted = standardized(target);
    if (path_components::lastComponent(named) != path_components::lastComponent(wanted)) return false;
    return DiskUtility::pathsMatch(path_components::parent(named), path_components::parent(wanted));
}

// lstat does not follow links, so a Contents folder that is itself a link fails the directory
// test. The empty first entry checks the bundle itself.
bool AppMigrationService::hasRealStubStorage(const std::string& stub) {
    auto isKind = [](const std::string& path, mode_t kind) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
    };
    for (const char* folder : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"})
        if (!isKind(stub + folder, S_IFDIR)) return false;
    for (const char* file : {"/Contents/Info.plist", "/Contents/MacOS/launcher"})
        if (!isKind(stub + file, S_IFREG)) return false;
    return true;
}

// Each test must lead to the wanted target, not merely look like a portal. A marker or text naming
// another app does not end the search; the later tests still run.
std::optional<AppMigrationService::LocalPortalKind> AppMigrationService::localPortalKind(const std::string& item,
                                                                                       const std::string& target) {
    const std::string wanted = standardized(target);
    if (folderMirrorExternalPath(item) == wanted) return LocalPortalKind::folderMirror;
    if (isSymbolicLink(item) && resolveSymlinkDestination(item) == wanted) return LocalPortalKind::wholeAppSymlink;
    const std::string contents = item + "/Contents";
    // The item is a real folder here and only its Contents is a link, so the target's Contents is
    // what must match.
    if (isSymbolicLink(contents) && resolveSymlinkDestination(contents) == standardized(wanted + "/Contents"))
        return LocalPortalKind::deepContentsWrapper;
    if (exists(path_components::appending(item, hybridPortalMarkerPath)) && hybridPortalExternalPath(item) == wanted)
        return LocalPortalKind::transparentHybrid;
    // Reported as a whole symlink although the item itself may be a real folder, so callers must
    // not infer from this kind that the item is a link.
    if (legacyHybridSymlinkComponent(contents, wanted)) return LocalPortalKind::wholeAppSymlink;
    const std::string launcher = contents + "/MacOS/launcher";
    if (!exists(launcher)) return std::nullopt;
    // The text file is tried first. When it is absent or names another app, the path written in
    // the launcher script can still match.
    if (auto text = stubTargetText(item); text && samePortalTarget(*text, wanted)) return LocalPortalKind::stubPortal;
    auto script = utf8File(launcher);
    if (!script) return std::nullopt;
    auto named = portal_launcher_script::realAppPath(*script);
    if (named && samePortalTarget(*named, wanted)) return LocalPortalKind::stubPortal;
    return std::nullopt;
}

// Without a target, shape alone decides for anything that is not a link, so an unreadable marker
// still counts here while the overload with a target rejects it.
std::optional<AppMigrationService::LocalPortalKind> AppMigrationService::localPortalKind(const std::string& item) {
    if (isSymbolicLink(item)) {
        auto destination = resolveSymlinkDestination(item);
        // The link's own destination serves as the target, so a readable link is recognised
        // wherever it leads.
        return destination ? localPortalKind(item, *destination) : std::nullopt;
    }
    const std::string contents = item + "/Contents";
    if (isSymbolicLink(contents)) {
        auto destination = resolveSymlinkDestination(contents);
        // A Contents link to /Volumes/X/A.app/Contents gives /Volumes/X/A.app as the target. A
        // link ending in another name does not fit the Contents comparison.
        return destination ? localPortalKind(item, path_components::parent(*destination)) : std::nullopt;
    }
    if (exists(path_components::appending(item, hybridPortalMarkerPath))) return LocalPortalKind::transparentHybrid;
    if (legacyHybridSymlinkComponent(contents)) return LocalPortalKind::wholeAppSymlink;
    const std::string launcher = contents + "/MacOS/launcher";
    if (exists(launcher)) {
        // Any non-empty text is enough here. Failing that, the launcher must contain the known
        // variable prefix, which keeps an ordinary app that has an executable called launcher from
        // being taken for a stub.
        if (stubTargetText(item)) return LocalPortalKind::stubPortal;
        auto script = utf8File(launcher);
        if (script && script->find(portal_launcher_script::variablePrefix) != std::string::npos)
            return LocalPortalKind::stubPortal;
    }
    // Tested last here, whereas the overload with a target tests the folder marker first.
    if (exists(path_components::appending(item, folderPortalMarkerName))) return LocalPortalKind::folderMirror;
    return std::nullopt;
}

}  // namespace moorwick
