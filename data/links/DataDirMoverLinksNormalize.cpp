// Moving a linked folder's external data to the place the drive's naming
// gives it. The current external folder is never moved: it is copied, the
// copy verified and marked, the link re-pointed, and the old folder stays as
// the retained copy of a journaled transfer until its proven removal.
#include "core/fs/MadeFolderMark.hpp"
#include "core/fs/DataTreeRelocator.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "data/links/LinkMetadataMarker.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;

using data_dir_mover_support::samePlace;

// Takes one linked folder through a journaled copy and link switch. normalizeRetainingOriginal
// does the checks, fills the Normalization and the transfer record and begins the transfer;
// copyAndSwitchNormalization then moves the record through copying, verified and switching to the
// commit. The Normalization is handed over by reference, so its staging paths and link identity
// must be set before the second method runs. Checks made before the copy are repeated before the
// switch, because the disk may change while the copy runs. A failure after the transfer has begun
// is noted in the journal and thrown on to the caller.
void markEntrySwitch(bool entered) {
    if (auto progress = DataTransferSession::progress()) {
        progress->withLockedState([entered](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
            if (!entered) return;
            state.hasEnteredEntrySwitch = true;
            // The maximum keeps the bar from going back: a fraction of 0.5 rises to 0.88, while
            // 0.93 stays as it is.
            state.unitFraction = std::max(state.unitFraction, 0.88);
        });
    }
}

}  // namespace

