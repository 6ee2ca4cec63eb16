/*
 * Gathers data folders that lie under earlier folder names on an external volume into the folders
 * named by the current settings. The work has two halves: inspect builds a plan from the journal's
 * links, a scan of the home folder and the old folders found on the volume, and consolidate later
 * carries that plan out. Since time may pass between the two, the run looks again at running
 * applications and at the old folders instead of relying on the plan. Shortcuts are relocated
 * first, then the links that were ready are moved one by one, and old folders are removed last,
 * once their contents have had a chance to leave. Results gather in one report, which also words
 * the summary for the user.
 */
#include "integration/layout/ExternalDirectoryConsolidationService.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "integration/shortcuts/LegacyShortcutFolders.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

namespace moorwick {

namespace {

using Naming = ExternalDirectoryNaming;
using Service = ExternalDirectoryConsolidationService;

using volume_facts::standardized;

// Names and paths read from different places may differ only in Unicode
// normalization; they name one folder.
std::string comparable(const std::string& text) { return utf8_text::composed(text); }
bool sameText(const std::string& a, const std::string& b) { return comparable(a) == comparable(b); }

// Uses stat, not lstat, so a link to a folder yields the identity of the folder it leads to. A
// missing path, an unreadable one and a plain file all give no value.
std::optional<Naming::DirectoryIdentity> folderIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Naming::DirectoryIdentity{st.st_dev, st.st_ino};
}

// Equal standardized paths, or two readable folders with one device and inode.
bool sameFolder(const std::string& a, const std::string& b) {
    // The text is compared first, so two equal paths match even when nothing exists there. The
    // identity check below then catches different spellings of one existing folder, such as a path
    // through a link.
    if (sameText(standardized(a), standardized(b))) return true;
    const auto first = folderIdentity(a);
    const auto second = folderIdentity(b);
    return first && second && *first == *second;
}

// Compares by path or by device and inode, so a link and its target count as one folder here.
// FolderSet::contains is stricter and sees only the text.
bool containsFolder(const std::vector<std::string>& folders, const std::string& folder) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return sameFolder(f, folder); });
}

bool isDirectoryFollowingLinks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A set of folders in insertion order without two spellings of one path.
struct FolderSet {
    std::vector<std::string> folders;
    bool contains(const std::string& folder) const {
        // Only Unicode normalization is evened out and the disk is not consulted, so callers
        // standardize a path before they insert it or look it up.
        return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return sameText(f, folder); });
    }
    void insert(const std::string& folder) {
        if (!contains(folder)) folders.push_back(folder);
    }
    // Returns a sorted copy and leaves the insertion order of the set as it was.
    std::vector<std::string> sorted() const {
        auto result = folders;
        std::stable_sort(result.begin(), result.end(),
                         [](const std::string& a, const std::string& b) { return comparable(a) < comparable(b); });
        return result;
    }
};

// Only two stored types have a slot here. A record of another type gives no value, and
// addManagedLinks then passes over it.
std::optional<ExternalDirectorySlot> slotForStoredType(const std::string& stored) {
    const auto type = data_dir_type::fromRawValue(stored);
    if (type == DataDirType::dotFolder) return ExternalDirectorySlot::tools;
    if (type == DataDirType::custom) return ExternalDirectorySlot::custom;
    return std::nullopt;
}

// The reverse of slotForStoredType, meant for the two slots that function returns. A slot other
// than tools would come out as custom.
DataDirType typeForSlot(ExternalDirectorySlot slot) {
    return slot == ExternalDirectorySlot::tools ? DataDirType::dotFolder : DataDirType::custom;
}

// An empty text counts as absent, so a blank bundle identifier is not looked up among the running
// applications.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Tool folders linked by hand or by an earlier version have no journal
// record; only the scan of the home folder finds them.
Service::ToolFolderScan scannerToolFolders(const std::string& homeDir, ContainerMountStore& mountStore) {
    // The home folder is copied into the returned function but the mount store is held by
    // reference, so the store must outlive every use of that function.
    return [homeDir, &mountStore](const std::string& externalRoot) {
        DataDirScanner::Options options;
        options.homeDir = homeDir;
        options.mountStore = &mountStore;
        DataDirScanner scanner(options);
        std::vector<Service::ToolFolderItem> items;
        for (const auto& item : scanner.scanKnownDotFolders(externalRoot))
            items.push_back({item.name, item.path, item.status, item.associatedAppName, item.associatedBundleIdentifier,
                             item.linkedDestination});
        return items;
    };
}

}  // namespace

