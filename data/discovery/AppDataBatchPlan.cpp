/*
 * Works out which folders make up each application's data size, and which distinct folders have to
 * be measured for all of them together. The scanner's fields from an earlier run are emptied
 * first. Then the journal is read, its records are grouped, the Library is listed, and only after
 * that are the applications planned one by one from these shared results. An application's rows
 * live in a map keyed by standardized path: table matches go in first, special folders may replace
 * them, and journal records complete or add rows last. The finished rows become measurement
 * targets, where applications that share a folder meet under one key. Cancellation ends the work
 * early with whatever part of the plan exists.
 */
#include "data/discovery/AppDataBatchPlan.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppItem.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "data/discovery/AppMatchProfile.hpp"
#include "data/discovery/ContainerIndex.hpp"
#include "data/discovery/LibraryFolderTable.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/summary/DataDirSizeSummary.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <utility>

namespace moorwick {

// Keeps the base beside its listing, because addTableRows cuts the base off an entry's path to
// find the matching local place.
struct DataDirScanner::IndexedExternalRoot {
    std::string basePath;
    std::vector<IndexedDirectoryEntry> entries;
};

namespace {

// Paths are compared and used as map keys as plain text here, so each one has to pass through this
// same spelling first.
std::string journalPath(const std::string& path) { return journal_path::standardized(path); }

// A place that does not exist keeps its missing components as written.
std::string resolvedPlace(const std::string& path) { return path_components::resolvingExistingSymlinks(journalPath(path)); }

// The folder itself does not count as inside, so a caller that accepts it too must also test for
// equality, as belongsToHome does.
bool beginsWithFolder(const std::string& path, const std::string& folder) {
    return data_dir_measurement_roots::isStrictlyInside(path, folder);
}

// Uses lstat rather than stat, so a link whose target is gone still counts as something standing
// at the path.
bool existsWithoutFollowing(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// A bundle identifier becomes a folder name only when it is one plain
// component: no separator, not "." or "..", no NUL.
bool isPlainFolderName(const std::string& name) {
    // belongsToHome appends the name to the Containers path. An empty name would stand for the
    // whole Containers folder and ".." for its parent, so an application could claim records of
    // others.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Status and isMigratable are only starting values; callers change the status once the folder was
// inspected or its external counterpart found. The path is stored as given, since keepRow
// standardizes just the key.
DataDirItem newRow(DataDirType type, DataDirPriority priority, const std::string& description,
                   const std::string& folderName, const std::string& path, const std::string& appName) {
    DataDirItem row;
    row.name = data_dir_type::localizedTitle(type) + ": " + folderName;
    row.path = path;
    row.type = type;
    row.priority = priority;
    row.description = description;
    row.associatedAppName = appName;
    row.status = DataDirStatus::local;
    row.isMigratable = true;
    return row;
}

// The row the application already has at a recorded folder, or a new one for it.
DataDirItem heldOrRecordedRow(const DataDirScanner::ItemMap& rows, DataDirType type, const std::string& description,
                              const std::string& folder, const std::string& appName) {
    // A held row keeps its own type, priority and description; those of the record serve only a
    // new row. The result is a copy, so callers have to put it back with keepRow.
    if (auto held = rows.find(folder); held != rows.end()) return held->second;
    return newRow(type, DataDirPriority::critical, description, path_components::lastComponent(folder), folder, appName);
}

// The row under its standardized path, in place of any row there before.
void keepRow(DataDirScanner::ItemMap& rows, DataDirItem row) {
    // The key is taken before the row is moved from, as the path is gone from it afterwards.
    const std::string key = journalPath(row.path);
    rows[key] = std::move(row);
}

}  // namespace

// One plan in the making: the journal read and its records grouped once, the
// Library table listed once, then each application's rows and the folders
// to measure. Each folder is inspected at most once per type, however many
// applications claim it.
struct DataDirScanner::BatchPlanning {
    // Both references point at things owned by the caller of buildAppDataBatchPlan or at the
    // scanner itself, so this object must not outlive that call.
    DataDirScanner& scanner;
    const std::optional<std::string>& externalRootPath;
    AppDataBatchPlan plan;

    // Also true when the journal could be read but did not pass its validation. Its records are
    // still grouped and used then, but the applications are reported as incomplete.
    bool journalFailed = false;
    std::string home;
    std::string homeResolved;
    std::map<std::string, std::vector<ContainerMountRecord>> mountsByBundle;
    std::vector<ContainerMountRecord> containerMountsWithoutBundle;
    std::map<std::string, std::vector<ManagedDataLinkRecord>> linksByBundle;
    // Collected without regard to where they lie, unlike the mounts above; belongsToHome decides
    // for each application.
    std::vector<ManagedDataLinkRecord> linksWithoutBundle;

    std::vector<AppDataSearchConfig> table;
    // Handed only to the listings of the local Library folders. External listings get a throwaway
    // flag, so trouble on a drive does not mark applications incomplete.
    bool rootFailed = false;
    ContainerIndex containerIndex;
    std::map<DataDirType, std::vector<IndexedDirectoryEntry>> libraryIndex;
    std::map<DataDirType, std::vector<IndexedExternalRoot>> externalIndex;
    // A std::map keeps its elements in place while it grows, which is why inspectCached may hand
    // out references into it.
    std::map<std::string, Inspection> inspections;

    void readJournal();
    void groupRecords();
    // False when the task was cancelled meanwhile.
    bool indexLibrary();
    void planApplication(const AppItem& app, const std::string& containerDescription);

    const Inspection& inspectCached(const std::string& folder, DataDirType type);
    bool belongsToHome(const std::string& url, const std::optional<std::string>& bundleID,
                       const std::optional<std::string>& recordedBundle) const;
    void addTableRows(ItemMap& rows, const std::optional<std::string>& bundleID, const std::string& appName,
                      const AppMatchProfile& profile);
    void addRecordRows(ItemMap& rows, const std::string& bundleID, const std::string& appName,
                       const std::string& containerDescription);
    void addMeasurementTargets(const std::string& appKey, ItemMap& rows);
};

// The journal, read once for every application.
void DataDirScanner::BatchPlanning::readJournal() {
    // When the read throws, recoveryInspection_ stays empty as buildAppDataBatchPlan left it, and
    // groupRecords then finds no records to group.
    try {
        scanner.recoveryInspection_ = scanner.mountStore().recordsForInspection();
        journalFailed = scanner.recoveryInspection_->validationError.has_value();
    } catch (const std::exception& failure) {
        // Cancellation travels as an exception too and must go on to the caller, or it would be
        // logged and treated as a broken journal.
        if (CancellationError::matches(failure)) throw;
        // Every resolved application is marked incomplete below; the log
        // keeps why the journal could not be read.
        logsCause("批量计划：挂载记录无法读取", {{"path", scanner.journalFilePath()}})(failure);
        journalFailed = true;
    }
}

// The records by application, and the recorded volumes that are paused.
void DataDirScanner::BatchPlanning::groupRecords() {
    home = journalPath(scanner.homeDir());
    homeResolved = resolvedPlace(home);
    if (!scanner.recoveryInspection_) return;
    const std::vector<std::string> containerRoots = {journalPath(home + "/Library/Containers"),
                                                     journalPath(home + "/Library/Group Containers")};
    // With a journal that failed validation no mount is marked as paused, though its records are
    // still entered by path and by application.
    const bool valid = !scanner.recoveryInspection_->validationError;
    for (const ContainerMountRecord& record : scanner.recoveryInspection_->mounts) {
        const std::string m = journalPath(record.mountPointPath);
        // The written and the resolved path are both compared, because the home folder or a folder
        // on the way may be reached through a link and the two spellings then differ.
        const std::string r = resolvedPlace(m);
        bool insideContainers = false;
        for (const std::string& root : containerRoots)
            if (beginsWithFolder(m, root) || beginsWithFolder(r, resolvedPlace(root))) insideContainers = true;
        // Entered under both spellings so that a lookup with either finds the record. If two
        // records share a path, the later one stays.
        scanner.mountRecordsByPath_[m] = record;
        scanner.mountRecordsByPath_[r] = record;
        if (valid) {
            // A recorded volume counts as paused when nothing is mounted at its place now, or when
            // the store says it was unmounted by hand. If that second question fails, false is
            // used and the volume counts as active.
            bool paused = !scanner.isMountPoint(m);
            if (!paused)
                paused = probeOr([&] { return scanner.mountStore().isManuallyUnmounted(record); }, false,
                                 logsCause("批量计划：无法确认挂载是否已手动暂停", {{"path", m}}));
            if (paused) {
                scanner.pausedMountDirectories_.insert(m);
                // Only the parent is resolved and the last component kept as written, so the mount
                // point itself is never followed. With /h/Library a link to /d/L, the mount point
                // /h/Library/X is entered as /d/L/X as well.
                scanner.pausedMountDirectories_.insert(journalPath(path_components::appending(
                    resolvedPlace(path_components::parent(m)), path_components::lastComponent(m))));
            }
        }
        if (record.bundleIdentifier && !record.bundleIdentifier->empty())
            mountsByBundle[*record.bundleIdentifier].push_back(record);
        else if (insideContainers)
            containerMountsWithoutBundle.push_back(record);
    }
    for (const ManagedDataLinkRecord& link : scanner.recoveryInspection_->managedLinks) {
        if (link.bundleIdentifier && !link.bundleIdentifier->empty())
            linksByBundle[*link.bundleIdentifier].push_back(link);
        else
            linksWithoutBundle.push_back(link);
    }
}

// Every Library sub-folder of the table is listed once for all applications.
bool DataDirScanner::BatchPlanning::indexLibrary() {
    table = scanner.appDataSearchConfigs();
    for (const AppDataSearchConfig& config : table) {
        // Asked again before each listing, so that a cancelled task does not go on to walk further
        // folders. False tells the caller that the index is incomplete and must not be used for
        // planning.
        if (TaskContext::isTaskCancelled()) return false;
        if (config.type == DataDirType::containers) {
            containerIndex = scanner.indexOneLevelContainers(config.localBasePath, rootFailed);
            continue;
        }
        libraryIndex[config.type] = scanner.indexTwoLevels(config.localBasePath, rootFailed);
        // Group containers get no external listing, and addTableRows skips the external part for
        // them in the same way.
        if (config.type == DataDirType::groupContainers) continue;
        std::vector<IndexedExternalRoot>& roots = externalIndex[config.type];
        for (const std::string& base : scanner.externalBasePaths(config.localBasePath, externalRootPath)) {
            if (TaskContext::isTaskCancelled()) return false;
            bool scratch = false;
            auto entries = scanner.indexTwoLevels(base, scratch);
            if (!entries.empty()) roots.push_back({base, std::move(entries)});
        }
    }
    return true;
}

const DataDirScanner::Inspection& DataDirScanner::BatchPlanning::inspectCached(const std::string& folder,
                                                                               DataDirType type) {
    // The type is part of the key because inspectItem receives it as well: one folder claimed
    // under two types is inspected twice.
    const std::string key = data_dir_type::rawValue(type) + "|" + journalPath(folder);
    auto found = inspections.find(key);
    if (found == inspections.end()) found = inspections.emplace(key, scanner.inspectItem(folder, type)).first;
    return found->second;
}

// Decides whether a record may be shown with this application. The place must lie inside the home
// folder, as written or resolved, and a recorded identifier must equal the application's exactly.
// For com.acme.notes, a record without identifier at Library/Containers/com.acme.notes/Data is
// accepted, one at Library/Containers/com.acme.other is not.
bool DataDirScanner::BatchPlanning::belongsToHome(const std::string& url, const std::optional<std::string>& bundleID,
                                                  const std::optional<std::string>& recordedBundle) const {
    const std::string s = journalPath(url);
    const std::string sr = resolvedPlace(s);
    if (!beginsWithFolder(s, home) && !beginsWithFolder(sr, homeResolved)) return false;
    if (!bundleID) return false;
    if (recordedBundle) return *recordedBundle == *bundleID;
    // Without a recorded identifier only the application's own sandbox
    // container can place a record with it.
    if (!isPlainFolderName(*bundleID)) return false;
    const std::string p = journalPath(home + "/Library/Containers/" + *bundleID);
    const std::string pr = resolvedPlace(p);
    return s == p || beginsWithFolder(s, p) || sr == pr || beginsWithFolder(sr, pr);
}

void DataDirScanner::BatchPlanning::planApplication(const AppItem& app, const std::string& containerDescription) {
    const std::string appKey = app.id();

    std::optional<std::string> bundleID;
    bool flagged = false;
    const auto identity = AppIdentityResolver::resolve(app.bundlePath ? *app.bundlePath : app.path);
    // Without an identity the application is still matched by name, but containers and records
    // need an identifier and are left out, so its total is marked incomplete in any case.
    if (const ResolvedAppIdentity* found = AppIdentityResolver::identity(identity)) {
        bundleID = found->bundleIdentifier;
        flagged = rootFailed || journalFailed;
    } else {
        flagged = true;
    }
    std::string appName = app.displayName();
    // The search starts over after each cut and ends when no ".app" is left; "Notes.app" becomes
    // "Notes".
    for (size_t at; (at = appName.find(".app")) != std::string::npos;) appName.erase(at, 4);
    const AppMatchProfile profile = buildMatchProfile(bundleID, appName);

    ItemMap rows;
    // The order matters: a special folder replaces a table row of the same path, and the records
    // come last because they build on the row already held there.
    addTableRows(rows, bundleID, appName, profile);
    for (DataDirItem& row : scanner.scanSpecialAssociatedDirs(app, bundleID, appName, externalRootPath))
        keepRow(rows, std::move(row));
    if (bundleID) addRecordRows(rows, *bundleID, appName, containerDescription);
    // Must be the last use of rows, whose contents are moved out.
    addMeasurementTargets(appKey, rows);
    if (flagged) plan.readIssueAppIDs.insert(appKey);
}

// The folders of the table that match the application, and the external
// counterparts whose local place is free.
void DataDirScanner::BatchPlanning::addTableRows(ItemMap& rows, const std::optional<std::string>& bundleID,
                                                 const std::string& appName, const AppMatchProfile& profile) {
    auto store = [&](DataDirItem row) { keepRow(rows, std::move(row)); };
    auto applyInspection = [&](DataDirItem& row) {
        scanner.applyInspectionResult(row, inspectCached(row.path, row.type), externalRootPath);
    };
    for (const AppDataSearchConfig& config : table) {
        if (TaskContext::isTaskCancelled()) break;
        const std::string description = localized(config.description);
        if (config.type == DataDirType::containers) {
            if (!bundleID) continue;
            // A container is found by its exact identifier first and by the lower-case form only
            // if that fails, so a container with the exact spelling wins over one that differs in
            // letter case.
            std::optional<std::string> container;
            if (auto exact = containerIndex.exact.find(*bundleID); exact != containerIndex.exact.end())
                container = exact->second;
            else if (auto lower = containerIndex.lower.find(unicode_text::lowercased(*bundleID));
                     lower != containerIndex.lower.end())
                container = lower->second;
            if (!container) continue;
            DataDirItem row = newRow(config.type, config.priority, description,
                                     path_components::lastComponent(*container), *container, appName);
            applyInspection(row);
            store(std::move(row));
            continue;
        }
        for (const IndexedDirectoryEntry& entry : libraryIndex[config.type]) {
            if (!matchesIndexedDirectory(entry, profile)) continue;
            DataDirItem row = newRow(config.type, config.priority, description, entry.name, entry.url, appName);
            applyInspection(row);
            store(std::move(row));
        }
        if (config.type == DataDirType::groupContainers) continue;
        const std::string localBase = journalPath(config.localBasePath);
        for (const IndexedExternalRoot& root : externalIndex[config.type]) {
            const std::string base = journalPath(root.basePath);
            for (const IndexedDirectoryEntry& entry : root.entries) {
                if (!matchesIndexedDirectory(entry, profile)) continue;
                const std::string external = journalPath(entry.url);
                // The cut below relies on the entry starting with the base; anything else would
                // yield a meaningless relative path.
                if (!beginsWithFolder(external, base)) continue;
                // Drops the base and its separator; "/" already is the separator, hence 1. With
                // base /Volumes/D/Support and external /Volumes/D/Support/Acme/Notes this gives
                // Acme/Notes, which is then looked for below the local base.
                const std::string relative = external.substr(base == "/" ? 1 : base.size() + 1);
                const std::string local = journalPath(localBase + "/" + relative);
                // A counterpart whose local place holds anything, even a
                // link that leads nowhere, is no folder waiting to be
                // linked back: linking it would take an occupied place.
                if (rows.count(local) || existsWithoutFollowing(local)) continue;
                DataDirItem row = newRow(config.type, config.priority, description,
                                         path_components::lastComponent(local), local, appName);
                // There is nothing at the local place to inspect, so status and destination are
                // set directly. The destination makes addMeasurementTargets measure the external
                // folder. Since the row is now held, the same counterpart under a later external
                // root is skipped.
                row.status = DataDirStatus::awaitingReconnect;
                row.linkedDestination = external;
                store(std::move(row));
            }
        }
    }
}

// The application's recorded data volumes and managed links.
void DataDirScanner::BatchPlanning::addRecordRows(ItemMap& rows, const std::string& bundleID,
                                                  const std::string& appName,
                                                  const std::string& containerDescription) {
    // A copy, so that the records without an identifier can be appended for this application
    // without changing the shared lists.
    std::vector<ContainerMountRecord> mounts = mountsByBundle[bundleID];
    mounts.insert(mounts.end(), containerMountsWithoutBundle.begin(), containerMountsWithoutBundle.end());
    for (const ContainerMountRecord& record : mounts) {
        const std::string m = journalPath(record.mountPointPath);
        if (!belongsToHome(m, bundleID, record.bundleIdentifier)) continue;
        // A record whose type is not recognised is left out.
        const auto type = data_dir_type::fromRawValue(record.dataDirType);
        if (!type) continue;
        DataDirItem row = heldOrRecordedRow(rows, *type, containerDescription, m, appName);
        scanner.applyInspectionResult(row, inspectCached(m, *type), externalRootPath);
        keepRow(rows, std::move(row));
    }
    std::vector<ManagedDataLinkRecord> links = linksByBundle[bundleID];
    links.insert(links.end(), linksWithoutBundle.begin(), linksWithoutBundle.end());
    for (const ManagedDataLinkRecord& link : links) {
        const std::string o = journalPath(link.originalPath);
        if (!belongsToHome(o, bundleID, link.bundleIdentifier)) continue;
        const auto type = data_dir_type::fromRawValue(link.dataDirType);
        if (!type) continue;
        const std::string d = journalPath(link.destinationPath);
        const Inspection inspection = inspectCached(o, *type);
        DataDirItem row = heldOrRecordedRow(rows, *type, containerDescription, o, appName);
        row.hasManagedLinkRecord = true;
        row.linkedDestination = d;
        // The row counts as linked only if the link on disk leads exactly to the recorded
        // destination. Otherwise it takes just the status found and keeps the recorded
        // destination, which is then the folder to measure.
        if (inspection.linkedDestination && journalPath(*inspection.linkedDestination) == d)
            scanner.applyInspectionResult(row, Inspection{DataDirStatus::linked, d}, externalRootPath);
        else
            row.status = inspection.status;
        keepRow(rows, std::move(row));
    }
}

// The application's folders to measure, each distinct folder once in the plan.
void DataDirScanner::BatchPlanning::addMeasurementTargets(const std::string& appKey, ItemMap& rows) {
    std::vector<DataDirItem> kept;
    kept.reserve(rows.size());
    // Moves the rows out and leaves emptied ones behind in the map.
    for (auto& [key, row] : rows) kept.push_back(std::move(row));
    // The lookup creates the entry, so an application without any folder still appears in the plan
    // with an empty list.
    std::vector<AppDataMeasurementTarget>& targets = plan.targetsByAppID[appKey];
    for (DataDirItem& row : deduplicateMeasurementRoots(kept)) {
        if (row.isUserDirectoryLink() || !row.weChatSplitMembers.empty()) continue;
        // A linked folder is measured where its data lies. A row for /h/Library/Caches/Acme linked
        // to /Volumes/D/Acme gets the key "/Volumes/D/Acme|plain", or "|mount" at the end if that
        // path is a mount point.
        const std::string measured = journalPath(row.linkedDestination ? *row.linkedDestination : row.path);
        const std::string key = measured + "|" + (scanner.isMountPoint(measured) ? "mount" : "plain");
        // Read now, because the row is moved away at the end of the loop body.
        const bool migrated = DataDirDisplaySizeSummary::isMigratedItem(row);
        auto unique = plan.uniqueTargets.find(key);
        if (unique == plan.uniqueTargets.end()) {
            plan.uniqueTargets.emplace(key, row);
        } else if (DataDirStatus::isMountStatus(row.status) && row.status != DataDirStatus::mounted) {
            // A later claimant that sees the volume paused or absent
            // wins: the folder is then reported incomplete, not measured
            // as the empty mount point.
            unique->second = row;
        }
        targets.push_back({std::move(row), migrated, key});
    }
}

DataDirScanner::AppDataBatchPlan DataDirScanner::buildAppDataBatchPlan(
    const std::vector<AppItem>& apps, const std::optional<std::string>& externalRootPath) {
    // Returns before anything is cleared, so a task cancelled this early leaves the scanner's
    // fields as they were.
    if (TaskContext::isTaskCancelled()) return {};

    readIssues_.clear();
    mountRecordsByPath_.clear();
    pausedMountDirectories_.clear();
    recoveryInspection_.reset();
    volumeStateCache_.clear();

    // The last braces are the empty plan; the remaining members start from their own defaults.
    BatchPlanning planning{*this, externalRootPath, {}};
    planning.readJournal();
    planning.groupRecords();
    if (!planning.indexLibrary()) {
        // No application was planned yet, but groupRecords has already found the paused mount
        // points, so these are still handed over.
        AppDataBatchPlan partial;
        partial.pausedMountDirectories = pausedMountDirectories_;
        return partial;
    }
    const std::string containerDescription = localized(library_folder_table::containerInnerDescription);
    for (const AppItem& app : apps) {
        if (app.isFolder) continue;
        // Stops with the applications planned so far; the paused mount points and the cache policy
        // are still filled in below.
        if (TaskContext::isTaskCancelled()) break;
        planning.planApplication(app, containerDescription);
    }

    AppDataBatchPlan& plan = planning.plan;
    plan.pausedMountDirectories = pausedMountDirectories_;
    plan.sizeCachePolicy = AppDataSizeCachePolicy(recoveryInspection_, pausedMountDirectories_, isMountPoint_);
    // plan is a reference, so a plain return would copy the maps; the move hands them over.
    return std::move(plan);
}

}  // namespace moorwick
