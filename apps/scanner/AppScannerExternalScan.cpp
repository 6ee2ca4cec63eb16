#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "apps/scanner/ScanSummary.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

namespace moorwick {
namespace {

namespace status = app_status;

bool existsOrIsLink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The store installs applications on an external volume from 15.1 on.
bool storeInstallsOnExternalVolumes(const system_facts::OSVersion& v) {
    return v.major > 15 || (v.major == 15 && v.minor >= 1);
}

bool isInsideLibrary(const std::string& target, const std::string& library) {
    return path_components::isInside(volume_facts::standardizedPath(target), volume_facts::standardizedPath(library));
}

}  // namespace

std::vector<AppItem> AppScanner::scanExternalApps(const std::string& directory, const std::string& localAppsDir,
                                                  ExternalGrouping grouping,
                                                  const std::vector<std::string>& runningAppURLs,
                                                  const std::vector<AppRunningState::RunningApplication>& runningApplications,
                                                  ProgressFunction onProgress) {
    const std::string scanID = "app-scanner-external-" + uuid_text::random().substr(0, 8);
    AppLogger::shared().logContext(
        "AppScanner 开始扫描外部应用",
        {{"scan_id", scanID}, {"directory", directory}, {"local_apps_directory", localAppsDir}}, "TRACE");
    if (TaskContext::isTaskCancelled()) return {};
    clearInfoPlistCache();
    ScanCandidates candidates;
    candidates.keysByPath = grouping == ExternalGrouping::byPath;
    candidates.onProgress = std::move(onProgress);
    std::vector<AppRunningState::RunningApplication> running;
    for (const auto& url : runningAppURLs) running.push_back({url, std::nullopt});
    running.insert(running.end(), runningApplications.begin(), runningApplications.end());
    const AppRunningState::Snapshot snapshot(running);

    auto linked = [&](const std::string& local, const std::string& external) {
        return existsOrIsLink(local) && isLocalApp(local, external);
    };
    auto probe = [&](AppItem& row, const std::string& bundle) {
        auto store = detectAppStoreAndIOSApp(bundle);
        row.isAppStoreApp = store.isAppStore;
        row.isIOSApp = store.isIOS;
        auto signing = checkSigningStatus(bundle);
        row.isResigned = signing.isResigned;
        row.signatureReplaced = signing.signatureReplaced;
        row.signatureCheckUnavailable = signing.signatureCheckUnavailable;
    };
    auto anyRunning = [&](const std::vector<std::string>& members) {
        for (const auto& m : members)
            if (matchesRunningApp(m, snapshot)) return true;
        return false;
    };
    // Fills the common fields, runs the update inspection and appends.
    auto add = [&](AppItem row, const std::string& inspected, const std::optional<std::string>& localEntry,
                   bool frameworks, const std::string& keyURL, int priority) {
        inspectUpdate(row, inspected, localEntry, frameworks);
        std::string key = dedupeKey(keyURL, row.displayName());
        candidates.append({std::move(row), std::move(key), priority});
    };
    auto baseRow = [](const std::string& name, const std::string& path) {
        AppItem row;
        row.name = name;
        row.path = path;
        return row;
    };
    auto localOf = [&](const std::string& name) { return path_components::appending(localAppsDir, name); };

    // Library entries: bare bundles, container folders, suite folders.
    for (const auto& e : AppSearchExclusionService::applicationItems(directory)) {
        if (TaskContext::isTaskCancelled()) return {};
        const std::string n = path_components::lastComponent(e);
        if (path_components::pathExtension(e) == "app") {
            AppItem row = baseRow(n, e);
            row.bundleURL = e;
            row.status = linked(localOf(n), e) ? status::linked : status::unlinked;
            row.isRunning = matchesRunningApp(e, snapshot);
            probe(row, e);
            add(std::move(row), e, localOf(n), true, e, 10);
            continue;
        }
        const auto members = appBundlesInsideFolderPortal(e);
        if (members.empty()) continue;
        if (members.size() == 1) {
            const std::string& m = members.front();
            const std::string memberName = path_components::lastComponent(m);
            AppItem row = baseRow(n, e);
            row.bundleURL = m;
            auto folderStatus = localFolderLinkStatus(localOf(n), e, {m});
            row.status = folderStatus ? *folderStatus : (linked(localOf(memberName), m) ? status::linked : status::unlinked);
            row.isRunning = matchesRunningApp(m, snapshot);
            probe(row, m);
            row.containerKind = AppContainerKind::singleAppContainer;
            row.appCount = 1;
            add(std::move(row), m, path_components::appending(localOf(n), memberName), false, m, 30);
            continue;
        }
        AppItem row = baseRow(n, e);
        if (auto folderStatus = localFolderLinkStatus(localOf(n), e, members)) {
            row.status = *folderStatus;
        } else {
            bool any = false;
            for (const auto& m : members)
                if (linked(localOf(path_components::lastComponent(m)), m)) {
                    any = true;
                    break;
                }
            row.status = any ? status::partiallyLinked : status::unlinked;
        }
        row.isRunning = anyRunning(members);
        row.isFolder = true;
        row.containerKind = AppContainerKind::appSuiteFolder;
        row.appCount = static_cast<int64_t>(members.size());
        add(std::move(row), e, std::nullopt, false, e, 20);
    }

    // Local portals whose target lies inside the library.
    for (const auto& p : folder_listing::children(localAppsDir).value_or(std::vector<folder_listing::Entry>{})) {
        if (path_components::pathExtension(p.name) == "app") {
            auto t = externalTargetForLocalApp(p.path);
            if (!t || !isInsideLibrary(*t, directory) || !exists(*t)) continue;
            AppItem row = baseRow(path_components::lastComponent(*t), *t);
            row.bundleURL = *t;
            row.status = status::linked;
            row.isRunning = matchesRunningApp(*t, snapshot) || matchesRunningApp(p.path, snapshot);
            probe(row, *t);
            add(std::move(row), *t, p.path, false, *t, 40);
            continue;
        }
        auto t = resolveSymlinkDestination(p.path);
        if (!t || !isInsideLibrary(*t, directory)) continue;
        const auto members = appBundlesInsideFolderPortal(*t);
        if (members.empty()) continue;
        AppItem row = baseRow(path_components::lastComponent(*t), *t);
        row.status = status::linked;
        if (members.size() == 1) {
            const std::string& m = members.front();
            row.bundleURL = m;
            row.isRunning = matchesRunningApp(m, snapshot);
            probe(row, m);
            row.containerKind = AppContainerKind::singleAppContainer;
            row.appCount = 1;
            add(std::move(row), m, path_components::appending(p.path, path_components::lastComponent(m)), false, m, 40);
            continue;
        }
        row.isRunning = anyRunning(members);
        row.isFolder = true;
        row.containerKind = AppContainerKind::appSuiteFolder;
        row.appCount = static_cast<int64_t>(members.size());
        add(std::move(row), *t, p.path, false, *t, 40);
    }

    // Store applications kept in the "Applications" folder of the library's volume.
    if (storeInstallsOnExternalVolumes(systemVersion())) {
        const std::string storeFolder =
            path_components::appending(AppMigrationService::volumeRoot(directory), "Applications");
        for (const auto& s : folder_listing::children(storeFolder).value_or(std::vector<folder_listing::Entry>{})) {
            if (path_components::pathExtension(s.name) != "app") continue;
            AppItem row = baseRow(s.name, s.path);
            row.bundleURL = s.path;
            row.status = linked(localOf(s.name), s.path) ? status::linked : status::unlinked;
            row.isRunning = matchesRunningApp(s.path, snapshot);
            probe(row, s.path);
            row.isMASExternal = true;
            add(std::move(row), s.path, std::nullopt, false, s.path, 15);
        }
    }

    candidates.publish();
    std::vector<AppItem> rows = candidates.rows();
    sortInListOrder(rows);
    scan_summary::logAndRecord("AppScanner 完成外部应用扫描", "external", scanID, rows, false);
    return rows;
}

}  // namespace moorwick
