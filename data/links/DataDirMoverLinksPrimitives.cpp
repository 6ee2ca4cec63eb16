// The mover's small file-system steps. Every destructive one first re-checks
// that this process may still write the shared records, never replaces an
// existing entry, and re-checks the identity of what it touches.
#include "core/fs/DataTreeRelocator.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "core/log/AppLogger.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "data/links/LinkMetadataMarker.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

namespace pc = path_components;
namespace fs = std::filesystem;

// Holds the steps that the mover's transfers are built from: looking up identifiers and volumes,
// testing folders, renaming and removing entries, and writing failures into the journal.
// switchEntry joins several of them to exchange a link by way of a staging folder, and puts the
// old link back if the exchange fails. The failure methods reload the record from the journal
// before changing it, since the caller's copy may be behind. Withdrawing an unstarted transfer
// first proves on disk that nothing was made. The two walks at the end follow priorOperationID
// back and forward through the transfers.
bool sameObject(const DataPathIdentity& expected, const std::string& path) {
    return expected.matchesFilesystemObject(DataPathIdentity::capture(path));
}

}  // namespace

// Tries the item's own identifier, then the journal's link, then the transfers from the end of the
// list. The first transfer with a matching path decides, even when it has no identifier: the
// search does not go on to earlier ones.
std::optional<std::string> DataDirMover::launchIdentifier(const DataDirItem& item) {
    const std::string path = journal_path::standardized(item.path);
    if (item.associatedBundleIdentifier) return item.associatedBundleIdentifier;
    if (auto link = store().managedLink(path); link && link->bundleIdentifier) return link->bundleIdentifier;
    const auto transfers = store().transfers();
    for (auto it = transfers.rbegin(); it != transfers.rend(); ++it)
        if (it->originalPath == path) return it->bundleIdentifier;
    return std::nullopt;
}

// Turns only the protectedPath refusal into the mover's own error; other refusals pass through
// unchanged. A refusal without a raw reason is passed on without one.
void DataDirMover::requirePolicy(const DataDirItem& item) {
    try {
        safety().requirePolicy(item.path);
    } catch (const DataOperationSafetyFailure& failure) {
        if (failure.failureCase() != DataOperationSafetyFailure::Case::protectedPath) throw;
        const auto& raw = failure.protectedReason();
        throw DataDirError::protectedPath(item.path, raw ? DataPathPolicy::reasonFromRawValue(*raw) : std::nullopt);
    }
}

bool DataDirMover::entryExists(const std::string& path) const { return linkEntryExists(path); }

// Reading the link text succeeds only on a link and does not need its target, so a dangling link
// still answers true. A missing or unreadable entry answers false.
bool DataDirMover::isSymbolicLink(const std::string& path) const {
    std::error_code ec;
    (void)fs::read_symlink(path, ec);
    return !ec;
}

// Follows links: a link to a folder counts as a folder, and an error counts as no folder.
bool DataDirMover::existingDirectory(const std::string& path) const {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Which path is external depends on the direction: a restore reads from its backup path, any other
// transfer writes to its destination path. Returns that path only when its drive is absent, and
// nullopt when there is no path to judge.
std::optional<std::string> DataDirMover::disconnectedExternalSide(const DataTransferRecord& record) const {
    const std::string external = record.direction == DataTransferRecord::Direction::restore
                                     ? record.backupPath.value_or(std::string())
                                     : record.destinationPath;
    if (external.empty() || !DataOperationSafety::absentDriveName(external, automaticMountRoot_)) return std::nullopt;
    return external;
}

// Returns an error to report and leaves throwing to the caller: either the one it was given or
// externalStorageNotConnected.
std::exception_ptr DataDirMover::restatedForPulledDrive(const DataTransferRecord& record,
                                                       const std::exception_ptr& error) const {
    // Whether the failure is the device's: a drive pulled a moment ago stays
    // mounted for a while, answering every call with an I/O error, until the
    // system lets go of it.
    bool deviceFailed = false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // A cancellation is handed back before anything else, so it is neither delayed by the wait
        // nor reported as a missing drive.
        if (CancellationError::matches(e)) return error;
        // The device's error number may lie under errors that wrap it, so the whole chain is
        // searched.
        for (const Error* at = &e; at; at = at->underlying())
            if (at->domain() == error_domain::posix && (at->code() == EIO || at->code() == ENXIO || at->code() == ENODEV))
                deviceFailed = true;
    } catch (...) {
    }
    // Asked once for every failure, whatever its kind: a drive already gone is reported without
    // waiting.
    auto external = disconnectedExternalSide(record);
    // Wait a little for that rather than report the drive's last answers as
    // the failure; a drive that stays mounted keeps the error as it is.
    constexpr std::chrono::milliseconds step(100);
    // Entered only for device errors. With a wait of 250 ms the drive is looked for again after
    // 100, 200 and 300 ms, since the limit is tested before each sleep; the loop ends early once
    // the drive is gone.
    for (auto waited = std::chrono::milliseconds(0); !external && deviceFailed && waited < pulledDriveWait_;
         waited += step) {
        std::this_thread::sleep_for(step);
        external = disconnectedExternalSide(record);
    }
    if (!external) return error;
    AppLogger::shared().logContext("数据操作因外部存储断开而停止",
                                   {{"operation_id", record.operationID}, {"path", *external},
                                    {"error", failureText(error)}},
                                   LogLevel::warn);
    return std::make_exception_ptr(DataDirError::externalStorageNotConnected(*external));
}