// The working state of a single inspect call, handed by reference from step to step. The steps
// depend on what earlier ones left here, and inspect turns the result into the plan at the end.
struct ExternalDirectoryConsolidationService::Inspection {
    std::string root;
    AppRunningState::Snapshot running;
    std::vector<CustomDirConfig> customConfigs;
    // The saved pairs could not be read: any custom link or folder may be a
    // pair's, so none of them is offered or cleaned.
    bool customConfigsDamaged = false;
    std::vector<std::pair<std::string, LinkCandidate>> candidates;  // keyed by local path, later entries replace
    // Old folders that hold shortcuts or the data of a candidate; the run tries to remove them
    // after the moves.
    FolderSet legacy;
    // Old folders that can go without moving any data folder first.
    FolderSet empty;

    // The pointer leads into the vector, so a later put may invalidate it. Use it at once, as
    // addScannedToolFolders does with its check for null.
    const LinkCandidate* candidate(const std::string& localPath) const {
        for (const auto& [key, c] : candidates)
            if (sameText(key, localPath)) return &c;
        return nullptr;
    }
    // The candidate's id must already be filled in, because it serves as the key;
    // putIfInLegacyFolder sets it just before the call. A replacement keeps the position of the
    // first entry.
    void put(LinkCandidate c) {
        for (auto& [key, existing] : candidates)
            if (sameText(key, c.id)) {
                existing = std::move(c);
                return;
            }
        // Passing c.id beside std::move(c) works because the move is only a cast until the pair is
        // built, and a pair constructs its first member, the copied key, before the second takes
        // over c.
        candidates.emplace_back(c.id, std::move(c));
    }
};

// The default tool scan is given homeDir_ and not the parameter, which has been moved from by
// then. Members are initialized in the order of their declaration, so homeDir_ must stay declared
// before toolFolderScan_. An unset provider of custom pairs is kept as it is, and inspect then
// reads the saved pairs itself.
ExternalDirectoryConsolidationService::ExternalDirectoryConsolidationService(
    std::string homeDir, ContainerMountStore& mountStore, std::shared_ptr<DataDirMover> mover,
    RunningApplicationsProvider runningApplications, CustomDirConfigsProvider customDirConfigs, ToolFolderScan toolFolderScan)
    : homeDir_(std::move(homeDir)),
      mountStore_(mountStore),
      mover_(std::move(mover)),
      runningApplications_(runningApplications ? std::move(runningApplications)
                                               : RunningApplicationsProvider(&AppRunningState::workspaceApplications)),
      customDirConfigs_(std::move(customDirConfigs)),
      toolFolderScan_(toolFolderScan ? std::move(toolFolderScan) : scannerToolFolders(homeDir_, mountStore)) {
    // Refused here because consolidateLink calls the mover without testing it.
    if (!mover_) throw std::invalid_argument("a consolidation needs a data-folder mover");
}

// --- Inspection ---

