/*
 * Builds the rows for one external application folder in three passes: the folder's own entries,
 * local portals that lead into it, and store applications on the same volume. ExternalScan carries
 * the state the passes share, all of it by reference to what scanExternalApps holds for the length
 * of one scan. Each row ends in add, which inspects updates, derives a key and appends to the
 * shared candidates with a number that depends on the source. Once the passes are done,
 * scanExternalApps publishes the candidates, sorts the rows and logs a summary. A cancellation
 * seen at the start or during the first pass gives an empty list.
 */
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "apps/scanner/ScanSummary.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

namespace moorwick {
namespace {

namespace status = app_status;

using path_target::exists;

// The store installs applications on an external volume from 15.1 on.
bool storeInstallsOnExternalVolumes(const system_facts::OSVersion& v) {
    // 15.0 fails and 15.1 passes. 16.0 passes too, because the minor number counts just when the
    // major one is exactly 15.
    return v.major > 15 || (v.major == 15 && v.minor >= 1);
}

bool isInsideLibrary(const std::string& target, const std::string& library) {
    // Both paths go through the same standardizing step, so two spellings of one folder are not
    // compared as raw text.
    return path_components::isInside(volume_facts::standardizedPath(target), volume_facts::standardizedPath(library));
}

AppItem baseRow(const std::string& name, const std::string& path) {
    // Everything beyond name and path keeps the AppItem default, so each caller has to set the
    // status, running state and container kind it needs.
    AppItem row;
    row.name = name;
    row.path = path;
    return row;
}

// Rows of one external folder: what its library holds, the local portals
// aimed into it, and the store's applications on its volume.
struct ExternalScan {
    // The references point at locals and parameters of scanExternalApps, so this object must not
    // outlive that call.
    AppScanner& scanner;
    const std::string& directory;
    const std::string& localAppsDir;
    const AppRunningState::Snapshot& snapshot;
    AppScanner::ScanCandidates& candidates;

    // Gives the path an entry of this name would have in the local folder. It says nothing about
    // whether that entry exists.
    std::string localOf(const std::string& name) const { return path_components::appending(localAppsDir, name); }

    // The existence test comes first, which spares isLocalApp its series of link and launcher
    // probes for names absent from the local folder.
    bool linked(const std::string& local, const std::string& external) const {
        return path_entry::exists(local) && AppScanner::isLocalApp(local, external);
    }

    bool anyRunning(const std::vector<std::string>& members) const {
        for (const auto& m : members)
            if (AppScanner::matchesRunningApp(m, snapshot)) return true;
        return false;
    }

    // Runs the update inspection and appends.
    void add(AppItem row, const std::string& inspected, const std::optional<std::string>& localEntry, bool frameworks,
             const std::string& keyPath, int priority) {
        // inspectUpdate and dedupeKey both need the row while it is still intact. The key has its
        // own statement because braced initializers run left to right: built inside the braces, it
        // would take the name of a row already moved away.
        scanner.inspectUpdate(row, inspected, localEntry, frameworks);
        std::string key = scanner.dedupeKey(keyPath, row.displayName());
        candidates.append({std::move(row), std::move(key), priority});
    }

    static void markSuite(AppItem& row, size_t members) {
        row.isFolder = true;
        row.containerKind = AppContainerKind::appSuiteFolder;
        row.appCount = static_cast<int64_t>(members);
    }

    static void markSingleAppContainer(AppItem& row) {
        row.containerKind = AppContainerKind::singleAppContainer;
        row.appCount = 1;
    }

    // Library entries: bare bundles, container folders, suite folders.
    // False when the task was cancelled.
    bool addLibraryEntries() {
        // Cancellation is looked at before each entry, since one entry can mean several reads from
        // the external drive. A false result makes the caller discard the rows gathered so far.
        for (const auto& e : AppSearchExclusionService::applicationItems(directory)) {
            if (TaskContext::isTaskCancelled()) return false;
            const std::string n = path_components::lastComponent(e);
            if (path_components::pathExtension(e) == "app") {
                addLibraryBundle(e, n);
                continue;
            }
            // The number of bundles inside decides the kind of row: none gives no row, one gives a
            // container shown as that application, two or more give a suite.
            const auto members = AppScanner::appBundlesInsideFolderPortal(e);
            if (members.size() == 1) addLibraryContainer(e, n, members.front());
            else if (!members.empty()) addLibrarySuite(e, n, members);
        }
        return true;
    }

