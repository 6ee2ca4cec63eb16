/*
 * Moves an application from one place to another under a journalled record. A fresh transfer
 * checks both places, takes identities of the objects involved, saves an intent and then hands the
 * record to continueTransfer; a transfer already in the journal is reloaded and goes on from its
 * record. Failures after the intent meet in handle, which throws while the application is still at
 * its old place and returns a result with pending work once the new place is active.
 * observeActivation answers that question from the disk whenever the record does not yet say the
 * switch is complete.
 */
#include "apps/transfer/AppTransferTransaction.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/jobs/Probe.hpp"
#include "platform/portable/FolderNames.hpp"
#include "apps/transfer/AppBundleHolders.hpp"
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "apps/transfer/AppTransferRename.hpp"
#include "apps/transfer/AppTransferSteps.hpp"
#include "apps/transfer/AppTransferVolumeLoss.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace moorwick {

namespace {

// Read in both directions by the two conversions below, so a checkpoint without a row turns into
// an empty text and cannot be parsed back.
const std::pair<AppTransferHooks::Checkpoint, const char*> kCheckpoints[] = {
    {AppTransferHooks::Checkpoint::intentSaved, "intentSaved"},
    {AppTransferHooks::Checkpoint::sourceProtectionSuspended, "sourceProtectionSuspended"},
    {AppTransferHooks::Checkpoint::destinationProtectionSuspended, "destinationProtectionSuspended"},
    {AppTransferHooks::Checkpoint::stageCreated, "stageCreated"},
    {AppTransferHooks::Checkpoint::candidateCreated, "candidateCreated"},
    {AppTransferHooks::Checkpoint::sourceRecorded, "sourceRecorded"},
    {AppTransferHooks::Checkpoint::copied, "copied"},
    {AppTransferHooks::Checkpoint::sourceSealChecked, "sourceSealChecked"},
    {AppTransferHooks::Checkpoint::verified, "verified"},
    {AppTransferHooks::Checkpoint::beforeSwitch, "beforeSwitch"},
    {AppTransferHooks::Checkpoint::destinationPublished, "destinationPublished"},
    {AppTransferHooks::Checkpoint::portalPrepared, "portalPrepared"},
    {AppTransferHooks::Checkpoint::entrySwitched, "entrySwitched"},
    {AppTransferHooks::Checkpoint::committed, "committed"},
    {AppTransferHooks::Checkpoint::beforeCleanup, "beforeCleanup"},
    {AppTransferHooks::Checkpoint::afterCleanup, "afterCleanup"},
};

// Compares text only, and a path is not inside itself. The separator test keeps "/Apps/Foo.app2"
// from counting as inside "/Apps/Foo.app". The size test comes first so that the index stays in
// range. With "/" as outer the character after it would have to be a second slash, so "/Apps" is
// not reported as inside the root.
bool inside(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

const char* AppTransferHooks::rawValue(Checkpoint checkpoint) {
    for (const auto& [value, text] : kCheckpoints) {
        if (value == checkpoint) return text;
    }
    return "";
}

// The match is exact, case included. The empty text given for a checkpoint without a row equals no
// entry and comes back as nullopt.
std::optional<AppTransferHooks::Checkpoint> AppTransferHooks::checkpointFromRawValue(const std::string& raw) {
    for (const auto& [value, text] : kCheckpoints) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

AppTransferHooks AppTransferHooks::defaults() {
    AppTransferHooks hooks;
    hooks.synchronizeCleanupParent = [](const std::string& folder) { DurableFileIO::syncDirectory(folder); };
    hooks.synchronizeStagingParent = [](const std::string& folder) { DurableFileIO::syncDirectory(folder); };
    hooks.exchange = [](const std::string& a, const std::string& b) { AppTransferRename::exchange(a, b); };
    return hooks;
}

// Members are initialised in their declaration order, whatever this list says: config_ has to be
// declared before store_, which reads it, and store_ before protection_, which is built on it.
AppTransferTransaction::AppTransferTransaction(Configuration configuration)
    : config_(std::move(configuration)),
      store_(config_.store ? *config_.store : AppTransferStore::shared()),
      protection_(store_) {
    // Only hooks left empty are filled, so a caller can replace one and keep the real behaviour of
    // the others. Later code can then call these three without testing them.
    AppTransferHooks fallback = AppTransferHooks::defaults();
    if (!config_.hooks.synchronizeCleanupParent) config_.hooks.synchronizeCleanupParent = fallback.synchronizeCleanupParent;
    if (!config_.hooks.synchronizeStagingParent) config_.hooks.synchronizeStagingParent = fallback.synchronizeStagingParent;
    if (!config_.hooks.exchange) config_.hooks.exchange = fallback.exchange;
    // Without a provider no application counts as running. The check for processes holding the
    // bundle does not depend on this list and still applies.
    if (!config_.runningApplications) config_.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
}

// MARK: - shared rules

bool AppTransferTransaction::signatureIsValid(const std::string& bundle) { return AppTransferSteps::signatureIsValid(bundle); }

// Resolves links in the parent folder but keeps the last component as it is, so a path that is
// itself a link still names the link and not its target. If "/a/link" leads to "/b", then
// "/a/link/Foo.app" becomes "/b/Foo.app" even when Foo.app is a link. The comparisons by text
// below depend on this form.
std::string AppTransferTransaction::normalized(const std::string& path) {
    std::string standard = volume_facts::standardizedPath(path);
    if (standard == "/") return standard;
    std::string parent = path_components::resolvingExistingSymlinks(path_components::parent(standard));
    // An empty result from resolving falls back to the parent as written, so the last component is
    // still appended to a folder.
    if (parent.empty()) parent = path_components::parent(standard);
    return volume_facts::standardizedPath(path_components::appending(parent, path_components::lastComponent(standard)));
}

// Symmetric: true for equal paths and when either one contains the other. It works on text alone,
// so both paths should already be normalized.
bool AppTransferTransaction::overlaps(const std::string& a, const std::string& b) {
    return a == b || inside(a, b) || inside(b, a);
}

bool AppTransferTransaction::overlapsUnfinishedTransfer(const AppTransferRecord& record, const std::string& source,
                                                        const std::string& destination) {
    // A committed transfer does not block its places any more, even if cleanup is still
    // outstanding.
    if (record.committedAt) return false;
    // The root needs its own case because inside() looks for a separator after the outer path. For
    // "/Apps" under "/" it would find "A" there and answer false, and a transfer touching the root
    // would slip past the test.
    auto within = [](const std::string& inner, const std::string& outer) {
        return outer == "/" ? (inner != "/" && !inner.empty() && inner.front() == '/') : inside(inner, outer);
    };
    // Both recorded places are held against both given ones, because a new destination may just as
    // well lie inside the source of an unfinished transfer as inside its destination.
    for (const auto& recorded : {record.sourcePath, record.destinationPath}) {
        for (const auto& given : {source, destination}) {
            if (recorded == given || within(recorded, given) || within(given, recorded)) return true;
        }
    }
    return false;
}

// The known paths are normalized here, while source and destination must arrive normalized. An
// issue blocks only when one of its readable paths overlaps either place; one without known paths
// blocks nothing.
void AppTransferTransaction::requireNoDamagedRecordConflict(const std::vector<AppTransferRecordIssue>& issues,
                                                            const std::string& source, const std::string& destination) {
    for (const auto& issue : issues) {
        for (const auto& known : issue.knownPaths) {
            std::string k = normalized(known);
            if (overlaps(k, source) || overlaps(k, destination))
                throw AppTransferError("历史应用转移记录损坏，Moorwick 暂时无法确认此位置的数据归属。数据已保留，本次操作尚未开始。",
                                       issue.path);
        }
    }
}

// For a single bundle the result is one empty relative path, which requireNotRunning reads as the
// item itself. For a folder it holds the names of its direct children ending in ".app", sorted so
// that the listing order does not matter; it can be empty.
std::vector<std::string> AppTransferTransaction::applicationPaths(const std::string& item, bool folder) {
    if (!folder) return {""};
    auto listed = folder_names::list(item);
    // A folder that cannot be listed is an error. Treating it as empty would look the same as a
    // folder without applications.
    if (!listed) throw lastPosixError(item);
    std::vector<std::string> names;
    for (auto& n : *listed) {
        // Only the last extension counts, in either case: "Foo.APP" is taken, "Foo.app.old" is
        // not. A dot at position 0 is refused, so an entry named just ".app" is not an
        // application.
        auto dot = n.find_last_of('.');
        if (dot != std::string::npos && dot > 0 && ascii_case::lowercased(n.substr(dot + 1)) == "app")
            names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Compares the folders that hold the two places with the identities recorded at the start. A path
// may read the same while another folder now stands behind it, and anything written there would
// land in the wrong place.
void AppTransferTransaction::requireParents(const AppTransferRecord& record) {
    for (const auto& [path, recorded] : {std::pair{record.sourcePath, record.sourceParentIdentity},
                                         std::pair{record.destinationPath, record.destinationParentIdentity}}) {
        std::string parent = AppTransferSteps::parentOf(path);
        if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(parent))) throw AppTransferError(kPathChanged, parent);
    }
}

// Three tests in turn: bundle paths of running applications, the running state of each listed
// application, and processes holding the bundle. The first two throw appIsRunning and the last a
// writers failure; refusedForHolders later tells these two apart.
void AppTransferTransaction::requireNotRunning(const std::string& source, const std::vector<std::string>& paths) const {
    auto running = config_.runningApplications();
    for (const auto& app : running) {
        if (!app.bundlePath) continue;
        std::string path = normalized(*app.bundlePath);
        // An application running from within the source counts too, such as a helper at
        // "Foo.app/Contents/Helpers/H.app" while Foo.app is being moved.
        if (path == source || inside(path, source)) throw BrackwellError::appIsRunning();
    }
    AppRunningState::Snapshot snapshot(running);
    for (const auto& p : paths) {
        std::string u = p.empty() ? source : path_components::appending(source, p);
        if (AppRunningState::isRunning(u, snapshot)) throw BrackwellError::appIsRunning();
    }
    // Not an application the workspace knows, but a process that would
    // write the original, or run from it, after the copy took its place.
    requireNoHolders(source);
}

void AppTransferTransaction::requireNoHolders(const std::string& path) const {
    // A configured lookup replaces the system one entirely; the two answers are not combined.
    auto holders = config_.bundleHolders ? config_.bundleHolders(path) : app_bundle_holders::of(path);
    if (!holders.empty()) throw DataOperationSafetyFailure::writers(path, std::move(holders));
}

// MARK: - baselines and activation

AppTransferBaseline AppTransferTransaction::captureBaseline(const std::string& path, bool reportsProgress) const {
    // A link is described by its target and its own identity, without reading what it leads to.
    // Anything else is scanned as a tree, and that path goes through baselineOfScan.
    SignatureSnapshot::Info info = SignatureSnapshot::info(path);
    AppTransferBaseline baseline;
    if (S_ISLNK(info.st.st_mode)) {
        // The extra 256 bytes leave room for a target that grew after its size was read: a 40-byte
        // link gets a 296-byte buffer. readlink adds no terminator, so the string is cut to the
        // count it returned.
        std::string target(static_cast<size_t>(info.st.st_size) + 256, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) throw lastPosixError(path);
        target.resize(static_cast<size_t>(n));
        baseline.linkTarget = target;
        baseline.linkIdentity = DataPathIdentity::capture(path);
        return baseline;
    }
    std::string n = normalized(path);
    // Held in an optional at function level so that the null binding made below lasts through the
    // scan. Declared inside the if, it would end before the scan starts.
    std::optional<TaskBinding<std::shared_ptr<DataTransferProgress>>> silence;
    if (!reportsProgress) silence.emplace(&TaskContext::progress, nullptr);
    if (auto progress = DataTransferSession::progress()) {
        progress->setDirectory(n, true);
        progress->begin(DataTransferStage::scanning);
        progress->begin(DataTransferStage::scanning, localized("正在记录文件结构和属性，作为后续复核及安全清理的依据。"), "",
                        localized("正在记录应用文件状态"));
    }
    TreeCopySnapshot snapshot = DataTransferSession::measure(DataTransferSession::Phase::scan, [&] {
        try {
            return TreeCopySession::scanContents(n, {}, TreeCopyProfile::appBundle, false, false, 0);
        } catch (...) {
            // The failure is wrapped twice, with the folder read as the inner step and the source
            // check as the outer one, so the message tells both what was being done and why.
            std::exception_ptr inner =
                TreeCopySession::copyDiagnosticError(std::current_exception(), localizedFormat("读取目录：%@", {n}));
            std::rethrow_exception(TreeCopySession::copyDiagnosticError(inner, localizedFormat("检查源端目录：%@", {n})));
        }
    });
    return baselineOfScan(path, std::move(snapshot));
}

// Turns a scan that already exists into a baseline without reading the tree again. The links are
// checked before the scan is moved into the baseline, so a tree whose links are refused yields no
// baseline.
AppTransferBaseline AppTransferTransaction::baselineOfScan(const std::string& path, TreeCopySnapshot scanned) {
    const std::string n = normalized(path);
    TreeCopySession::validateLinks(scanned, n, n);
    AppTransferBaseline baseline;
    baseline.tree = std::move(scanned);
    baseline.volumeUUID = DataPathIdentity::capture(path).volumeUUID;
    return baseline;
}

// A recorded successor takes precedence over the candidate this transfer made itself. With neither
// there is nothing to look for on disk, and observeActivation answers false.
std::optional<AppTransferActivation> AppTransferTransaction::currentActivation(const AppTransferRecord& record) {
    if (record.successorActivation) return record.successorActivation;
    if (!record.candidateIdentity) return std::nullopt;
    return AppTransferActivation{record.operationID, record.destinationPath, *record.candidateIdentity,
                                 record.destinationParentIdentity};
}

// Tells from the disk whether the application stands at its new place. It changes nothing, but it
// may throw, and callers choose what a failed look means. Until the switch intent and the
// candidate's baseline are both recorded it answers false without touching the disk.
bool AppTransferTransaction::observeActivation(const AppTransferRecord& record) const {
    if (!record.switchIntentRecorded || !record.hasCandidateBaseline) return false;
    auto activation = currentActivation(record);
    if (!activation) return false;
    if (record.successorActivation && !record.isSwitchComplete()) return false;
    std::string a = activation->path;
    std::string p = AppTransferSteps::parentOf(a);
    // A changed parent throws instead of answering false: the place can no longer be judged, which
    // is different from finding the application absent.
    if (!activation->parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(p))) throw AppTransferError(kPathChanged, p);
    if (!AppTransferStore::exists(a)) return false;
    if (!activation->identity.matchesFilesystemObject(DataPathIdentity::capture(a))) {
        // A bundle replaced in place (an update) still counts while its
        // signature facts say it is the same installation.
        if (!record.isSwitchComplete() || !record.signatureFactsCommitted || record.usesFolderOperation) return false;
        // The relocation with an empty relative path describes the bundle itself, not something
        // nested in it. Without that entry, or without a configured check, a replaced bundle is
        // not accepted.
        auto relocation = std::find_if(record.signatureRelocations.begin(), record.signatureRelocations.end(),
                                       [](const auto& r) { return r.relativePath.empty(); });
        if (relocation == record.signatureRelocations.end() || !config_.facts.stillDescribes ||
            !config_.facts.stillDescribes(relocation->relocation, a))
            return false;
    }
    // A restore has no entry to put at the source, and a completed switch has it already. A
    // migration still switching also needs the recorded portal at the source: if the copy is
    // published but the original still stands there, the identities differ and the answer is
    // false.
    if (record.direction == AppTransferRecord::Direction::restore || record.isSwitchComplete()) return true;
    const std::string& q = record.sourcePath;
    if (!record.portalIdentity || !AppTransferStore::exists(q)) return false;
    if (!record.portalIdentity->matchesFilesystemObject(DataPathIdentity::capture(q))) return false;
    return config_.portalMatches && config_.portalMatches(q, a);
}

// MARK: - start

bool AppTransferTransaction::shouldResume(const AppTransferRecord& record, const std::string& source,
                                          const std::string& destination) const {
    // Only the same pair in the same direction is taken up again; the way back is a different
    // transfer. An incomplete switch is resumed without a look at the disk. A complete one is
    // resumed only while its own activation is still observed, and a failed look counts as no.
    if (record.sourcePath != source || record.destinationPath != destination) return false;
    if (!record.isSwitchComplete()) return true;
    if (record.successorActivation) return false;
    return probeOr([&] { return observeActivation(record); }, false);
}

// What a transfer finds before its intent is saved: the two places, their
// identities and what stands at the destination, re-checked before the
// intent names them.
struct AppTransferTransaction::Start {
    using Steps = AppTransferSteps;
    // The references point at the running start call and its request, so this object must not
    // outlive them. The steps build on each other: checkPlaces fills the paths and folder,
    // captureIdentities the identities, settleDestination recordExisting, and intent reads all of
    // them.
    AppTransferTransaction& transaction;
    const AppTransferRequest& request;
    std::string s, d;
    bool folder = false;
    DataPathIdentity sourceIdentity, sourceParent, destinationParent;
    std::optional<DataPathIdentity> existing;
    bool recordExisting = false;

    void checkPlaces() {
        s = normalized(request.app.path);
        if (auto p = DataTransferSession::progress()) {
            p->setDirectory(s, false);
            p->begin(DataTransferStage::preparing,
                     localized("正在检查应用是否运行、目标位置是否可用，以及是否存在需要继续处理的记录。"));
        }
        d = normalized(request.destination);
        const char* conflict = textKey("应用源与目标位置冲突，未执行转移。");
        // Overlap in either direction is refused: a destination inside the source would be copied
        // into itself, and a source inside the destination would be replaced along with it.
        if (overlaps(s, d)) throw AppTransferError(conflict, s);
        if (!S_ISDIR(SignatureSnapshot::info(s).st.st_mode)) throw AppTransferError(conflict, s);
        // A container with a single application is handled as a folder, so its application is
        // found by listing and not assumed to be the item itself.
        folder = request.app.isFolder || request.app.containerKind == AppContainerKind::singleAppContainer;
    }

    // The unfinished transfer of these two places, when there is one to go
    // on with; any other unfinished transfer that touches them refuses.
    std::optional<std::string> resumableOperation(const AppTransferStore::Inventory& inventory) const {
        requireNoDamagedRecordConflict(inventory.issues, s, d);
        for (const auto& record : inventory.records) {
            if (record.phase == AppTransferRecord::Phase::cancelled) continue;
            // Must come before the overlap test, since an unfinished transfer of this very pair
            // overlaps too and would otherwise refuse its own continuation. The records are
            // visited oldest first, so an older overlapping one still refuses before a newer match
            // is reached.
            if (transaction.shouldResume(record, s, d)) {
                app_transfer_journal_integrity::requireVerifiedManifests(record, transaction.store_);
                return record.operationID;
            }
            if (overlapsUnfinishedTransfer(record, s, d))
                throw AppTransferError(
                    "此位置的上次操作尚未完成。Moorwick 已保留数据并会继续尝试，请根据下面的原因处理后重试。", s);
        }
        return std::nullopt;
    }

    void requireNotRunning() const {
        auto paths = applicationPaths(s, folder);
        try {
            transaction.requireNotRunning(s, paths);
        } catch (const BrackwellError& e) {
            // Only a running application at the start of a migration becomes the start block
            // error, which carries both places and the application names. A restore, or another
            // error, passes through unchanged.
            if (e.errorCase() != BrackwellError::Case::appIsRunning ||
                request.direction != AppTransferRecord::Direction::migrate)
                throw;
            throw AppMigrationStartBlockError::make(s, d, paths);
        }
    }

    void captureIdentities() {
        sourceIdentity = DataPathIdentity::capture(s);
        sourceParent = DataPathIdentity::capture(Steps::parentOf(s));
        destinationParent = DataPathIdentity::capture(Steps::parentOf(d));
        // Something at the destination is remembered and then refused unless the request allows
        // replacement. existing stays empty when the place is free.
        if (AppTransferStore::exists(d)) {
            existing = DataPathIdentity::capture(d);
            if (!request.mayReplaceDestination) throw AppTransferError("目标已存在真实文件，无法覆盖。", d);
        }
        // A confirmed replacement holds for the two objects it was confirmed for, not just for
        // their paths. A destination that has gone since is refused as well, and testing existing
        // first keeps the dereference after it valid.
        if (const auto& choice = request.replacementChoice) {
            if (choice->sourcePath != s || choice->destinationPath != d ||
                !choice->sourceIdentity.matchesFilesystemObject(sourceIdentity) || !existing ||
                !choice->destinationIdentity.matchesFilesystemObject(*existing))
                throw AppTransferError("确认后源应用或目标应用已改变，请重新选择替换。", d);
        }
    }

    // Runs after the destination cleanup, which sits between capture and use. The destination
    // itself is left out, because that cleanup may have removed it; settleDestination judges it.
    void recheckIdentities() const {
        for (const auto& [path, recorded] : {std::pair{s, sourceIdentity}, std::pair{Steps::parentOf(s), sourceParent},
                                             std::pair{Steps::parentOf(d), destinationParent}}) {
            if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw AppTransferError(kPathChanged, path);
        }
    }

    // The destination is free, or (replacing) still the object that was
    // confirmed; an earlier transfer's leftover cleaned away counts as free.
    void settleDestination(const std::optional<DataPathIdentity>& cleaned) {
        // With a leftover cleaned away, the object seen earlier must be that leftover and the
        // place must now be empty. Anything else there arrived in the meantime and is not
        // overwritten.
        if (cleaned) {
            if (existing && !cleaned->matchesFilesystemObject(*existing))
                throw AppTransferError("清理后目标位置出现了其他对象，请重新选择目标。", d);
            if (AppTransferStore::exists(d)) throw AppTransferError("清理后目标位置出现了其他对象，请重新选择目标。", d);
        } else if (!existing) {
            if (AppTransferStore::exists(d)) throw AppTransferError("目标位置出现了其他对象，未覆盖。", d);
        } else {
            if (!existing->matchesFilesystemObject(DataPathIdentity::capture(d))) throw AppTransferError(kPathChanged, d);
            // Set only when the confirmed object is still there. If it was the leftover just
            // cleaned, existing still holds its identity although the place is free, so later
            // steps must test this flag and not existing.
            recordExisting = true;
        }
    }

    AppTransferRecord intent(const std::vector<AppTransferRecord>& records) const {
        AppTransferRecord record;
        // The random id also names the staging paths below, which keeps two attempts at the same
        // place from sharing one.
        record.operationID = uuid_text::random();
        record.appName = request.app.name;
        record.direction = request.direction;
        record.usesFolderOperation = folder;
        record.sourcePath = s;
        record.destinationPath = d;
        record.sourceIdentity = sourceIdentity;
        record.sourceParentIdentity = sourceParent;
        record.destinationParentIdentity = destinationParent;
        record.createdAt = plist::now();
        // The stage lies beside the destination and the portal stage beside the source, so each
        // can be moved into place by a rename within one folder. A restore gets no portal stage.
        record.stagePath = path_components::appending(Steps::parentOf(d), ".moorwick-transfer-" + record.operationID);
        if (request.direction == AppTransferRecord::Direction::migrate)
            record.portalStagePath =
                path_components::appending(Steps::parentOf(s), ".moorwick-entry-" + record.operationID);
        record.portalKind = request.portalKind;
        record.protectDestination =
            request.direction == AppTransferRecord::Direction::migrate && request.protectDestination;

        std::vector<AppTransferPredecessor> predecessors = observedPredecessors(records);
        // Compared again after the predecessors were looked up by path: this ties them to the
        // source object captured earlier and not to one that took its place during the search.
        for (const auto& [path, recorded] : {std::pair{s, sourceIdentity}, std::pair{Steps::parentOf(s), sourceParent}}) {
            if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw AppTransferError(kPathChanged, path);
        }
        if (!predecessors.empty()) record.predecessorActivations = std::move(predecessors);
        if (recordExisting) record.existingDestinationIdentity = existing;
        record.applicationPaths = applicationPaths(s, folder);
        // Each portal is captured with its own identity, its parent's and a baseline, all before
        // the record is first saved. A failure here therefore ends the start with no journal
        // entry. The index gives distinct names: "portal-0", "portal-1".
        for (size_t i = 0; i < request.legacyPortals.size(); ++i) {
            const auto& [portal, external] = request.legacyPortals[i];
            record.legacyPortals.push_back({portal, external, DataPathIdentity::capture(portal),
                                            DataPathIdentity::capture(Steps::parentOf(portal)),
                                            "portal-" + std::to_string(i), transaction.captureBaseline(portal, true),
                                            uuid_text::random(), false, false, false, std::nullopt});
        }
        return record;
    }

    // Committed transfers whose application is the one at the source now.
    std::vector<AppTransferPredecessor> observedPredecessors(const std::vector<AppTransferRecord>& records) const {
        std::vector<AppTransferPredecessor> predecessors;
        for (const auto& earlier : records) {
            if (earlier.phase == AppTransferRecord::Phase::cancelled || !earlier.committedAt ||
                earlier.usesFolderOperation != folder)
                continue;
            auto activation = currentActivation(earlier);
            // If a committed migration put the application at "/Volumes/X/Foo.app", a restore from
            // there has that path as its source, so the earlier transfer is its predecessor,
            // provided its activation is still observed.
            if (!activation || activation->path != s) continue;
            bool observed = false;
            // An activation that cannot be observed is treated as not observed.
            ignoreFailure<std::exception>([&] { observed = transaction.observeActivation(earlier); });
            if (observed) predecessors.push_back({earlier.operationID, *activation});
        }
        return predecessors;
    }

    // After the intent: protection suspended, the replaced destination's
    // baseline and the signatures recorded, each saved before the copy.
    void journalPreparation(Journal& journal) const {
        // Expects the record to be saved already: protection is suspended only when the journal
        // can tell a later run about it.
        Steps::checkpoint(transaction, AppTransferHooks::Checkpoint::intentSaved, journal.record);
        Steps::suspendPreparationProtection(transaction, journal);
        if (recordExisting) {
            try {
                transaction.store_.writeBaseline(transaction.captureBaseline(d, true), "existing",
                                                 journal.record.operationID);
            } catch (...) {
                throw AppTransferError("无法记录替换目标的初始状态，本次操作尚未开始，未改动任何一方：" +
                                           describeError(std::current_exception()),
                                       d);
            }
            // Set only after the manifest is written. A crash in between leaves a manifest the
            // record does not mention, while the other order could leave a record relying on a
            // manifest that is missing.
            journal.record.hasExistingDestinationBaseline = true;
            journal.save();
        }
        // The signature facts are taken as the transfer continues, and the
        // seals checked once the copy has read the bundle, from its digests.
        journal.save();
    }
};

AppTransferResult AppTransferTransaction::start(const AppTransferRequest& request, const Progress& progress) {
    // The move reads the bundle for its seal, its snapshot, the copy and
    // every re-check: a file proven unchanged since it was hashed is not
    // read and hashed again (settling an earlier transfer included).
    content_digest_memo::Scope rememberedDigests;
    Start start{*this, request};
    start.checkPlaces();
    auto first = store_.inventory();
    // An unfinished transfer of the same places is continued before the running check and the
    // identity capture, which apply to a fresh start only.
    if (auto operationID = start.resumableOperation(first)) return resume(*operationID, progress);
    AppTransferSteps::reconcilePredecessorActivations(*this, start.s, first.records);
    // The journal is read again after each step that settles earlier transfers, so that conflicts
    // and predecessors are judged by the records as they are now and not by the first listing.
    auto second = store_.inventory();
    requireNoDamagedRecordConflict(second.issues, start.s, start.d);

    start.requireNotRunning();
    start.captureIdentities();
    auto cleaned = AppTransferSteps::finishDestinationCleanup(*this, start.d, second.records);
    start.recheckIdentities();
    start.settleDestination(cleaned);
    auto third = store_.inventory();
    requireNoDamagedRecordConflict(third.issues, start.s, start.d);

    AppTransferRecord record = start.intent(third.records);
    // Stored in the record before its first save, so the first version on disk already carries
    // what is needed to bring protection back.
    record.protectionRecovery = AppTransferSteps::captureProtectionRecovery(*this, record);
    // The dividing line of the start: errors before it reach the caller directly and leave no
    // record of this operation, while errors after it go through handle.
    store_.save(record);

    Journal journal{std::move(record), store_};
    try {
        start.journalPreparation(journal);
        return continueTransfer(journal, progress);
    } catch (...) {
        return handle(std::current_exception(), journal, true);
    }
}

AppTransferResult AppTransferTransaction::resume(const std::string& operationID, const Progress& progress) {
    content_digest_memo::Scope rememberedDigests;
    Journal journal{store_.record(operationID), store_};
    // Stands outside the try block on purpose of order: a missing manifest is reported as it is,
    // and handle does not rewrite the record because of it.
    app_transfer_journal_integrity::requireVerifiedManifests(journal.record, store_);
    // A cancelled transfer is only reconciled; continuing it would carry out a move that was
    // already given up.
    if (journal.record.phase == AppTransferRecord::Phase::cancelled) return AppTransferSteps::reconcileCancelled(*this, journal);
    try {
        return continueTransfer(journal, progress);
    } catch (...) {
        return handle(std::current_exception(), journal);
    }
}

// Returns the error for an application known to be running and starts nothing; a conflict with a
// damaged record is still thrown. If an earlier transfer could be resumed or overlaps unfinished,
// the result is the plain running error, otherwise the start block error with the application
// names.
std::exception_ptr AppTransferTransaction::runningBeforeStart(const AppItem& app, const std::string& destination) {
    const std::string s = normalized(app.path);
    const std::string d = normalized(destination);
    auto inventory = store_.inventory();
    requireNoDamagedRecordConflict(inventory.issues, s, d);
    for (const auto& record : inventory.records) {
        if (record.phase == AppTransferRecord::Phase::cancelled) continue;
        if (shouldResume(record, s, d) ||
            (!record.committedAt && (overlaps(record.sourcePath, s) || overlaps(record.sourcePath, d) ||
                                     overlaps(record.destinationPath, s) || overlaps(record.destinationPath, d))))
            return std::make_exception_ptr(BrackwellError::appIsRunning());
    }
    const bool folder = app.isFolder || app.containerKind == AppContainerKind::singleAppContainer;
    return std::make_exception_ptr(AppMigrationStartBlockError::make(s, d, applicationPaths(s, folder)));
}

// The commit time and reason are set on the returned copies only; nothing is saved. A transfer
// interrupted between its switch and its commit is thus listed as committed while the journal
// stays as it was.
AppTransferStore::Inventory AppTransferTransaction::pendingInspection() {
    auto inventory = store_.inventory();
    for (auto& record : inventory.records) {
        if (record.committedAt) continue;
        bool observed = false;
        // An activation that cannot be observed is treated as not observed.
        ignoreFailure<std::exception>([&] { observed = observeActivation(record); });
        if (observed) {
            record.committedAt = plist::now();
            record.recoverableReason = localized("应用位置已切换，完成记录待写入。");
        }
    }
    return inventory;
}

// MARK: - failure handling and result

namespace {

// A process came that can write the application or runs from it, or (in
// an attempt begun by this run) the application started, after the move
// began. An interrupted move taken up again while the application runs
// stays the interrupted move it was.
bool refusedForHolders(const std::exception_ptr& error, bool begunNow) {
    // An exception_ptr can be examined only by rethrowing it, so the type is found by catching it
    // again here. Other errors answer false and leave the attempt resumable.
    try {
        std::rethrow_exception(error);
    } catch (const DataOperationSafetyFailure& e) {
        return e.failureCase() == DataOperationSafetyFailure::Case::writers;
    } catch (const BrackwellError& e) {
        return begunNow && e.errorCase() == BrackwellError::Case::appIsRunning;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Ends in one of two ways: it throws while the application has not switched, or returns a result
// with pending work once it has. Reporting a failure after the switch would suggest that the
// application is still at its old place.
AppTransferResult AppTransferTransaction::handle(const std::exception_ptr& failure, Journal& journal, bool begunNow) {
    AppTransferRecord& record = journal.record;
    // An attempt that ended itself before its switch has settled (or
    // removed) its record already; saving it again would bring it back.
    if (record.phase == AppTransferRecord::Phase::cancelled && !record.isSwitchComplete()) std::rethrow_exception(failure);
    // The restated error, not the original one, decides the steps below, is kept as the reason in
    // the record and reaches the caller.
    const std::exception_ptr error = app_transfer_volume_loss::restated(failure, record);
    std::string description = describeError(error);
    record.recoverableReason = description;
    if (!record.isSwitchComplete()) {
        bool observed = false;
        // An activation that cannot be observed is treated as not observed.
        ignoreFailure<std::exception>([&] { observed = observeActivation(record); });
        if (!observed) {
            // A person's cancel is final: the attempt is undone now, never
            // resumed by a later pass.
            if (CancellationError::matches(error)) AppTransferSteps::undoCancelledAttempt(*this, journal);
            // So is a refusal for the application running or a process that
            // would write the original or run from it: the user was told the
            // application stays.
            else if (refusedForHolders(error, begunNow)) AppTransferSteps::endUnswitchedAttempt(*this, journal, description);
            // The original failure is what the caller sees; the record keeps
            // the step it had reached.
            if (record.phase != AppTransferRecord::Phase::cancelled) ignoreFailure<std::exception>([&] { journal.save(); });
            std::rethrow_exception(error);
        }
    }
    // Reached when the switch is recorded as complete or was observed on disk. An existing commit
    // time is kept, so repeated failures during the remaining work do not move it.
    if (!record.committedAt) record.committedAt = plist::now();
    if (record.phase != AppTransferRecord::Phase::committed) record.phase = AppTransferRecord::Phase::switching;
    // The switch is already complete on disk; the result tells the pending
    // work even when its record could not be saved now.
    ignoreFailure<std::exception>([&] { journal.save(); });
    std::vector<AppTransferPendingTask> extra;
    // If the record lists no tasks, the unfinished commit is reported as one, so this path does
    // not return a result that looks entirely done.
    if (record.pendingTasks().empty())
        extra.push_back({AppTransferPendingTask::Kind::recordCommit, record.activationPath(),
                         localized("应用位置已切换，收尾待重试。")});
    return result(record, {description}, extra);
}

AppTransferResult AppTransferTransaction::result(const AppTransferRecord& record, const std::vector<std::string>& warnings,
                                                 const std::vector<AppTransferPendingTask>& extraTasks) const {
    AppTransferResult r;
    r.pendingTasks = record.pendingTasks();
    r.pendingTasks.insert(r.pendingTasks.end(), extraTasks.begin(), extraTasks.end());
    r.direction = record.direction;
    if (record.direction == AppTransferRecord::Direction::restore) {
        // When the check itself fails the external source is reported as remaining, so that a copy
        // which may still exist is not declared gone.
        r.externalSourceRemains = probeOr([&] { return AppTransferStore::exists(record.sourcePath); }, true);
    } else {
        // For a migration the answer comes from the record, not from the disk: it is true while a
        // cleanup item for the source is not completed, and false when there are no such items.
        r.externalSourceRemains = std::any_of(record.cleanupItems.begin(), record.cleanupItems.end(), [](const auto& item) {
            return item.role == AppTransferCleanupItem::Role::source && !item.completed;
        });
    }
    r.operationID = record.operationID;
    r.destinationPath = record.activationPath();
    r.isSwitchComplete = record.isSwitchComplete();
    // The set drops duplicates and sorts: a warning "B" with task messages "A" and "B" gives "A",
    // "B". handle relies on this when its description repeats a task's message.
    std::set<std::string> all(warnings.begin(), warnings.end());
    for (const auto& task : r.pendingTasks) all.insert(task.message);
    r.warnings.assign(all.begin(), all.end());
    for (const auto& portal : record.legacyPortals) {
        if (portal.retired) r.retiredLocalPortalPaths.push_back(portal.path);
    }
    return r;
}

}  // namespace moorwick
