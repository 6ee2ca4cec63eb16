#include "core/fs/BundleInfo.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <set>
#include <sys/stat.h>

namespace moorwick {
namespace {

bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymbolicLink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What the bundle at `bundle` (links resolved, an existing .app folder)
// leads to, or nullopt when it is no portal. Throws for a portal whose
// target cannot be read.
std::optional<std::string> portalTarget(const std::string& bundle) {
    const std::string pathFile = bundle + "/Contents/Resources/real_app_path.txt";
    if (path_entry::exists(pathFile)) {
        auto text = small_file::read(pathFile);
        std::string target = text ? whitespace::trimmed(*text) : std::string();
        if (target.empty() || target[0] != '/') throw CodeSigningQueries::SigningError::applicationUnavailable(bundle);
        return volume_facts::standardizedPath(target);
    }
    const std::string launcher = bundle + "/Contents/MacOS/launcher";
    if (path_entry::exists(launcher)) {
        auto text = small_file::read(launcher);
        if (!text) throw CodeSigningQueries::SigningError::applicationUnavailable(bundle);
        // A compiled launcher carries no REAL_APP line: it is a stub whose
        // target file is missing, which the identifier test below refuses
        // when it is an iOS stub.
        if (portal_launcher_script::hasAssignmentLine(*text)) {
            auto target = portal_launcher_script::realAppPath(*text);
            if (!target || (*target)[0] != '/') throw CodeSigningQueries::SigningError::applicationUnavailable(bundle);
            return volume_facts::standardizedPath(*target);
        }
    }
    const std::string contents = bundle + "/Contents";
    if (isSymbolicLink(contents)) {
        std::string resolved = path_components::resolvingSymlinks(contents);
        if (resolved.empty()) throw CodeSigningQueries::SigningError::applicationUnavailable(contents);
        return path_components::parent(resolved);
    }
    return std::nullopt;
}

}  // namespace

std::string CodeSigningQueries::resolveAppPath(const std::string& appPath) {
    std::string current = volume_facts::standardizedPath(appPath);
    std::set<std::string> visited;
    for (;;) {
        std::string resolved = path_components::resolvingSymlinks(current);
        if (resolved.empty() || !isDirectory(resolved) || path_components::pathExtension(resolved) != "app")
            throw SigningError::applicationUnavailable(current);
        if (!visited.insert(resolved).second) throw SigningError::applicationUnavailable(resolved);
        if (auto next = portalTarget(resolved)) {
            current = *next;
            continue;
        }
        if (auto identifier = bundleIdentifier(resolved)) {
            std::string lower = ascii_case::lowercased(whitespace::trimmed(*identifier));
            const std::string suffix = ".moorwick.stub";
            if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
                throw SigningError::applicationUnavailable(resolved);
        }
        return resolved;
    }
}

std::optional<std::string> CodeSigningQueries::bundleIdentifier(const std::string& bundlePath) {
    return bundle_info::identifier(bundlePath);
}

}  // namespace moorwick
