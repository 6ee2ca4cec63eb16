#include "apps/running/AppRunningState.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "core/fs/BundleInfo.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/RunningApplications.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick {
namespace {

constexpr const char* runningStubSuffix = ".moorwick.stub";

bool hasStubSuffix(const std::string& identifier) {
    const std::string lower = ascii_case::lowercased(identifier);
    const std::string suffix = runningStubSuffix;
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using path_entry::isSymbolicLink;

// A link's text taken relative to the folder that holds the link, standardized.
std::optional<std::string> linkDestination(const std::string& link) {
    auto text = destinationOfSymbolicLinkIfPresent(link);
    if (!text || text->empty()) return std::nullopt;
    if ((*text)[0] == '/') return volume_facts::standardizedPath(*text);
    return volume_facts::standardizedPath(path_components::parent(link) + "/" + *text);
}

using bundle_info::infoDictionary;

std::optional<std::string> offlineIdentifier(const std::string& bundle) {
    auto info = infoDictionary(bundle);
    if (!info) return std::nullopt;
    if (auto target = info->string("MoorwickTargetBundleIdentifier")) {
        std::string trimmed = whitespace::trimmed(*target);
        if (!trimmed.empty() && !hasStubSuffix(trimmed)) return trimmed;
    }
    if (auto own = info->string("CFBundleIdentifier")) {
        std::string trimmed = whitespace::trimmed(*own);
        if (hasStubSuffix(trimmed) && trimmed.size() > 14) return trimmed.substr(0, trimmed.size() - 14);
    }
    return std::nullopt;
}

std::optional<std::string> offlineNext(const std::string& current) {
    if (isSymbolicLink(current)) return linkDestination(current);
    if (auto text = small_file::read(current + "/Contents/Resources/real_app_path.txt")) {
        std::string target = whitespace::trimmed(*text);
        if (!target.empty() && target[0] == '/') return volume_facts::standardizedPath(target);
    }
    if (auto script = small_file::read(current + "/Contents/MacOS/launcher")) {
        auto target = portal_launcher_script::realAppPath(*script);
        if (target && (*target)[0] == '/') return volume_facts::standardizedPath(*target);
    }
    if (auto hybrid = AppMigrationService::hybridPortalExternalPath(current)) return *hybrid;
    const std::string contents = current + "/Contents";
    if (isSymbolicLink(contents))
        if (auto target = linkDestination(contents)) return path_components::parent(*target);
    return std::nullopt;
}

bool pathIndexed(const std::string& url, const AppRunningState::Snapshot& snapshot) {
    return snapshot.paths.count(AppRunningState::standardPath(url)) ||
           snapshot.paths.count(AppRunningState::canonicalPath(url));
}

}  // namespace

std::string AppRunningState::standardPath(const std::string& path) { return volume_facts::standardizedPath(path); }

std::string AppRunningState::canonicalPath(const std::string& path) {
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

std::vector<AppRunningState::RunningApplication> AppRunningState::workspaceApplications() {
    std::vector<RunningApplication> out;
    for (const auto& app : workspace::runningApplications()) out.push_back({app.bundlePath, app.bundleIdentifier});
    return out;
}

AppRunningState::Snapshot::Snapshot(const std::vector<RunningApplication>& applications) {
    for (const auto& app : applications) {
        if (app.bundleIdentifier) {
            std::string trimmed = whitespace::trimmed(*app.bundleIdentifier);
            // The stub launcher of an iOS portal is not the application it stands for.
            if (!trimmed.empty() && hasStubSuffix(trimmed)) continue;
            if (!trimmed.empty()) bundleIdentifiers.insert(trimmed);
        }
        if (app.bundlePath) {
            paths.insert(standardPath(*app.bundlePath));
            paths.insert(canonicalPath(*app.bundlePath));
        }
    }
}

AppRunningState::OfflineTarget AppRunningState::offlinePortalTarget(const std::string& appBundlePath) {
    OfflineTarget result;
    std::string current = volume_facts::standardizedPath(appBundlePath);
    std::set<std::string> visited{current};
    for (;;) {
        if (!result.targetBundleIdentifier)
            if (auto identifier = offlineIdentifier(current)) result.targetBundleIdentifier = identifier;
        auto next = offlineNext(current);
        if (!next) break;
        result.targetPath = *next;
        current = *next;
        if (!visited.insert(current).second) break;
    }
    return result;
}

bool AppRunningState::isStubPortalBundle(const std::string& bundle) {
    if (auto identifier = CodeSigningQueries::bundleIdentifier(bundle))
        if (hasStubSuffix(whitespace::trimmed(*identifier))) return true;
    struct stat st{};
    if (::lstat((bundle + "/Contents/Resources/real_app_path.txt").c_str(), &st) == 0) return true;
    if (!small_file::read(bundle + "/Contents/Info.plist")) return false;
    auto script = small_file::read(bundle + "/Contents/MacOS/launcher");
    return script && script->find(portal_launcher_script::variablePrefix) != std::string::npos;
}

bool AppRunningState::isRunning(const std::string& appBundlePath, const Snapshot& snapshot) {
    auto resolution = AppIdentityResolver::resolve(appBundlePath);
    const ResolvedAppIdentity* identity = AppIdentityResolver::identity(resolution);
    std::vector<std::string> candidates;
    std::optional<std::string> signerTarget;
    if (identity) {
        candidates.push_back(identity->realAppPath);
        if (canonicalPath(identity->identityBundlePath) != canonicalPath(identity->realAppPath))
            candidates.push_back(identity->identityBundlePath);
    } else {
        // An application whose real bundle cannot be resolved is known by the
        // identities found so far only.
        ignoreFailure([&] {
            signerTarget = CodeSigningQueries::resolveAppPath(appBundlePath);
            candidates.push_back(*signerTarget);
        });
    }
    const OfflineTarget offline = offlinePortalTarget(appBundlePath);
    if (offline.targetPath) candidates.push_back(*offline.targetPath);
    if (candidates.empty() && !isStubPortalBundle(appBundlePath)) candidates.push_back(appBundlePath);

    std::optional<std::string> identifier;
    if (identity) {
        identifier = identity->bundleIdentifier;
    } else {
        identifier = CodeSigningQueries::bundleIdentifier(signerTarget ? *signerTarget : appBundlePath);
        if (!identifier || hasStubSuffix(*identifier)) identifier = offline.targetBundleIdentifier;
    }

    for (const auto& candidate : candidates)
        if (pathIndexed(candidate, snapshot)) return true;
    if (identifier) {
        std::string trimmed = whitespace::trimmed(*identifier);
        if (!trimmed.empty() && snapshot.bundleIdentifiers.count(trimmed)) return true;
    }
    return false;
}

std::vector<std::string> AppRunningState::folderAppBundles(const std::string& folder) {
    std::string directory = folder;
    if (isSymbolicLink(folder)) {
        auto target = linkDestination(folder);
        if (!target) return {};
        directory = *target;
    }
    struct stat st{};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    auto listed = folder_names::list(directory);
    if (!listed) return {};
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (name[0] != '.' && path_components::pathExtension(name) == "app") names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    std::vector<std::string> bundles;
    for (const auto& name : names) bundles.push_back(path_components::appending(directory, name));
    return bundles;
}

std::vector<AppItem> AppRunningState::applyingRunningState(const std::vector<AppItem>& rows,
                                                           const std::vector<RunningApplication>& applications) {
    if (rows.empty()) return {};
    const Snapshot snapshot(applications);
    std::vector<AppItem> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        AppItem copy = row;
        if (row.isFolder) {
            copy.isRunning = false;
            for (const auto& bundle : folderAppBundles(row.path)) {
                if (isRunning(bundle, snapshot) ||
                    isRunning(path_components::appending(row.path, path_components::lastComponent(bundle)), snapshot)) {
                    copy.isRunning = true;
                    break;
                }
            }
        } else {
            const std::string primary = row.bundlePath ? *row.bundlePath : row.path;
            copy.isRunning = isRunning(primary, snapshot) || (primary != row.path && isRunning(row.path, snapshot));
        }
        out.push_back(std::move(copy));
    }
    return out;
}

bool AppRunningState::matches(const std::string& appBundlePath, const std::optional<std::string>& bundleIdentifier,
                              const RunningApplication& application) {
    if (application.bundlePath && canonicalPath(*application.bundlePath) == canonicalPath(appBundlePath)) return true;
    if (!bundleIdentifier || !application.bundleIdentifier) return false;
    const std::string wanted = whitespace::trimmed(*bundleIdentifier);
    const std::string running = whitespace::trimmed(*application.bundleIdentifier);
    return !wanted.empty() && !running.empty() && wanted == running;
}

}  // namespace moorwick
