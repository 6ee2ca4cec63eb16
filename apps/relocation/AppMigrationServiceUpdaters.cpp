// How an application updates itself decides what a move must guard against:
// an updater that rewrites the bundle at its old path would destroy the
// portal. These tests classify bundles by their files only; unreadable files
// count as not found.
#include "apps/relocation/AppMigrationService.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "core/fs/BundleInfo.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/Probe.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <mutex>
#include <sys/stat.h>

namespace moorwick {
namespace {

constexpr const char* kSparkleKeys[] = {"SUFeedURL", "SUPublicDSAKeyFile", "SUPublicEDKey", "SUScheduledCheckInterval",
                                        "SUAllowsAutomaticUpdates"};
constexpr const char* kOrdinaryUpdateMigration[] = {"com.tencent.workbuddy.mac", "com.netease.163music"};

std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}
std::optional<std::string>& mainBundleOverride() {
    static std::optional<std::string> path;
    return path;
}

std::string mainBundlePath() {
    {
        std::lock_guard guard(overrideLock());
        if (mainBundleOverride()) return *mainBundleOverride();
    }
    if (auto bundle = currentBundlePath()) return *bundle;
    return {};
}

using path_target::exists;

using ascii_case::lowercased;

// Immediate children, sorted; empty when the folder cannot be listed.
std::vector<std::string> children(const std::string& folder, bool includeHidden) {
    std::vector<std::string> names;
    auto listed = folder_names::list(folder);
    if (!listed) return names;
    for (auto& name : *listed) {
        if (!includeHidden && name[0] == '.') continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool anyChild(const std::string& folder, const std::function<bool(const std::string&)>& test) {
    auto names = children(folder, false);
    return std::any_of(names.begin(), names.end(), test);
}

using bundle_info::infoDictionary;

bool hasAnyKey(const std::string& bundle, std::initializer_list<const char*> keys) {
    auto info = infoDictionary(bundle);
    if (!info) return false;
    return std::any_of(keys.begin(), keys.end(), [&](const char* key) { return info->find(key) != nullptr; });
}

bool updaterOfFolder(const AppItem& app) {
    return app.isFolder || app.containerKind == AppContainerKind::singleAppContainer;
}

std::vector<std::string> appChildren(const std::string& folder, bool includeHidden) {
    std::vector<std::string> out;
    for (const auto& name : children(folder, includeHidden))
        if (lowercased(path_components::pathExtension(name)) == "app") out.push_back(path_components::appending(folder, name));
    return out;
}

bool updaterRisk(const std::string& bundle) {
    if (AppMigrationService::usesOrdinaryUpdateMigration(bundle)) return false;
    return AppMigrationService::isSparkleApp(bundle) ||
           (AppMigrationService::isElectronApp(bundle) && exists(bundle + "/Contents/Resources/app-update.yml"));
}

std::optional<AppBodyMigrationPolicy> policyOf(const std::string& bundle) {
    return probe([&] {
        const std::string real = path_components::resolvingExistingSymlinks(CodeSigningQueries::resolveAppPath(bundle));
        std::set<std::string> visited;
        auto identity = AppIdentityResolver::readBundle(real, real, std::nullopt, 0, visited);
        return appBodyMigrationPolicy(identity.bundleIdentifier);
    });
}

}  // namespace

void AppMigrationService::setMainBundleOverride(std::optional<std::string> path) {
    std::lock_guard guard(overrideLock());
    mainBundleOverride() = std::move(path);
}

std::vector<std::string> AppMigrationService::migrationBundles(const AppItem& app) {
    if (updaterOfFolder(app)) return appChildren(app.path, false);
    return {app.path};
}

bool AppMigrationService::isSparkleApp(const std::string& bundle) {
    if (exists(bundle + "/Contents/Frameworks/Sparkle.framework")) return true;
    if (exists(bundle + "/Contents/Frameworks/Squirrel.framework")) return true;
    if (!isElectronApp(bundle)) {
        auto updaterName = [](const std::string& name) {
            const std::string l = lowercased(name);
            for (const char* fragment : {"shipit", "autoupdate", "updater", "update"})
                if (l.find(fragment) != std::string::npos) return true;
            return false;
        };
        if (anyChild(bundle + "/Contents/MacOS", updaterName)) return true;
        if (anyChild(bundle + "/Contents/Frameworks", updaterName)) return true;
    }
    auto info = infoDictionary(bundle);
    return info && std::any_of(std::begin(kSparkleKeys), std::end(kSparkleKeys),
                               [&](const char* key) { return info->find(key) != nullptr; });
}

bool AppMigrationService::isElectronApp(const std::string& bundle) {
    if (exists(bundle + "/Contents/Frameworks/Electron Framework.framework")) return true;
    if (anyChild(bundle + "/Contents/Frameworks",
                 [](const std::string& name) { return name.find("Electron Helper") != std::string::npos; }))
        return true;
    return hasAnyKey(bundle, {"ElectronDefaultApp", "electron"});
}

bool AppMigrationService::hasCustomUpdater(const std::string& bundle) {
    auto contains = [](const std::string& name, const char* fragment) {
        return lowercased(name).find(fragment) != std::string::npos;
    };
    if (anyChild(bundle + "/Contents/Library/LaunchServices",
                 [&](const std::string& n) { return contains(n, "update"); }))
        return true;
    if (anyChild(bundle + "/Contents/MacOS", [&](const std::string& n) {
            return (contains(n, "update") || contains(n, "upgrade")) && !contains(n, "electron");
        }))
        return true;
    if (anyChild(bundle + "/Contents/SharedSupport", [&](const std::string& n) { return contains(n, "update"); }))
        return true;
    return hasAnyKey(bundle, {"KSProductID"});
}

bool AppMigrationService::usesOrdinaryUpdateMigration(const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return false;
    return std::any_of(std::begin(kOrdinaryUpdateMigration), std::end(kOrdinaryUpdateMigration),
                       [&](const char* id) { return *bundleIdentifier == id; });
}

bool AppMigrationService::usesOrdinaryUpdateMigration(const std::string& bundle) {
    return usesOrdinaryUpdateMigration(bundleInformation(bundle).string("CFBundleIdentifier"));
}

bool AppMigrationService::needsUpdateProtection(const AppItem& app) {
    const std::vector<std::string> candidates = updaterOfFolder(app) ? appChildren(app.path, true)
                                                                     : std::vector<std::string>{app.path};
    return std::any_of(candidates.begin(), candidates.end(), updaterRisk);
}

std::vector<std::string> AppMigrationService::updateConfirmationBundles(const AppItem& app) {
    std::vector<std::string> out;
    for (const auto& bundle : migrationBundles(app))
        if (updaterRisk(bundle) || (!usesOrdinaryUpdateMigration(bundle) && hasCustomUpdater(bundle)))
            out.push_back(bundle);
    return out;
}

std::vector<std::string> AppMigrationService::migrationRiskBundles(const AppItem& app) {
    std::vector<std::string> out;
    for (const auto& bundle : migrationBundles(app))
        if (policyOf(bundle) == AppBodyMigrationPolicy::requiresConfirmation) out.push_back(bundle);
    return out;
}

std::optional<std::string> AppMigrationService::moorwickBundle(const AppItem& app) {
    const std::string own = mainBundlePath();
    if (updaterOfFolder(app) && !own.empty()) {
        const std::string folder = volume_facts::standardizedPath(app.path);
        if (volume_facts::standardizedPath(own).rfind(folder + "/", 0) == 0) return own;
    }
    for (const auto& bundle : migrationBundles(app))
        if (policyOf(bundle) == AppBodyMigrationPolicy::localOnly) return bundle;
    return std::nullopt;
}

}  // namespace moorwick