// Links are resolved first, so the answer is for the volume holding the data, not the link. A path
// that cannot be read throws, while a volume without an identifier gives nullopt, as does an empty
// one.
std::optional<std::string> DataDirMover::volumeUUID(const std::string& path) const {
    const std::string resolved = pc::resolvingSymlinks(path);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) throw lastPosixError(resolved);
    auto uuid = volume_facts::volumeUUID(resolved);
    if (uuid && uuid->empty()) return std::nullopt;
    return uuid;
}

// Letter case is ignored, so ab-12 matches AB-12. A volume without an identifier is refused too,
// since it cannot be shown to be the expected one.
void DataDirMover::requireDestinationVolume(const std::string& path, const std::string& expected) const {
    const auto uuid = volumeUUID(path);
    if (!uuid || uuid->empty() || ascii_case::uppercased(*uuid) != ascii_case::uppercased(expected))
        throw DataOperationSafetyFailure::inspection(path);
}

void DataDirMover::requireDataFolderFileSystem(const std::string& path) const {
    // The folder may not exist yet: its drive is the one of its nearest
    // existing folder.
    std::string existing = journal_path::standardized(path);
    // Climbs until something exists: for /Volumes/X/a/b with only /Volumes/X present it stops at
    // /Volumes/X. The root ends the climb in any case.
    for (struct stat st {}; files::lstat(existing.c_str(), &st) != 0 && existing != "/";) existing = pc::parent(existing);
    const auto mount = volume_facts::mountContaining(existing);
    if (!mount) return;  // unreadable here: the write checks that follow say why
    if (!OwnershipStorageAdvisory::refusesLinkedDataFolders(mount->fileSystemType)) return;
    throw DataDirError::unsupportedFileSystem(
        journal_path::standardized(path), MountMigrationGuidance::driveName(mount->mountPoint),
        filesystemDisplayName(mount->fileSystemType).value_or(ascii_case::lowercased(mount->fileSystemType)));
}

// Creates the folder when it is missing, with its missing parents, so callers run their refusals
// first. preflightWritePermission is the variant that changes nothing.
void DataDirMover::checkWritePermission(const std::string& path) const {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        std::vector<std::string> made;
        // Collected before the creation, as afterwards new folders cannot be told from old ones.
        // For /a/b/c with only /a present the list is /a/b/c and /a/b, and the folders synced are
        // their parents, /a/b and /a.
        for (std::string missing = path; !fs::exists(missing, ec) && missing != pc::parent(missing);
             missing = pc::parent(missing))
            made.push_back(missing);
        fs::create_directories(path, ec);
        if (ec) throw posixError(ec.value(), path);
        // The copy's record names the folder it is built in: a power cut
        // must not take that folder back after the record names it.
        for (const auto& folder : made) DurableFileIO::syncDirectory(pc::parent(folder), false);
    }
    if (::access(path.c_str(), W_OK) != 0) throw DataDirError::permissionDenied(path);
}