    // For a bare bundle the row, the inspection and the key all use the same path. The local path
    // goes to inspectUpdate whether or not a portal exists there.
    void addLibraryBundle(const std::string& e, const std::string& n) {
        AppItem row = baseRow(n, e);
        row.bundlePath = e;
        row.status = linked(localOf(n), e) ? status::linked : status::unlinked;
        row.isRunning = AppScanner::matchesRunningApp(e, snapshot);
        scanner.readBundleFlags(row, e);
        add(std::move(row), e, localOf(n), true, e, 10);
    }

    // The row mixes two levels: name and path come from the folder, while bundlePath, flags,
    // running state and key come from the one application in it. With Tools/Foo.app, the row is
    // called Tools but its key is made from Foo.app.
    void addLibraryContainer(const std::string& e, const std::string& n, const std::string& m) {
        const std::string memberName = path_components::lastComponent(m);
        AppItem row = baseRow(n, e);
        row.bundlePath = m;
        auto folderStatus = AppScanner::localFolderLinkStatus(localOf(n), e, {m});
        // No folder status means the local entry named like the folder neither links to it nor is
        // marked as its mirror. The application may still be linked directly under its own name,
        // so that is tried next.
        row.status = folderStatus ? *folderStatus : (linked(localOf(memberName), m) ? status::linked : status::unlinked);
        row.isRunning = AppScanner::matchesRunningApp(m, snapshot);
        scanner.readBundleFlags(row, m);
        markSingleAppContainer(row);
        // The local counterpart is expected one level down, at Tools/Foo.app in the local folder
        // for the example above.
        add(std::move(row), m, path_components::appending(localOf(n), memberName), false, m, 30);
    }

    // A suite has no single main bundle, so bundlePath stays unset and no bundle flags are read.
    // The key is made from the folder.
    void addLibrarySuite(const std::string& e, const std::string& n, const std::vector<std::string>& members) {
        AppItem row = baseRow(n, e);
        if (auto folderStatus = AppScanner::localFolderLinkStatus(localOf(n), e, members)) {
            row.status = *folderStatus;
        } else {
            // Without a link at folder level the answer is at best partial: one member linked by
            // itself is enough, and even all of them linked one by one still count as
            // partiallyLinked.
            bool any = false;
            for (const auto& m : members)
                if (linked(localOf(path_components::lastComponent(m)), m)) {
                    any = true;
                    break;
                }
            row.status = any ? status::partiallyLinked : status::unlinked;
        }
        row.isRunning = anyRunning(members);
        markSuite(row, members.size());
        add(std::move(row), e, std::nullopt, false, e, 20);
    }

    // Local portals whose target lies inside the library.
    void addPortalsIntoLibrary() {
        // A local folder that cannot be listed counts as empty, so the scan goes on without portal
        // rows.
        for (const auto& p : folder_listing::children(localAppsDir).value_or(std::vector<folder_listing::Entry>{})) {
            if (path_components::pathExtension(p.name) == "app") addBundlePortal(p.path);
            else addFolderPortal(p.path);
        }
    }

    // The row describes the target, not the portal, so its key is made from the same path as a
    // library entry for that application. A portal is passed over when it has no target, when the
    // target lies outside the library, or when the target is gone.
    void addBundlePortal(const std::string& portal) {
        auto t = AppScanner::externalTargetForLocalApp(portal);
        if (!t || !isInsideLibrary(*t, directory) || !exists(*t)) return;
        AppItem row = baseRow(path_components::lastComponent(*t), *t);
        row.bundlePath = *t;
        row.status = status::linked;
        // The running application may be known by its real path or by the path of the portal it
        // was started through, so either match counts.
        row.isRunning = AppScanner::matchesRunningApp(*t, snapshot) || AppScanner::matchesRunningApp(portal, snapshot);
        scanner.readBundleFlags(row, *t);
        add(std::move(row), *t, portal, false, *t, 40);
    }