ExternalDirectoryConsolidationService::ConsolidationPlan ExternalDirectoryConsolidationService::inspect(
    const std::string& externalRoot, const UserDefaults& defaults) const {
    Inspection inspection;
    inspection.root = standardized(externalRoot);
    ConsolidationPlan plan;
    plan.externalRoot = inspection.root;
    // When the root is not a reachable folder, for example because the volume is not mounted, the
    // plan carries the root and nothing else, so a run with it has no links or folders to work on.
    if (!isDirectoryFollowingLinks(inspection.root)) return plan;

    // One snapshot serves the whole inspection, so all candidates are judged against the same list
    // of applications. consolidateLink takes a new one for each folder.
    inspection.running = AppRunningState::Snapshot(runningApplications_());
    if (customDirConfigs_) {
        inspection.customConfigs = customDirConfigs_();
    } else {
        auto saved = CustomDirConfig::readSavedConfigs(defaults);
        inspection.customConfigs = std::move(saved.configs);
        inspection.customConfigsDamaged = saved.isDamaged();
    }

    const auto shortcuts = legacy_shortcut_folders::inspect(inspection.root, defaults);
    plan.shortcutItemCount = shortcuts.aliasCount;
    for (const auto& folder : shortcuts.directoriesWithAliases) inspection.legacy.insert(standardized(folder));
    for (const auto& folder : shortcuts.cleanableDirectories) inspection.empty.insert(standardized(folder));

    // The order matters. Journal links go first, so that the scan can leave out tool folders
    // already entered from a record. Empty folders come last, because that step must know every
    // old folder which still supplies a candidate.
    addManagedLinks(inspection, defaults);
    addScannedToolFolders(inspection, defaults);
    addEmptyLegacyDirectories(inspection, defaults);

    std::vector<LinkCandidate> sorted;
    // The candidates are moved out, so the inspection's own list must not be read after this loop.
    for (auto& [key, c] : inspection.candidates) sorted.push_back(std::move(c));
    std::stable_sort(sorted.begin(), sorted.end(), [](const LinkCandidate& a, const LinkCandidate& b) {
        return comparable(a.displayName) < comparable(b.displayName);
    });
    // A candidate with a running application is listed apart; consolidate reports it as skipped
    // and does not try to move it.
    for (auto& c : sorted) (c.runningAppName ? plan.runningLinks : plan.readyLinks).push_back(std::move(c));
    plan.legacyDirectories = inspection.legacy.sorted();
    plan.emptyLegacyDirectories = inspection.empty.sorted();
    return plan;
}

// Only the bundle identifier decides whether an application runs; the name is just what the user
// gets to see. With a running "com.example.editor" and an empty name, the identifier itself is
// returned. Without an identifier the candidate counts as not running.
std::optional<std::string> ExternalDirectoryConsolidationService::runningName(
    const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& appName,
    const AppRunningState::Snapshot& running) const {
    if (!nonEmpty(bundleIdentifier) || !running.bundleIdentifiers.count(*bundleIdentifier)) return std::nullopt;
    return nonEmpty(appName) ? *appName : *bundleIdentifier;
}

void ExternalDirectoryConsolidationService::addManagedLinks(Inspection& inspection, const UserDefaults& defaults) const {
    std::vector<ManagedDataLinkRecord> links;
    // A journal that cannot be read contributes no links; the tool-folder
    // scan still runs, and the run repeats every check before it acts.
    ignoreFailure<Error>([&] { links = mountStore_.managedLinks(); });
    for (const auto& record : links) {
        const auto slot = slotForStoredType(record.dataDirType);
        if (!slot) continue;
        const std::string localPath = standardized(record.originalPath);
        // A journal record alone is not enough: without a link at the local path now, there is
        // nothing to repoint and the record is passed over.
        const auto destination = destinationOfSymbolicLinkIfPresent(localPath);
        if (!destination) continue;
        // The place the link leads to now is used, not the destination in the journal. A relative
        // target counts from the folder that holds the link: a link at /Users/me/.tool with the
        // target disk/.tool is read as /Users/me/disk/.tool.
        const std::string current = standardized(
            destination->starts_with("/") ? *destination
                                          : path_components::appending(path_components::parent(localPath), *destination));
        // A link that belongs to a saved custom pair is left where the user put it. Both the
        // present target and the recorded destination are compared, since the two can differ and
        // either may identify the pair.
        if (*slot == ExternalDirectorySlot::custom &&
            (inspection.customConfigsDamaged ||
             CustomDirConfig::matchesSavedConfig(localPath, current, inspection.customConfigs, defaults) ||
             CustomDirConfig::matchesSavedConfig(localPath, record.destinationPath, inspection.customConfigs, defaults)))
            continue;
        LinkCandidate c;
        c.displayName = record.appName.empty() ? path_components::lastComponent(localPath) : record.appName;
        c.slot = *slot;
        c.type = typeForSlot(*slot);
        c.localPath = localPath;
        c.currentExternalPath = current;
        c.associatedAppName = record.appName;
        c.bundleIdentifier = record.bundleIdentifier;
        putIfInLegacyFolder(inspection, std::move(c), defaults);
    }
}