// Tests the nearest existing folder above the path and returns its volume's identifier, or nullopt
// when the volume has none.
std::optional<std::string> DataDirMover::preflightWritePermission(const std::string& path) const {
    std::string candidate = journal_path::standardized(path);
    for (;;) {
        struct stat st {};
        if (files::lstat(candidate.c_str(), &st) == 0) break;
        // Only a missing entry lets the climb go on. Another error, such as a file standing where
        // a folder is needed, is reported for the path it occurred on.
        if (errno != ENOENT) throw lastPosixError(candidate);
        if (candidate == "/") break;
        candidate = pc::parent(candidate);
    }
    // Making an entry in a folder takes both write and search permission. A dangling link found by
    // lstat also fails here, because existingDirectory follows it.
    if (!existingDirectory(candidate) || ::access(candidate.c_str(), W_OK | X_OK) != 0) {
        // Nothing left of the path but the folder the system mounts drives
        // in: the drive is not connected (a pulled one's folder goes with its
        // volume), which tells the person more than that folder's permissions.
        if (!automaticMountRoot_.empty() && automaticMountRoot_ != "/" &&
            candidate == journal_path::standardized(automaticMountRoot_) &&
            journal_path::standardized(path) != candidate)
            throw DataDirError::externalStorageNotConnected(journal_path::standardized(path));
        throw DataDirError::permissionDenied(candidate);
    }
    return volumeUUID(candidate);
}

// The first argument is where the link goes, the second the text it holds. An entry already there
// makes the call fail rather than be replaced, and the destination is not required to exist.
void DataDirMover::createSymbolicLink(const std::string& at, const std::string& destination) {
    WriterAdmission::recheck(journalDirectory());
    std::error_code ec;
    fs::create_symlink(destination, at, ec);
    if (ec) throw posixError(ec.value(), at);
}

// Removes a whole tree, or a link without touching what it leads to; a path already missing is no
// error. It has no identity to compare, so the caller must check what lies there first, as
// switchEntry does.
void DataDirMover::removeEntry(const std::string& path) {
    WriterAdmission::recheck(journalDirectory());
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw posixError(ec.value(), path);
    synchronizeParentOf(path);
}

// Fails when the new name is taken, where a plain rename could replace it. The folders are not
// synced here; switchEntry does that once its renames are done.
void DataDirMover::renameWithoutReplacing(const std::string& from, const std::string& to) {
    WriterAdmission::recheck(journalDirectory());
    if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) throw lastPosixError(from);
}

// The trees forced here were copied and forced once already; what a step
// changed since (a name, the root's metadata, the marker) reaches the device
// with one sync of the volume, as forcing each file would carry it, with one
// device flush instead of one per file.
void DataDirMover::syncTree(const std::string& path) {
    const bool alias = journal_path::standardized(pc::parent(path)) == homeDir();
    DurableFileIO::syncTree(path, {}, alias, TreeSyncBarrier::fileSystemWhereItCovers);
}

