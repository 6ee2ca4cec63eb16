/*
 * Builds the rows for the local applications folder and marks local applications that are newer
 * than their external copy. scanLocalApps prepares an index of the external folder and one running
 * snapshot, then passes each child to LocalScan::addEntry. That method picks the kind of row by
 * extension and by how many bundles a folder holds. Status comes from the detectLocal functions
 * and may be raised to pendingMoveOut when the index knows an older external version. The index
 * and snapshot have to exist before the first child is handled.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "apps/scanner/ScanSummary.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>

namespace moorwick {
namespace {

namespace status = app_status;

}  // namespace

bool AppScanner::isNewerThanExternalCopy(const std::string& bundle, const std::optional<std::string>& version,
                                         const std::optional<ExternalComparisonIndex>& index) {
    // Without an external folder or a readable local version nothing can be compared, and the
    // answer is false rather than an error.
    if (!index || !version) return false;
    auto external = matchingExternalApp(bundle, path_components::lastComponent(bundle), *index);
    // A missing match or an external copy without a version also gives false, so doubt leaves the
    // status as it was. A comparison result of 1 is taken to mean that the local copy is the newer
    // one.
    return external && external->version && compareBundleVersions(*version, *external->version) == 1;
}

// Builds the row without appending it or inspecting updates; addEntry does both afterwards.
AppItem AppScanner::localApplicationRow(const std::string& u, const std::optional<ExternalComparisonIndex>& index,
                                        const AppRunningState::Snapshot& snapshot) {
    const std::string name = path_components::lastComponent(u);
    std::string rowStatus = detectLocalAppStatus(u);
    const auto version = readBundleVersion(u);
    // Just a plain local application can become pendingMoveOut. A linked, orphaned or unavailable
    // portal keeps its status, and the order of the tests spares it the index lookup.
    if (rowStatus == status::local && isNewerThanExternalCopy(u, version, index)) rowStatus = status::pendingMoveOut;
    AppItem row;
    row.name = name;
    row.path = u;
    row.bundlePath = u;
    row.status = rowStatus;
    // This is a prefix test: /System/Applications/Foo.app matches, /Applications/Foo.app does not.
    row.isSystemApp = u.rfind("/System", 0) == 0;
    row.isRunning = matchesRunningApp(u, snapshot);
    readBundleFlags(row, u);
    // Stores the very value the status was decided on, instead of reading the version again.
    row.version = version;
    return row;
}

// Rows of the local applications folder: bundles, single-application
// containers, suite folders, and folder portals whose drive is away.
struct AppScanner::LocalScan {
    // These references point at locals of scanLocalApps and hold for that one call. As a nested
    // type, this one can use the static AppScanner helpers unqualified; the scanner is needed for
    // the others.
    AppScanner& scanner;
    const std::optional<ExternalComparisonIndex>& index;
    const AppRunningState::Snapshot& snapshot;
    ScanCandidates& candidates;

    // Prefers the bundle identifier in lower case, so Com.Example.Foo and com.example.foo share
    // the key bundle:com.example.foo whatever the bundle is called. The two prefixes keep an
    // identifier from ever colliding with a name.
    std::string keyFor(const std::string& url, const AppItem& row) const {
        auto identifier = scanner.readBundleIdentifier(url);
        if (identifier && !identifier->empty()) return "bundle:" + ascii_case::lowercased(*identifier);
        return "name:" + normalizedName(row.displayName());
    }

    void append(AppItem row, const std::string& keyPath, int priority) {
        // Derived before the row is moved, because the fallback reads the display name.
        std::string key = keyFor(keyPath, row);
        candidates.append({std::move(row), std::move(key), priority});
    }

    // Sorts one child into its kind. A bundle is finished here. A folder gets name, path and
    // running state here, and the helper chosen by its member count fills in the rest.
    void addEntry(const folder_listing::Entry& child) {
        if (path_components::pathExtension(child.name) == "app") {
            AppItem row = scanner.localApplicationRow(child.path, index, snapshot);
            scanner.inspectUpdate(row, child.path, std::nullopt, true);
            append(std::move(row), child.path, 10);
            return;
        }
        const auto members = appBundlesInsideFolderPortal(child.path);
        // An empty listing can mean an ordinary folder without applications or a portal whose
        // target is away, so the folder is looked at once more before it is dropped.
        if (members.empty()) {
            addAwayFolderPortal(child);
            return;
        }
        AppItem row;
        row.name = child.name;
        row.path = child.path;
        row.isRunning = anyMemberRunning(child.path, members);
        if (members.size() == 1) addSingleAppContainer(std::move(row), child.path, members.front());
        else addSuiteFolder(std::move(row), child.path, members);
    }

    // A folder portal whose target is gone lists nothing; it is still the
    // user's suite, shown as unavailable (its drive is away) or as an
    // orphaned link rather than dropped.
    void addAwayFolderPortal(const folder_listing::Entry& child) {
        // An ordinary folder, neither a link nor marked as a mirror, gets no row.
        if (!(child.isSymbolicLink || AppMigrationService::folderMirrorExternalPath(child.path))) return;
        const std::string folderStatus = detectLocalFolderStatus(child.path);
        // Linked would mean the target is there but holds no applications, and that is not shown
        // either.
        if (folderStatus != status::orphanedLink && folderStatus != status::unavailable) return;
        AppItem row;
        row.name = child.name;
        row.path = child.path;
        // There are no members to look at, so appCount, bundlePath and isRunning keep their
        // defaults.
        row.status = folderStatus;
        row.isFolder = true;
        row.containerKind = AppContainerKind::appSuiteFolder;
        append(std::move(row), child.path, 20);
    }

    bool anyMemberRunning(const std::string& folder, const std::vector<std::string>& members) const {
        if (snapshot.empty()) return false;
        // Each member is tried by its listed path and by its path beneath the local folder, since
        // the two can differ when the folder is a link and the application may be running under
        // either.
        for (const auto& member : members)
            if (matchesRunningApp(member, snapshot) ||
                matchesRunningApp(path_components::appending(folder, path_components::lastComponent(member)), snapshot))
                return true;
        return false;
    }

    // Status is decided by the folder, because that is what was linked or mirrored. Version,
    // flags, update inspection and key come from the bundle inside.
    void addSingleAppContainer(AppItem row, const std::string& folder, const std::string& b) {
        const std::string folderStatus = detectLocalFolderStatus(folder);
        row.status = folderStatus;
        const auto version = scanner.readBundleVersion(b);
        // The same rule as for bare bundles: the version comparison counts only while the folder
        // itself is local.
        if (folderStatus == status::local && scanner.isNewerThanExternalCopy(b, version, index))
            row.status = status::pendingMoveOut;
        row.bundlePath = b;
        scanner.readBundleFlags(row, b);
        row.version = version;
        row.containerKind = AppContainerKind::singleAppContainer;
        row.appCount = 1;
        scanner.inspectUpdate(row, b, std::nullopt, false);
        append(std::move(row), b, 30);
    }

    // A suite takes its status from the folder alone. Its members' versions are not compared with
    // external copies, so it does not become pendingMoveOut.
    void addSuiteFolder(AppItem row, const std::string& folder, const std::vector<std::string>& members) {
        row.status = detectLocalFolderStatus(folder);
        // A suite that contains this program itself is limited to local storage.
        if (containsThisProgram(members)) row.bodyMigrationPolicy = AppBodyMigrationPolicy::localOnly;
        row.isFolder = true;
        row.containerKind = AppContainerKind::appSuiteFolder;
        row.appCount = static_cast<int64_t>(members.size());
        scanner.inspectUpdate(row, folder, std::nullopt, false);
        append(std::move(row), folder, 20);
    }

    static bool containsThisProgram(const std::vector<std::string>& members) {
        bool found = false;
        for (const auto& member : members) {
            // A member that cannot be identified is not this program.
            ignoreFailure<std::exception>([&] {
                // The member is followed to its real application first, so a portal is judged by
                // the identifier of the application behind it and not by its own.
                const std::string real = path_components::resolvingExistingSymlinks(CodeSigningQueries::resolveAppPath(member));
                // Starts empty for each member, so what one lookup visited has no influence on the
                // next.
                std::set<std::string> visited;
                auto identity = AppIdentityResolver::readBundle(real, real, std::nullopt, 0, visited);
                if (identity.bundleIdentifier == bundle_identifiers::moorwick) found = true;
            });
        }
        return found;
    }
};

// Returns the sorted rows, or an empty list if the scan is cancelled before or between children.
// Rows already gathered are dropped in that case.
std::vector<AppItem> AppScanner::scanLocalApps(const std::string& directory,
                                               const std::vector<std::string>& runningAppPaths,
                                               const std::optional<std::string>& externalAppsDir,
                                               const std::vector<AppRunningState::RunningApplication>& runningApplications,
                                               ProgressFunction onProgress) {
    const std::string scanID = "app-scanner-local-" + uuid_text::random().substr(0, 8);
    AppLogger::shared().logContext(
        "AppScanner 开始扫描本地应用",
        {{"scan_id", scanID},
         {"directory", directory},
         {"external_directory", externalAppsDir},
         {"running_app_count", std::to_string(std::max(runningAppPaths.size(), runningApplications.size()))}},
        LogLevel::trace);
    if (TaskContext::isTaskCancelled()) return {};
    clearInfoPlistCache();
    // Every question about one row reads its Info.plist anew; the same bytes are parsed once.
    plist::ParseMemo parses;
    ScanCandidates candidates;
    candidates.onProgress = std::move(onProgress);
    // Built once, before the loop, since it reads the bundles of the whole external folder.
    // Without an external folder it stays empty and no row can become pendingMoveOut.
    const auto index = makeExternalComparisonIndex(externalAppsDir);
    const AppRunningState::Snapshot snapshot = runningSnapshot(runningAppPaths, runningApplications);

    LocalScan scan{*this, index, snapshot, candidates};
    // A folder that cannot be listed is treated as having no children; the scan still publishes
    // and logs its empty result.
    for (const auto& child : folder_listing::children(directory).value_or(std::vector<folder_listing::Entry>{})) {
        if (TaskContext::isTaskCancelled()) return {};
        scan.addEntry(child);
    }
    candidates.publish();
    std::vector<AppItem> rows = candidates.rows();
    // Sorts a separate vector, so the order inside candidates is left alone.
    sortInListOrder(rows);
    scan_summary::logAndRecord("AppScanner 完成本地应用扫描", "local", scanID, rows, true);
    return rows;
}

}  // namespace moorwick