void ExternalDirectoryConsolidationService::addScannedToolFolders(Inspection& inspection,
                                                                  const UserDefaults& defaults) const {
    for (const auto& item : toolFolderScan_(inspection.root)) {
        // The status is compared with the text key for "linked"; tool folders in any other state
        // are not offered.
        if (item.status != textKey("已链接")) continue;
        const std::string localPath = standardized(item.path);
        // A candidate from the journal wins over the scanned item, so the application name and
        // identifier of its record are kept.
        if (inspection.candidate(localPath) || !item.linkedDestination) continue;
        LinkCandidate c;
        c.displayName = item.name;
        c.slot = ExternalDirectorySlot::tools;
        c.type = DataDirType::dotFolder;
        c.localPath = localPath;
        c.currentExternalPath = standardized(*item.linkedDestination);
        c.associatedAppName = item.associatedAppName;
        c.bundleIdentifier = item.associatedBundleIdentifier;
        putIfInLegacyFolder(inspection, std::move(c), defaults);
    }
}

// Completes a candidate and stores it only if its data lies directly inside a known old folder of
// its slot. With the root /Volumes/Disk, the current name Tools and the old name OldTools, a link
// /Users/me/.tool to /Volumes/Disk/OldTools/.tool gets the target /Volumes/Disk/Tools/.tool.
void ExternalDirectoryConsolidationService::putIfInLegacyFolder(Inspection& inspection, LinkCandidate c,
                                                                const UserDefaults& defaults) const {
    const std::string targetName = Naming::currentName(c.slot, defaults);
    const std::string targetFolder = standardized(path_components::appending(inspection.root, targetName));
    const std::string currentParent = standardized(path_components::parent(c.currentExternalPath));
    // The first test goes by the parent's name alone, wherever that parent lies. The second covers
    // a parent with another spelling that is still the target folder itself, where a move would
    // have the same folder as source and destination.
    if (sameText(path_components::lastComponent(currentParent), targetName) ||
        Naming::isSamePhysicalDirectory(currentParent, targetFolder))
        return;
    if (!containsFolder(Naming::legacyExistingDirectories(c.slot, inspection.root, defaults), currentParent)) return;
    c.id = c.localPath;
    // The last part comes from the local path, so data kept under a different name on the volume
    // gets the local name in its target.
    c.targetExternalPath =
        standardized(path_components::appending(targetFolder, path_components::lastComponent(c.localPath)));
    c.runningAppName = runningName(c.bundleIdentifier, c.associatedAppName, inspection.running);
    inspection.put(std::move(c));
    // Recorded only for accepted candidates, and also when the application is running. It keeps
    // addEmptyLegacyDirectories from examining the folder and lets the run attempt its removal
    // afterwards.
    inspection.legacy.insert(currentParent);
}

void ExternalDirectoryConsolidationService::addEmptyLegacyDirectories(Inspection& inspection,
                                                                      const UserDefaults& defaults) const {
    for (const auto slot : {ExternalDirectorySlot::tools, ExternalDirectorySlot::custom}) {
        // With unreadable pairs it is unknown which folders are a pair's base, so no custom folder
        // may be listed as empty.
        if (slot == ExternalDirectorySlot::custom && inspection.customConfigsDamaged) continue;
        for (const auto& found : Naming::legacyExistingDirectories(slot, inspection.root, defaults)) {
            const std::string folder = standardized(found);
            // A custom pair's base folder is the user's, whatever its name.
            if (slot == ExternalDirectorySlot::custom &&
                std::any_of(inspection.customConfigs.begin(), inspection.customConfigs.end(),
                            [&](const CustomDirConfig& pair) { return sameFolder(pair.externalBasePath, folder); }))
                continue;
            // Folders already known to hold shortcuts or candidate data are handled through the
            // legacy list and need no second entry.
            if (inspection.legacy.contains(folder)) continue;
            if (isOnlyAuxiliaryFilesOrEmpty(folder)) inspection.empty.insert(folder);
        }
    }
}

// A folder that cannot be listed gives false, so it is not taken for empty. A folder with no
// entries gives true, because all_of holds for an empty list. One unknown file is enough for
// false.
bool ExternalDirectoryConsolidationService::isOnlyAuxiliaryFilesOrEmpty(const std::string& folder) {
    const auto names = folder_names::list(folder);
    if (!names) return false;
    return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
        return name == ".DS_Store" ||
               ExternalDirectoryReadmeService::isManagedReadme(path_components::appending(folder, name));
    });
}