// lstat does not follow a link in the last component, so a link to a folder answers false, as does
// a missing path.
bool DataDirMover::canNormalizeExistingLinkTarget(const std::string& path) {
    struct stat st {};
    return files::lstat(journal_path::standardized(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What one normalization works on, with the checks that are run more than once against it. The
// checks throw when they fail and change nothing.
struct DataDirMover::Normalization {
    std::string local;
    std::string current;
    std::string normalized;
    std::string expectedRoot;  // empty: the destination may lie anywhere
    // The type the caller named, if it named one, used for the parent check. The field type below
    // is the one managedType settled on, and it goes into the marker and the record.
    std::optional<DataDirType> sourceType;
    DataDirType type = DataDirType::dotFolder;
    DataPathIdentity currentIdentity;
    // Set with the intent: the two staging folders and the link as found.
    std::string staging;
    std::string target;
    std::string copyStaging;
    DataPathIdentity linkIdentity;

    void requireToolParent(const DataDirMover& mover) const {
        mover.safety().requireToolDirectoryParent(local, sourceType, DataOperationSafety::isMountPoint);
    }
    // Compares the folder now at the current path with the one captured before the copy. It speaks
    // only for the folder object; whether the contents changed is verifyUnchanged's question.
    void requireCurrentUnchanged() const {
        if (!currentIdentity.matchesFilesystemObject(DataPathIdentity::capture(current))) throw Failure::conflict(current);
    }
    // Tests target, the parent of the new folder, not the new folder itself.
    void requireRoot() const {
        if (!expectedRoot.empty() &&
            !ExternalDirectoryNaming::isValidCategoryDestination(target, journal_path::standardized(expectedRoot)))
            throw DataDirError::destinationEscapesRoot(target);
    }
};

// Needs a record already begun in the journal and a fully filled Normalization. Any failure leaves
// by exception with the work where it stood, and the caller writes it into the journal.
void DataDirMover::copyAndSwitchNormalization(const Normalization& n, DataTransferRecord& record,
                                              const ProgressHandler& progressHandler) {
    const std::string& local = n.local;
    const std::string& current = n.current;
    const std::string& normalized = n.normalized;
    const std::string& staging = n.staging;
    const std::string& target = n.target;
    const std::string& copyStaging = n.copyStaging;
    const DataDirType type = n.type;
    const DataPathIdentity& linkIdentity = n.linkIdentity;
    // The record is read back from the journal below: the identifier is held apart.
    const std::string operationID = record.operationID;
    auto requireToolParent = [&] { n.requireToolParent(*this); };
    auto requireCurrentUnchanged = [&] { n.requireCurrentUnchanged(); };
    auto requireRoot = [&] { n.requireRoot(); };

    // Runs before checkWritePermission, which creates missing folders: a target outside the
    // expected root must be refused before anything is made there.
    requireRoot();
    checkWritePermission(target);
    WriterAdmission::recheck(journalDirectory());
    // Marked as this transfer's: a kill before its identity reaches the
    // journal leaves a folder the undo can tell from any other of its name.
    made_folder_mark::make(staging, 0777);
    faultPoint("datamover.normalize.stagingMade");
    // The new folder's name is forced out before the journal records its identity, so the record
    // does not name a folder that a power cut took back.
    synchronizeParentOf(local);
    record.stagingIdentity = DataPathIdentity::capture(staging);
    record.phase = DataTransferRecord::Phase::copying;
    store().updateTransfer(record);
    // Cleared only once the identity is in the journal, which from then on tells this folder from
    // others.
    made_folder_mark::clear(staging);
    faultPoint("datamover.normalize.copying");

    // The copy step reports its own failure as a failed copy already.
    const TreeCopySnapshot snapshot = copy(current, copyStaging, normalized, operationID, true, progressHandler);
    // The copy was given only the operation's identifier, so the journal may hold newer fields
    // than this record. Nothing in this method sets destinationIdentity, yet the check before the
    // commit requires it; writing back the older record could lose such fields.
    if (auto stored = store().transfer(operationID)) record = *stored;
    requireToolParent();
    record.baseline = baseline_file::encode(snapshot);
    record.phase = DataTransferRecord::Phase::verified;
    store().updateTransfer(record);
    faultPoint("datamover.normalize.verified");

    WriterAdmission::recheck(journalDirectory());
    DataTreeRelocator::move(copyStaging, normalized);
    synchronizeParentOf(normalized);
    faultPoint("datamover.normalize.published");
    requireMarker(normalized, local, type, true);
    // A failed marker write and failed root metadata both surface as metadataWriteFailed. The
    // requireMarker call stays outside, so its own error reaches the caller unchanged.
    try {
        writeManagedLinkMetadata(local, normalized, type);
        // Follows the marker write so that the snapshot's metadata is the last thing put on the
        // root; an entry made inside a folder changes that folder's modification time.
        TreeCopySession::applyRootMetadata(normalized, snapshot, TreeCopySession::OwnershipRole::destination,
                                           TreeCopyProfile::strictData);
    } catch (const std::exception& error) {
        throw DataDirError::metadataWriteFailed(error);
    }
    // The new tree must be on the device before the link leads to it, or a power cut could leave
    // the link pointing at incomplete data.
    syncTree(normalized);
    // Writers were looked for before the copy, but one may have started since. The order matters:
    // first no known writer, then the same folder, then its contents against the snapshot. A file
    // changed after it was copied would otherwise be missing from the new folder in its latest
    // form.
    safety().requireNoKnownWriters(current, record.bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    requireCurrentUnchanged();
    TreeCopySession::verifyUnchanged(current, snapshot, TreeCopyProfile::strictData,
                                     DataTransferVerification::sourceUnchanged);
    requireToolParent();
    // The new link is made under staging and renamed into place later, so a failure to create it
    // leaves the old link untouched.
    const std::string newLink = pc::appending(staging, stagedLinkName);
    createSymbolicLink(newLink, normalized);
    // Journaled before local is touched: after a crash in the switch, the phase tells that the
    // link may be parked in staging.
    record.phase = DataTransferRecord::Phase::switching;
    store().updateTransfer(record);
    faultPoint("datamover.normalize.switching");
    markEntrySwitch(true);

    switchEntry(local, linkIdentity, newLink, staging);
    faultPoint("datamover.normalize.switched");
    // Changed in memory only; the commit below carries it to the journal.
    record.activePath = normalized;
    requireCurrentUnchanged();
    // A record without a destination identity is refused just like one that names another folder.
    // Passing this is the last condition before the commit.
    if (!record.destinationIdentity ||
        !record.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(normalized)))
        throw Failure::conflict(normalized);
    synchronizeParentOf(local);
    store().commitMigration(std::nullopt, record);
    faultPoint("datamover.normalize.committed");
}

// Returns the operation's identifier after a committed transfer, or nullopt when the data already
// lies at the wanted place and only the link was renewed. Every refusal and failure is thrown.
std::optional<std::string> DataDirMover::normalizeRetainingOriginal(
    const std::string& localPath, const std::string& currentExternalPath, const std::string& normalizedExternalPath,
    const std::string& expectedRoot, std::optional<DataDirType> sourceType, const ProgressHandler& progressHandler,
    const std::optional<std::string>& reusingOperationID) {
    // A file proven unchanged since this move hashed it is not read again.
    content_digest_memo::Scope rememberedDigests;
    Normalization n;
    n.local = journal_path::standardized(localPath);
    n.current = journal_path::standardized(currentExternalPath);
    n.normalized = journal_path::standardized(normalizedExternalPath);
    n.expectedRoot = expectedRoot;
    n.sourceType = sourceType;
    const std::string& local = n.local;
    const std::string& current = n.current;
    const std::string& normalized = n.normalized;
    if (auto progress = DataTransferSession::progress()) progress->setDirectory(local, false);
    markEntrySwitch(false);

    auto requireToolParent = [&] { n.requireToolParent(*this); };
    requireToolParent();
    DataDirItem item;
    item.path = local;
    requirePolicy(item);
    // existingDirectory follows links, so the second test is needed to refuse a current path that
    // is itself a link.
    if (!existingDirectory(current) || isSymbolicLink(current)) throw DataDirError::externalNotFound(current);
    // The link must lead to the very folder about to be copied; otherwise the switch would replace
    // a link to some other data.
    if (!isSymbolicLink(local) || !samePlace(local, current)) throw DataDirError::invalidSymlink(local);
    // Must come before the destinationExists test: here the normalized path does exist, being the
    // current folder itself.
    if (samePlace(current, normalized)) {
        createLink(local, current, std::nullopt, std::nullopt, sourceType);
        return std::nullopt;
    }
    if (entryExists(normalized)) throw DataDirError::destinationExists(normalized);
    const auto link = store().managedLink(local);
    n.type = managedType(local, current, link ? std::optional(link->dataDirType) : std::nullopt);
    const DataDirType type = n.type;
    requireMarker(current, local, type, true);
    n.currentIdentity = DataPathIdentity::capture(current);
    const DataPathIdentity& currentIdentity = n.currentIdentity;
    // A folder at the same path is not enough: it must be the object the journal recorded for this
    // link. Without a journal entry there is nothing to compare.
    if (link && !link->destinationIdentity.matchesFilesystemObject(currentIdentity)) throw Failure::conflict(current);
    // The link's own transfer and those before it, which are passed to the overlap checks of local
    // and current so they can be told from foreign transfers. The new path gets an empty set, as
    // it has no history of its own.
    const std::set<std::string> owned =
        link ? transferAncestors(link->operationID, store().transfers()) : std::set<std::string>{};
    const auto ownedLink = link ? std::optional(link->originalPath) : std::nullopt;
    safety().requireNoOverlap(local, std::nullopt, owned, ownedLink, std::nullopt);
    safety().requireNoOverlap(current, std::nullopt, owned, ownedLink, std::nullopt);
    safety().requireNoOverlap(normalized, std::nullopt, {}, std::nullopt, std::nullopt);
    safety().requireNoManagedFileSystemAncestor(local);
    safety().requireNoManagedDescendants(current);
    const auto linkBundle = link ? link->bundleIdentifier : std::nullopt;
    safety().requireNoKnownWriters(current, linkBundle, false, {}, DataOperationSafety::ProcessInspectionMode::writers);
    // The checks since the identity was captured take time, so the folder is compared once more
    // before the record is built on it.
    n.requireCurrentUnchanged();
    requireDataFolderFileSystem(pc::parent(normalized));

    const std::string operationID =
        reusingOperationID ? uuid_text::canonical(*reusingOperationID) : uuid_text::random();
    // The staging folder sits beside local, so the link can be renamed in and out of it.
    // copyStaging sits beside the normalized path, so publishing the copy only changes its name
    // within one folder.
    n.staging = pc::appending(pc::parent(local), normalizeStagingPrefix + operationID);
    n.target = pc::parent(normalized);
    n.copyStaging = pc::appending(n.target, copyStagingPrefix + operationID);
    n.linkIdentity = DataPathIdentity::capture(local);
    const std::string& staging = n.staging;
    const std::string& target = n.target;
    const std::string& copyStaging = n.copyStaging;

    DataTransferRecord record;
    record.operationID = operationID;
    record.migrationTaskID = MigrationExecution::dataTaskID();
    record.mode = DataTransferRecord::Mode::symlink;
    record.direction = DataTransferRecord::Direction::migrate;
    record.sourceID = local;
    record.appName = link ? link->appName : pc::lastComponent(local);
    record.bundleIdentifier =
        link && link->bundleIdentifier ? link->bundleIdentifier
                                       : inferredBundleIdentifier(local);
    record.dataDirType = data_dir_type::rawValue(type);
    record.originalPath = local;
    // Active path, backup path and both identities start on the current folder: it is in use until
    // the switch and is the copy kept afterwards. Only activePath changes at the end.
    record.activePath = current;
    record.destinationPath = normalized;
    record.backupPath = current;
    record.stagingPath = staging;
    record.sourceIdentity = currentIdentity;
    record.backupIdentity = currentIdentity;
    // Chains this transfer to the one that made the link; transferAncestors and
    // transferDescendants walk these references.
    if (link) record.priorOperationID = link->operationID;
    record.createdAt = plist::now();
    record.policyVersion = 1;
    record.phase = DataTransferRecord::Phase::preparing;
    record.preparationPath = copyStaging;
    record.stagingParentIdentity = DataPathIdentity::capture(pc::parent(local));

    n.requireRoot();
    // Creates nothing, so a refusal here leaves neither folders nor a journal record behind.
    record.destinationVolumeUUID = preflightWritePermission(target);
    requireToolParent();

    // Read before the staging folder and the link renames change the modification time of local's
    // parent.
    record.holdingFolderModifiedAt = holding_folder_time::read(pc::parent(local));
    // Journaled before either staging folder exists, so a crash from here on leaves a record that
    // names both.
    store().beginTransfer(record);
    const data_dir_mover_support::HoldingFolderTimeKept holdingFolderTime(record);
    insertRunning(RunningSet::migrations, operationID);
    // Takes the operation out of the running set on every way out, exceptions included. It refers
    // to operationID, which is declared earlier and so outlives it.
    struct Leave {
        DataDirMover& mover;
        const std::string& id;
        ~Leave() { mover.eraseRunning(RunningSet::migrations, id); }
    } leave{*this, operationID};
    faultPoint("datamover.normalize.intent");

    try {
        copyAndSwitchNormalization(n, record, progressHandler);
    } catch (...) {
        // recordFailure always throws, so the code below is reached only after a commit.
        recordFailure(record, std::current_exception());
    }

    // After the commit nothing here fails the normalization.
    if (ensureReadme_) {
        ignoreFailure<std::exception>([&] {
            const bool slot =
                !CustomDirConfig::matchesSavedConfig(local, normalized, std::nullopt, UserDefaults::standard());
            ensureReadme_(type, normalized, local, slot);
        });
    }
    invalidateSizeCache(current);
    invalidateSizeCache(normalized);
    return operationID;
}

}  // namespace moorwick
