#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "apps/scanner/ScanSummary.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigner.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <algorithm>

namespace moorwick {
namespace {

namespace status = app_status;

}  // namespace

AppItem AppScanner::localApplicationRow(const std::string& u, const std::optional<ExternalComparisonIndex>& index,
                                        const AppRunningState::Snapshot& snapshot) {
    const std::string name = path_components::lastComponent(u);
    std::string rowStatus = detectLocalAppStatus(u);
    const auto version = readBundleVersion(u);
    if (rowStatus == status::local && index && version)
        if (auto external = matchingExternalApp(u, name, *index); external && external->version)
            if (compareBundleVersions(*version, *external->version) == 1) rowStatus = status::pendingMoveOut;
    AppItem row;
    row.name = name;
    row.path = u;
    row.bundleURL = u;
    row.status = rowStatus;
    row.isSystemApp = u.rfind("/System", 0) == 0;
    row.isRunning = matchesRunningApp(u, snapshot);
    auto store = detectAppStoreAndIOSApp(u);
    row.isAppStoreApp = store.isAppStore;
    row.isIOSApp = store.isIOS;
    auto signing = checkSigningStatus(u);
    row.isResigned = signing.isResigned;
    row.signatureReplaced = signing.signatureReplaced;
    row.signatureCheckUnavailable = signing.signatureCheckUnavailable;
    row.version = version;
    return row;
}

std::vector<AppItem> AppScanner::scanLocalApps(const std::string& directory,
                                               const std::vector<std::string>& runningAppURLs,
                                               const std::optional<std::string>& externalAppsDir,
                                               const std::vector<AppRunningState::RunningApplication>& runningApplications,
                                               ProgressFunction onProgress) {
    const std::string scanID = "app-scanner-local-" + uuid_text::random().substr(0, 8);
    AppLogger::shared().logContext(
        "AppScanner 开始扫描本地应用",
        {{"scan_id", scanID},
         {"directory", directory},
         {"external_directory", externalAppsDir},
         {"running_app_count", std::to_string(std::max(runningAppURLs.size(), runningApplications.size()))}},
        "TRACE");
    if (TaskContext::isTaskCancelled()) return {};
    clearInfoPlistCache();
    ScanCandidates candidates;
    candidates.onProgress = std::move(onProgress);
    const auto index = makeExternalComparisonIndex(externalAppsDir);
    std::vector<AppRunningState::RunningApplication> running;
    for (const auto& url : runningAppURLs) running.push_back({url, std::nullopt});
    running.insert(running.end(), runningApplications.begin(), runningApplications.end());
    const AppRunningState::Snapshot snapshot(running);

    auto keyFor = [&](const std::string& url, const AppItem& row) {
        auto identifier = readBundleIdentifier(url);
        if (identifier && !identifier->empty()) return "bundle:" + ascii_case::lowercased(*identifier);
        return "name:" + normalizedName(row.displayName());
    };

    for (const auto& child : folder_listing::children(directory).value_or(std::vector<folder_listing::Entry>{})) {
        if (TaskContext::isTaskCancelled()) return {};
        if (path_components::pathExtension(child.name) == "app") {
            AppItem row = localApplicationRow(child.path, index, snapshot);
            inspectUpdate(row, child.path, std::nullopt, true);
            std::string key = keyFor(child.path, row);
            candidates.append({std::move(row), std::move(key), 10});
            continue;
        }
        const auto members = appBundlesInsideFolderPortal(child.path);
        if (members.empty()) {
            // A folder portal whose drive is away lists nothing; it is still
            // the user's suite, shown as an orphaned link rather than dropped.
            if ((child.isSymbolicLink || AppMigrationService::folderMirrorExternalURL(child.path)) &&
                detectLocalFolderStatus(child.path) == status::orphanedLink) {
                AppItem row;
                row.name = child.name;
                row.path = child.path;
                row.status = status::orphanedLink;
                row.isFolder = true;
                row.containerKind = AppContainerKind::appSuiteFolder;
                std::string key = keyFor(child.path, row);
                candidates.append({std::move(row), std::move(key), 20});
            }
            continue;
        }
        const std::string folderStatus = detectLocalFolderStatus(child.path);
        bool running = false;
        if (!snapshot.empty())
            for (const auto& member : members)
                if (matchesRunningApp(member, snapshot) ||
                    matchesRunningApp(path_components::appending(child.path, path_components::lastComponent(member)),
                                      snapshot)) {
                    running = true;
                    break;
                }
        AppItem row;
        row.name = child.name;
        row.path = child.path;
        row.isRunning = running;
        if (members.size() == 1) {
            const std::string& b = members.front();
            row.status = folderStatus;
            const auto version = readBundleVersion(b);
            if (folderStatus == status::local && index && version)
                if (auto external = matchingExternalApp(b, path_components::lastComponent(b), *index);
                    external && external->version && compareBundleVersions(*version, *external->version) == 1)
                    row.status = status::pendingMoveOut;
            row.bundleURL = b;
            auto store = detectAppStoreAndIOSApp(b);
            row.isAppStoreApp = store.isAppStore;
            row.isIOSApp = store.isIOS;
            auto signing = checkSigningStatus(b);
            row.isResigned = signing.isResigned;
            row.signatureReplaced = signing.signatureReplaced;
            row.signatureCheckUnavailable = signing.signatureCheckUnavailable;
            row.version = version;
            row.containerKind = AppContainerKind::singleAppContainer;
            row.appCount = 1;
            inspectUpdate(row, b, std::nullopt, false);
            std::string key = keyFor(b, row);
            candidates.append({std::move(row), std::move(key), 30});
            continue;
        }
        row.status = folderStatus;
        for (const auto& member : members) {
            // A member that cannot be identified is not this program.
            ignoreFailure<std::exception>([&] {
                const std::string real = path_components::resolvingExistingSymlinks(CodeSigner::resolveAppURL(member));
                std::set<std::string> visited;
                auto identity = AppIdentityResolver::readBundle(real, real, std::nullopt, 0, visited);
                if (identity.bundleIdentifier == bundle_identifiers::moorwick)
                    row.bodyMigrationPolicy = AppBodyMigrationPolicy::localOnly;
            });
        }
        row.isFolder = true;
        row.containerKind = AppContainerKind::appSuiteFolder;
        row.appCount = static_cast<int64_t>(members.size());
        inspectUpdate(row, child.path, std::nullopt, false);
        std::string key = keyFor(child.path, row);
        candidates.append({std::move(row), std::move(key), 20});
    }
    candidates.publish();
    std::vector<AppItem> rows = candidates.rows();
    sortInListOrder(rows);
    scan_summary::logAndRecord("AppScanner 完成本地应用扫描", "local", scanID, rows, true);
    return rows;
}

}  // namespace moorwick