// Stores the current name of each slot beside the generation and the root, so tokens taken before
// and after a folder name is changed differ in targetNames. The root is kept as passed, without
// standardizing it.
ExternalDirectoryConsolidationService::InspectionToken ExternalDirectoryConsolidationService::InspectionToken::capture(
    int64_t generation, const std::string& externalRootPath, const UserDefaults& defaults) {
    InspectionToken token{generation, externalRootPath, {}};
    for (const auto slot : external_directory_slot::allCases) token.targetNames[slot] = Naming::currentName(slot, defaults);
    return token;
}

// --- The run ---

ExternalDirectoryConsolidationService::ConsolidationReport ExternalDirectoryConsolidationService::consolidate(
    const ConsolidationPlan& plan, const UserDefaults& defaults, const ProgressHandler& progressHandler) const {
    ConsolidationReport report;
    // Links found running during the inspection enter the report at once, and the loop below sees
    // only the ready ones.
    report.skippedLinks = plan.runningLinks;

    const auto oldShortcutFolders =
        Naming::legacyExistingDirectories(ExternalDirectorySlot::shortcuts, plan.externalRoot, defaults);
    // The plan does not say which slot an empty folder belongs to, so it is matched against the
    // old shortcut folders. This lets the relocation run, and deal with such a folder, even when
    // the shortcut count is 0.
    const bool emptyShortcutFolder =
        std::any_of(plan.emptyLegacyDirectories.begin(), plan.emptyLegacyDirectories.end(),
                    [&](const std::string& folder) { return containsFolder(oldShortcutFolders, folder); });
    if (plan.shortcutItemCount >= 1 || emptyShortcutFolder) {
        auto moved = legacy_shortcut_folders::relocate(plan.externalRoot, defaults);
        report.movedShortcutCount = moved.movedCount;
        for (auto& f : moved.failures) report.failures.push_back(std::move(f));
        // The folders reported here, cleaned or kept, are left out by removeOldFolders, so they
        // are not entered twice.
        for (auto& d : moved.removedDirectories) report.cleanedDirectories.push_back(std::move(d));
        for (auto& d : moved.keptDirectories) report.keptDirectories.push_back(std::move(d));
    }

    for (const auto& candidate : plan.readyLinks) {
        // Cancellation ends the loop but not the method: the removal step and the report still
        // follow, and folders already moved stay counted.
        if (TaskContext::isTaskCancelled()) break;
        if (!consolidateLink(candidate, plan, progressHandler, report)) break;
    }

    removeOldFolders(plan, defaults, report);
    return report;
}

// Moves one folder and enters the outcome in the report. False is returned only for a cancelled
// job and ends the loop in consolidate; a skipped or failed folder returns true, so the next one
// gets its turn.
bool ExternalDirectoryConsolidationService::consolidateLink(const LinkCandidate& candidate,
                                                            const ConsolidationPlan& plan,
                                                            const ProgressHandler& progressHandler,
                                                            ConsolidationReport& report) const {
    // The application may have started since the inspection.
    const AppRunningState::Snapshot running(runningApplications_());
    if (nonEmpty(candidate.bundleIdentifier) && running.bundleIdentifiers.count(*candidate.bundleIdentifier)) {
        LinkCandidate skipped = candidate;
        skipped.runningAppName = nonEmpty(candidate.associatedAppName) ? *candidate.associatedAppName
                                                                       : *candidate.bundleIdentifier;
        report.skippedLinks.push_back(std::move(skipped));
        return true;
    }
    try {
        mover_->normalizeAndComplete(candidate.localPath, candidate.currentExternalPath, candidate.targetExternalPath,
                                     plan.externalRoot, progressHandler);
        // Reached only when the mover returned without throwing, so a folder counts either here or
        // among the skipped and failed ones.
        ++report.consolidatedCount;
    } catch (const DataOperationSafetyFailure& failure) {
        using Case = DataOperationSafetyFailure::Case;
        // Data that is in use is a reason to try again later, so it is reported as skipped and not
        // as failed. No runningAppName is set in this case, and the summary shows the display name
        // instead.
        if (failure.failureCase() == Case::writers || failure.failureCase() == Case::occupied)
            report.skippedLinks.push_back(candidate);
        else
            report.failures.push_back(candidate.displayName + ": " + localizedDescription(failure));
    } catch (const Error& error) {
        // The job was cancelled while the mover worked (it stops at its own
        // checkpoints and keeps the folder as it was): that is no failure of
        // this folder, and the run ends with its report.
        if (CancellationError::matches(error)) return false;
        report.failures.push_back(candidate.displayName + ": " + localizedDescription(error));
    } catch (const std::exception& error) {
        // A parser's or the standard library's own failure of one folder
        // ends that folder only, as any other failure of the mover does.
        report.failures.push_back(candidate.displayName + ": " + error.what());
    }
    return true;
}