// Puts replacement at local. With expectedLink, local must be that object, which waits in staging
// until the replacement stands; without it, local must be free. The staging folder must exist and
// share local's file system, since a rename cannot cross volumes.
void DataDirMover::switchEntry(const std::string& local, const std::optional<DataPathIdentity>& expectedLink,
                               const std::string& replacement, const std::string& staging,
                               const std::function<void()>& whileParked) {
    const std::string previous = pc::appending(staging, previousEntryName);
    if (!expectedLink) {
        if (entryExists(local)) throw DataDirError::destinationExists(local);
    } else {
        if (!sameObject(*expectedLink, local)) throw DataOperationSafetyFailure::conflict(local);
        renameWithoutReplacing(local, previous);
        // Looks at what was really moved: local could have been exchanged between the first check
        // and the rename.
        if (!sameObject(*expectedLink, previous)) throw DataOperationSafetyFailure::conflict(previous);
    }

    try {
        if (whileParked) {
            // Parked on the device first: what runs now may be journaled.
            if (expectedLink) synchronizeParentOf(local);
            // Runs while nothing stands at local. If it throws, the handler below puts the old
            // link back.
            whileParked();
        }
        struct stat st {};
        // A link is renamed directly, and renameWithoutReplacing checks the writer's right itself.
        // Anything else goes through the relocator, so the same check is made here first.
        if (files::lstat(replacement.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            renameWithoutReplacing(replacement, local);
        } else {
            WriterAdmission::recheck(journalDirectory());
            DataTreeRelocator::move(replacement, local);
        }
    } catch (...) {
        // Put the old link back, but only the one we set aside and only
        // where nothing else took its place meanwhile.
        if (expectedLink && !entryExists(local)) {
            // If the parked entry is no longer our link, the conflict is thrown in place of the
            // first error. If local was taken meanwhile, this block is skipped, the old link stays
            // in staging and the first error goes on.
            if (!sameObject(*expectedLink, previous)) throw DataOperationSafetyFailure::conflict(previous);
            renameWithoutReplacing(previous, local);
        }
        throw;
    }

    // Both folders are synced before the old link is deleted, so a power cut cannot lose the old
    // link while the new name is not yet on the device.
    synchronizeParentOf(local);
    synchronize(staging);
    if (expectedLink) {
        // The last check before a removal that would take a whole tree, so the entry must be both
        // the expected object and still a link.
        if (!sameObject(*expectedLink, previous) || !isSymbolicLink(previous))
            throw DataOperationSafetyFailure::conflict(previous);
        removeEntry(previous);
    }
    std::error_code ec;
    fs::directory_iterator entries(staging, ec);
    if (ec) throw posixError(ec.value(), staging);
    // Staging goes only when empty; anything else left in it keeps the folder in place.
    if (entries == fs::directory_iterator()) removeEntry(staging);
    synchronizeParentOf(local);
}

// Never returns: the error is thrown on after the journal has it. If the journal write itself
// throws, that error leaves instead.
void DataDirMover::recordFailure(DataTransferRecord& record, const std::exception_ptr& error) {
    noteFailure(record, error);
    std::rethrow_exception(error);
}

// The reload also replaces the caller's record, so later code sees the journal's state. A transfer
// whose data switch is complete is not sent back to recovery, since its data already stands in the
// new place.
void DataDirMover::noteFailure(DataTransferRecord& record, const std::exception_ptr& error) {
    if (auto reloaded = store().transfer(record.operationID)) record = *reloaded;
    if (!record.isDataSwitchComplete()) {
        record.phase = DataTransferRecord::Phase::needsRecovery;
        record.recoverableReason = failureText(error);
        store().updateTransfer(record);
    }
}

void DataDirMover::noteRefusal(DataTransferRecord& record, const std::exception_ptr& error) {
    if (auto reloaded = store().transfer(record.operationID)) record = *reloaded;
    if (record.isDataSwitchComplete()) return;
    record.phase = DataTransferRecord::Phase::needsRecovery;
    // The first refusal's reason and time are kept. If a second attempt is refused for another
    // reason, the phase is written again but the first reason and time stay.
    if (!record.refusedAt) {
        record.recoverableReason = failureText(error);
        record.refusedAt = plist::now();
    }
    store().updateTransfer(record);
    faultPoint("datamover.withdraw.refused");
}

// Returns true only when the intent was withdrawn. An ordinary failure, of the journal or of the
// checks on disk, is logged and answered with false instead of being thrown.
bool DataDirMover::removeUnstartedIntentIfSafe(const DataTransferRecord& record) {
    if (!record.isUnstartedSymlinkMigration()) return false;
    try {
        auto reloaded = store().transfer(record.operationID);
        // The caller's record may be stale, so the journal's own copy must also be unstarted, and
        // that copy is the one cancelled.
        if (!reloaded || !reloaded->isUnstartedSymlinkMigration()) return false;
        // The disk checks go along as a callback. When they throw, the handler below turns that
        // into false.
        store().cancelUnstartedMigration(*reloaded, [&] { requireUnstartedMigrationFilesystem(*reloaded); });
        return true;
    } catch (const std::exception& failure) {
        // Runs while the migration's own failure is handled, which goes on to
        // be recorded whatever this answers (a cancellation included): the
        // intent stays in the journal for recovery, and the log keeps why.
        logsCause("未开始的迁移记录未能撤销", {{"path", record.originalPath}})(failure);
        return false;
    }
}

// Returns only if the disk looks as it did before the transfer: the original is the recorded
// object, and no copy, destination, backup or marker exists. It changes nothing and throws at the
// first finding that differs or cannot be read.
void DataDirMover::requireUnstartedMigrationFilesystem(const DataTransferRecord& record) {
    using Failure = DataOperationSafetyFailure;
    if (!record.isUnstartedSymlinkMigration() || !record.backupPath) throw Failure::inspection(record.originalPath);
    const std::string& original = record.originalPath;
    const std::string& destination = record.destinationPath;
    const std::string& backup = *record.backupPath;
    if (record.preparationPath && entryExists(*record.preparationPath)) throw Failure::inspection(*record.preparationPath);

    // O_NOFOLLOW refuses a link standing in the original's place, and O_NONBLOCK keeps the open
    // from hanging on a pipe. While the descriptor is open, the system cannot give the file's
    // inode number to another file.
    UniqueFd originalFd(files::open(original.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat originalStat {};
    if (originalFd.fd < 0 || files::fstat(originalFd.fd, &originalStat) != 0) throw Failure::inspection(original);
    const DataPathIdentity captured = DataPathIdentity::capture(original);
    // The object is looked up by descriptor and by path. Both must agree on device and inode, and
    // both must be the recorded source, so an exchange between the two lookups shows as a
    // conflict.
    if (!(S_ISDIR(originalStat.st_mode) || S_ISREG(originalStat.st_mode)) ||
        !record.sourceIdentity.matchesFilesystemObject(captured) || captured.device != uint64_t(originalStat.st_dev) ||
        captured.inode != uint64_t(originalStat.st_ino))
        throw Failure::conflict(original);

    const std::string destinationParent = pc::parent(destination);
    // Held open so that the lookup of the destination's name happens inside this very folder, even
    // if its path is changed meanwhile.
    UniqueFd parentFd(files::open(destinationParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parentStat {};
    if (parentFd.fd < 0 || files::fstat(parentFd.fd, &parentStat) != 0) throw Failure::inspection(destinationParent);

    if (record.destinationVolumeUUID) {
        requireDestinationVolume(destinationParent, *record.destinationVolumeUUID);
    } else {
        // Without a recorded volume the copy must at least be on another one
        // than the original: a same-volume "migration" is not what was begun.
        const auto there = volumeUUID(destinationParent);
        const auto here = captured.volumeUUID;
        // An unknown identifier on either side is refused, because two volumes cannot then be
        // shown to differ.
        if (!there || there->empty() || !here || here->empty() ||
            ascii_case::uppercased(*there) == ascii_case::uppercased(*here))
            throw Failure::inspection(destinationParent);
    }
    struct stat destinationStat {};
    const std::string name = pc::lastComponent(destination);
    // Success means the name is taken, which is the conflict. Links are not followed, so a
    // dangling link at the destination counts as well.
    if (files::fstatat(parentFd.fd, name.c_str(), &destinationStat, AT_SYMLINK_NOFOLLOW) == 0)
        throw Failure::conflict(destination);
    // Only ENOENT proves the name is free; another error leaves the question open and is refused.
    if (errno != ENOENT) throw Failure::inspection(destination);
    if (entryExists(backup)) throw Failure::conflict(backup);
    // For a destination named Foo this is .Foo followed by the suffix, beside the destination and
    // not inside it.
    const std::string sidecar = pc::appending(destinationParent, "." + name + managedLinkMetadataSidecarSuffix);
    if (entryExists(sidecar)) throw Failure::conflict(sidecar);
    if (entryExists(markerPath(original))) throw Failure::conflict(original);
    struct stat byPath {};
    // The sidecar was looked up by path and the destination through the descriptor. Comparing the
    // two folders at the end shows whether both answers were about the same place.
    if (::stat(destinationParent.c_str(), &byPath) != 0 || byPath.st_dev != parentStat.st_dev ||
        byPath.st_ino != parentStat.st_ino)
        throw Failure::inspection(destinationParent);
    if (!sameObject(record.sourceIdentity, original)) throw Failure::conflict(original);
}

// Follows priorOperationID backwards and includes the starting transfer. If C follows B and B
// follows A, starting at C gives all three, and starting at B gives A and B. The walk stops at a
// missing record or at an identifier already found, so a loop in the records cannot hold it.
std::set<std::string> DataDirMover::transferAncestors(const std::string& operationID,
                                                      const std::vector<DataTransferRecord>& transfers) const {
    std::set<std::string> found{operationID};
    std::string current = operationID;
    for (;;) {
        auto record = std::find_if(transfers.begin(), transfers.end(),
                                   [&](const DataTransferRecord& r) { return r.operationID == current; });
        if (record == transfers.end() || !record->priorOperationID || found.count(*record->priorOperationID)) break;
        current = *record->priorOperationID;
        found.insert(current);
    }
    return found;
}

// Finds the starting transfer and those that build on it, directly or through others. Unlike the
// way back, this way can branch, as several records may name the same prior one.
std::set<std::string> DataDirMover::transferDescendants(const std::string& operationID,
                                                        const std::vector<DataTransferRecord>& transfers) const {
    std::set<std::string> found{operationID};
    // Repeats because a later transfer may stand earlier in the list. With C after B listed first
    // and B after A second, starting at A, the first pass adds B, the second adds C and the third
    // adds nothing and ends the loop.
    for (bool added = true; added;) {
        added = false;
        for (const auto& record : transfers)
            if (record.priorOperationID && found.count(*record.priorOperationID) &&
                found.insert(record.operationID).second)
                added = true;
    }
    return found;
}

}  // namespace moorwick