    void addFolderPortal(const std::string& portal) {
        // The mirror marker is not consulted here: a local folder counts in this pass when it
        // resolves as a symbolic link.
        auto t = AppScanner::resolveSymlinkDestination(portal);
        if (!t || !isInsideLibrary(*t, directory)) return;
        const auto members = AppScanner::appBundlesInsideFolderPortal(*t);
        // This also covers a target that is gone, which is why no separate existence test is made
        // as for bundle portals.
        if (members.empty()) return;
        AppItem row = baseRow(path_components::lastComponent(*t), *t);
        row.status = status::linked;
        if (members.size() == 1) {
            const std::string& m = members.front();
            row.bundlePath = m;
            row.isRunning = AppScanner::matchesRunningApp(m, snapshot);
            scanner.readBundleFlags(row, m);
            markSingleAppContainer(row);
            // The local entry is the application as seen through the portal, so Foo.app behind a
            // portal Tools becomes Tools/Foo.app. The return that follows matters, as the row has
            // been moved away.
            add(std::move(row), m, path_components::appending(portal, path_components::lastComponent(m)), false, m, 40);
            return;
        }
        row.isRunning = anyRunning(members);
        markSuite(row, members.size());
        add(std::move(row), *t, portal, false, *t, 40);
    }

    // Store applications kept in the "Applications" folder of the library's volume.
    void addStoreApplications() {
        if (!storeInstallsOnExternalVolumes(scanner.systemVersion())) return;
        // The folder hangs off the volume root, not the library: for a library anywhere on
        // /Volumes/Disk it is /Volumes/Disk/Applications.
        const std::string storeFolder =
            path_components::appending(AppMigrationService::volumeRoot(directory), "Applications");
        for (const auto& s : folder_listing::children(storeFolder).value_or(std::vector<folder_listing::Entry>{})) {
            if (path_components::pathExtension(s.name) != "app") continue;
            AppItem row = baseRow(s.name, s.path);
            row.bundlePath = s.path;
            row.status = linked(localOf(s.name), s.path) ? status::linked : status::unlinked;
            row.isRunning = AppScanner::matchesRunningApp(s.path, snapshot);
            scanner.readBundleFlags(row, s.path);
            // Set by location alone, for each bundle found in this folder.
            row.isMASExternal = true;
            add(std::move(row), s.path, std::nullopt, false, s.path, 15);
        }
    }
};

}  // namespace

// Returns the sorted rows, or an empty list when cancellation is noticed. The return value does
// not tell a cancelled scan from an empty library.
std::vector<AppItem> AppScanner::scanExternalApps(const std::string& directory, const std::string& localAppsDir,
                                                  ExternalGrouping grouping,
                                                  const std::vector<std::string>& runningAppPaths,
                                                  const std::vector<AppRunningState::RunningApplication>& runningApplications,
                                                  ProgressFunction onProgress) {
    const std::string scanID = "app-scanner-external-" + uuid_text::random().substr(0, 8);
    AppLogger::shared().logContext(
        "AppScanner 开始扫描外部应用",
        {{"scan_id", scanID}, {"directory", directory}, {"local_apps_directory", localAppsDir}}, LogLevel::trace);
    if (TaskContext::isTaskCancelled()) return {};
    // Cleared before the first bundle is read, so this scan does not judge rows by Info.plist data
    // cached earlier.
    clearInfoPlistCache();
    // Every question about one row reads its Info.plist anew; the same bytes are parsed once.
    plist::ParseMemo parses;
    ScanCandidates candidates;
    // Grouping and the progress callback are in place before the first append. The callback is
    // moved in and must not be used here afterwards.
    candidates.keysByPath = grouping == ExternalGrouping::byPath;
    candidates.onProgress = std::move(onProgress);
    // Taken once, so all rows are compared with the same running state even if applications start
    // or quit during the scan.
    const AppRunningState::Snapshot snapshot = runningSnapshot(runningAppPaths, runningApplications);

    ExternalScan scan{*this, directory, localAppsDir, snapshot, candidates};
    if (!scan.addLibraryEntries()) return {};
    scan.addPortalsIntoLibrary();
    scan.addStoreApplications();

    candidates.publish();
    std::vector<AppItem> rows = candidates.rows();
    sortInListOrder(rows);
    scan_summary::logAndRecord("AppScanner 完成外部应用扫描", "external", scanID, rows, false);
    return rows;
}

}  // namespace moorwick