// Goes through the old folders of the plan and removes those that hold nothing but auxiliary
// files. A folder whose data was skipped or failed to move still has contents and is listed as
// kept.
void ExternalDirectoryConsolidationService::removeOldFolders(const ConsolidationPlan& plan,
                                                             const UserDefaults& defaults,
                                                             ConsolidationReport& report) const {
    FolderSet handled;
    for (const auto& d : report.cleanedDirectories) handled.insert(standardized(d));
    for (const auto& d : report.keptDirectories) handled.insert(standardized(d));
    FolderSet folders;
    // Both lists of the plan go into one set, so a folder named in both is handled once.
    for (const auto& d : plan.legacyDirectories) folders.insert(standardized(d));
    for (const auto& d : plan.emptyLegacyDirectories) folders.insert(standardized(d));

    for (const auto& folder : folders.sorted()) {
        if (handled.contains(folder)) continue;
        for (const auto slot : external_directory_slot::allCases) {
            const std::string current =
                standardized(path_components::appending(plan.externalRoot, Naming::currentName(slot, defaults)));
            // A folder that carries a slot's current name again is in use, whatever it was before.
            if (sameFolder(folder, current)) continue;
            // The old folders are looked up again at this point, so one that has vanished since
            // the inspection or no longer counts as old for this slot is neither removed nor
            // reported for it.
            if (!containsFolder(Naming::legacyExistingDirectories(slot, plan.externalRoot, defaults), folder)) continue;
            if (ExternalDirectoryReadmeService::removeDirectoryIfOnlyManagedAuxiliaryFiles(folder))
                report.cleanedDirectories.push_back(folder);
            else
                report.keptDirectories.push_back(folder);
            // The first slot that claims the folder settles it. Without the break, a folder that
            // is old for two slots could be reported twice.
            break;
        }
    }
}

// --- The report ---

std::string ExternalDirectoryConsolidationService::ConsolidationReport::summaryMessage() const {
    // Each kind of result adds a line only when its count is above zero. With 3 folders
    // consolidated and 1 failure the message has two lines, the consolidated count first.
    std::vector<std::string> lines;
    const auto count = [](size_t n) { return std::to_string(n); };
    if (consolidatedCount > 0) lines.push_back(localizedFormat("已整理 %lld 个数据目录", {count(consolidatedCount)}));
    if (movedShortcutCount > 0) lines.push_back(localizedFormat("已迁移 %lld 个快捷方式", {count(movedShortcutCount)}));
    if (!cleanedDirectories.empty())
        lines.push_back(localizedFormat("已清理 %lld 个空旧目录", {count(cleanedDirectories.size())}));
    if (!skippedLinks.empty()) {
        // One name is added for each skipped link and repeats are not merged: two folders of a
        // running Editor give "Editor、Editor" with a count of 2. That keeps the number of names
        // equal to the count.
        std::string names;
        for (const auto& link : skippedLinks)
            names += (names.empty() ? "" : "、") + link.runningAppName.value_or(link.displayName);
        lines.push_back(localizedFormat("已跳过 %lld 个正在运行的关联应用（%@），关闭后可再次整理。",
                                        {count(skippedLinks.size()), names}));
    }
    if (!failures.empty()) lines.push_back(localizedFormat("有 %lld 项未能整理，已保留原样。", {count(failures.size())}));
    if (lines.empty()) return localized("没有需要整理的旧目录。");
    std::string message;
    // The line break goes before every line but the first, so the message has none at its end.
    for (const auto& line : lines) message += (message.empty() ? "" : "\n") + line;
    return message;
}

}  // namespace moorwick
