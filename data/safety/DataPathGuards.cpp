// The guards that read the path policy, the journal and the file system
// around a data path. They never change anything, so every operation runs
// them before it writes its intent; a refusal names what is in the way.
#include "data/safety/DataOperationSafety.hpp"

#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/DiskRegistry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Relationship = DataPathTopology::Relationship;
using Failure = DataOperationSafetyFailure;

// Used whole as the marker inside a folder and as a suffix in the sidecar name for a file, where
// its leading dot separates it from the file's own name.
constexpr const char* markerFileName = ".moorwick-link-metadata.plist";

// Sorts an errno into the two refusals the guards give: EACCES and EPERM become a denial, any
// other value an inspection failure. Callers must pass the value before another call can overwrite
// errno.
Failure denialOr(int error, const std::string& path) {
    if (error == EACCES || error == EPERM) return Failure::accessDenied(path);
    return Failure::inspection(path);
}

// Uses lstat, so a dangling link counts as present. Any failure, a denied parent included, reads
// as absent.
bool entryExists(const std::string& path) {
    struct stat st{};
    return files::lstat(path.c_str(), &st) == 0;
}

using path_entry::isSymbolicLink;

// Whether the folder a link resolves to carries the managed-link marker.
bool leadsToManagedTarget(const std::string& link) {
    const std::string resolved = path_components::resolvingSymlinks(link);
    return entryExists(path_components::appending(resolved, markerFileName));
}

std::string parentOf(const std::string& path) { return path_components::parent(volume_facts::standardizedPath(path)); }

// Whether the volume holding `path` reports itself internal; absent when it
// says nothing (a file system the disk registry does not describe).
std::optional<bool> volumeIsInternal(const std::string& path) {
    // The result has three states, and callers must keep "unknown" apart from "external": both a
    // path with no mounted volume and a volume the registry is silent on come back empty.
    const auto mountPoint = DiskUtility::mountedVolumePath(path);
    if (!mountPoint) return std::nullopt;
    return disk_registry::volumeIsInternal(*mountPoint);
}

}  // namespace

void DataOperationSafety::requirePolicy(const std::string& path) const {
    const DataPathPolicy policy(volume_facts::standardizedPath(homeDirectory_), partialWeChatMigrationEnabled_,
                                weChatContainerIdentifier_);
    const auto decision = policy.evaluate(path);
    std::optional<std::string> reason;
    // Kept before the verdict is tested because the container check below reports the same reason,
    // even for a path the policy itself lets through.
    if (decision.reason) reason = DataPathPolicy::rawValue(*decision.reason);
    if (!decision.canMigrate) throw Failure::protectedPath(path, reason);
    for (const char* root : {"Library/Containers", "Library/Group Containers"}) {
        const auto r = DataPathTopology::relationship(path, path_components::appending(homeDirectory_, root));
        // Here ancestor means that `path` lies above the container root. So ~/Library and
        // ~/Library/Containers are refused, while ~/Library/Containers/x passes this check.
        if (r == Relationship::same || r == Relationship::ancestor) throw Failure::protectedPath(path, reason);
    }
}

void DataOperationSafety::requireExistingMigrationPolicy(const std::string& path,
                                                         const std::optional<std::string>& bundleIdentifier) const {
    // Without an identifier, or for a path that is no member of the split, the ordinary policy
    // decides. Only a member path is judged as if partial migration were switched on.
    if (!bundleIdentifier) return requirePolicy(path);
    const PartialWeChatMigrationPolicy split(volume_facts::standardizedPath(homeDirectory_), *bundleIdentifier);
    if (!split.memberMatch(path)) return requirePolicy(path);
    // The switch is made on a copy, so this object's own settings stay as they were and the wider
    // permission ends with this call.
    DataOperationSafety asSplit = *this;
    asSplit.partialWeChatMigrationEnabled_ = true;
    asSplit.weChatContainerIdentifier_ = *bundleIdentifier;
    asSplit.requirePolicy(path);
}

namespace {

// Every record of the journal that is, contains or lies inside `path`, in
// the topology's fixed order; the caller's own records are left out only
// where they name the very path checked.
std::vector<DataPathTopology::Conflict> journalOverlaps(const DataOperationSafety& safety, const std::string& path,
                                                        const std::optional<ContainerMountRecord>& ownedMount,
                                                        const std::set<std::string>& ownedTransferIDs,
                                                        const std::optional<std::string>& ownedLinkPath,
                                                        const std::optional<std::string>& ownedRetainedPath) {
    using Origin = DataPathTopology::Origin;
    auto same = [&](const std::string& other) { return DataPathTopology::relationship(path, other) == Relationship::same; };
    std::vector<DataPathTopology::Entry> entries;
    ContainerMountStore& journal = safety.store();

    for (const auto& mount : journal.recordsStrict()) {
        // Owning the mount is not enough: if its mount point lies above or below `path` instead of
        // at it, the record still counts as a conflict.
        if (ownedMount && mount == *ownedMount && same(mount.mountPointPath)) continue;
        entries.push_back({mount.mountPointPath, Origin::mount, std::nullopt, mount.volumeUUID});
    }
    for (const auto& transfer : journal.transfers()) {
        const bool owned = ownedTransferIDs.count(transfer.operationID) > 0;
        for (auto& entry : transfer.topologyEntries()) {
            if (owned) {
                // A backup or staging copy of an owned transfer is excused only when the caller
                // names that copy as the retained path and it is, as an exact string, the path
                // being checked. Owning the operation alone does not excuse it.
                const bool retainedCopy = ownedRetainedPath && entry.path == path && *ownedRetainedPath == path &&
                                          (transfer.backupPath == path || transfer.stagingPath == path);
                // The original, active and destination places are excused when they are the same
                // as `path`. Entries of the same transfer that merely enclose it or lie inside it
                // are still kept.
                const bool ownPath = (entry.path == transfer.originalPath || entry.path == transfer.activePath ||
                                      entry.path == transfer.destinationPath) &&
                                     same(entry.path);
                if (retainedCopy || ownPath) continue;
            }
            entries.push_back(std::move(entry));
        }
    }
    for (const auto& link : journal.managedLinks()) {
        // A link is owned through its original path, but the check may be for either end. When it
        // matches, both ends are dropped together, so the far end cannot block work on the near
        // one.
        if (ownedLinkPath && *ownedLinkPath == link.originalPath && (same(link.originalPath) || same(link.destinationPath)))
            continue;
        entries.push_back({link.originalPath, Origin::link, link.operationID, std::nullopt});
        entries.push_back({link.destinationPath, Origin::link, link.operationID, std::nullopt});
    }
    // No owner argument excuses these records: a legacy cleanup, and its restore staging folder if
    // it has one, counts for every caller.
    for (const auto& cleanup : journal.legacyCleanups()) {
        entries.push_back({cleanup.localPath, Origin::retained, std::nullopt, std::nullopt});
        if (cleanup.restoreStagingPath)
            entries.push_back({*cleanup.restoreStagingPath, Origin::retained, std::nullopt, std::nullopt});
    }
    // The first in the fixed order, so the same journal always names the same record.
    const DataPathTopology ordered(DataPathTopology(std::move(entries)).sortedEntries());
    return ordered.conflicts(path, {});
}

}  // namespace

namespace {

// The drive, not connected now, that holds the data of an unfinished
// transfer an entry of the journal's topology comes from: the one the next
// start's pass settles once the drive is back.
std::optional<std::string> absentDriveOfUnfinished(const DataPathTopology::Entry& entry,
                                                   const ContainerMountStore& journal) {
    // Mount and legacy cleanup entries are built without an operation, so a conflict with one of
    // them is never explained by a missing drive.
    if (!entry.operationID) return std::nullopt;
    for (const auto& transfer : journal.transfers()) {
        // A transfer that has completed its data switch or its rollback no longer waits for a
        // drive, so a conflict with it stays an ordinary one.
        if (transfer.operationID != *entry.operationID || transfer.isDataSwitchComplete() || transfer.rollbackCompletedAt)
            continue;
        // Local places may be in this list without harm, since absentDriveName answers only for
        // paths below the automatic mount root. The first place with an absent drive decides which
        // name is shown.
        std::vector<std::string> outside{transfer.destinationPath, transfer.activePath};
        if (transfer.backupPath) outside.push_back(*transfer.backupPath);
        if (transfer.recoveryMountRecord) outside.push_back(transfer.recoveryMountRecord->externalRootPath);
        for (const auto& place : outside)
            if (auto drive = DataOperationSafety::absentDriveName(place)) return drive;
    }
    return std::nullopt;
}

}  // namespace

void DataOperationSafety::requireNoOverlap(const std::string& path, const std::optional<ContainerMountRecord>& ownedMount,
                                           const std::set<std::string>& ownedTransferIDs,
                                           const std::optional<std::string>& ownedLinkPath,
                                           const std::optional<std::string>& ownedRetainedPath) const {
    // The owner arguments only filter the list. Any conflict that remains refuses the operation,
    // and the first one alone decides between asking for a drive and naming the path in the way.
    const auto conflicts = journalOverlaps(*this, path, ownedMount, ownedTransferIDs, ownedLinkPath, ownedRetainedPath);
    if (conflicts.empty()) return;
    // What is in the way is a move cut short with its drive: the person is
    // asked for the drive, not to resolve a move that cannot be touched now.
    if (auto drive = absentDriveOfUnfinished(conflicts.front().entry, store()))
        throw Failure::driveNotConnected(path, *drive);
    throw Failure::conflict(conflicts.front().entry.path);
}

// No ownership is passed on, so even the caller's own records count. What refuses is a record at
// the path itself or one that encloses it.
void DataOperationSafety::requireNoEnclosingRecord(const std::string& path) const {
    // Records below the folder are the data it holds; they never refuse it.
    for (const auto& conflict : journalOverlaps(*this, path, std::nullopt, {}, std::nullopt, std::nullopt))
        if (conflict.relationship != Relationship::ancestor) throw Failure::conflict(conflict.entry.path);
}


void DataOperationSafety::requireNoManagedFileSystemAncestor(const std::string& path) const {
    // Starts at the parent, so a managed link at `path` itself is not judged here. For /a/b/c it
    // looks at /a/b, then /a. A link whose target has no marker is passed over.
    for (std::string folder = parentOf(path); folder != "/" && !folder.empty(); folder = path_components::parent(folder)) {
        if (isSymbolicLink(folder) && leadsToManagedTarget(folder)) throw Failure::conflict(folder);
    }
}

void DataOperationSafety::requireNoManagedDescendants(const std::string& path) const {
    // lstat keeps a link at the root from being followed. A missing path, a plain file or a link
    // has no descendants to check and passes; any other failure refuses, because the contents
    // could not be seen.
    struct stat root{};
    if (files::lstat(path.c_str(), &root) != 0) {
        if (errno == ENOENT) return;
        throw denialOr(errno, path);
    }
    if (!S_ISDIR(root.st_mode)) return;
    // Depth first, in the order the folders list their entries; links are
    // judged, never entered.
    struct Level {
        std::string folder;
        DIR* stream;
    };
    std::vector<Level> stack;
    // Declared after the stack so that it is destroyed first, while the levels still exist. Every
    // throw below relies on it to close the streams that are still open.
    struct Closer {
        std::vector<Level>& stack;
        ~Closer() {
            for (auto& level : stack) ::closedir(level.stream);
        }
    } closer{stack};
    auto enter = [&](const std::string& folder) {
        // Each open level holds one descriptor until its folder is finished, so the depth of the
        // tree sets how many are open at once. A folder that cannot be opened ends the walk with
        // an error instead of being skipped.
        DIR* stream = ::opendir(folder.c_str());
        if (!stream) throw posixError(errno, folder);
        stack.push_back({folder, stream});
    };
    enter(path);
    while (!stack.empty()) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Without this reset an old value would turn a normal end into an error.
        errno = 0;
        dirent* entry = ::readdir(stack.back().stream);
        if (!entry) {
            if (errno != 0) throw posixError(errno, stack.back().folder);
            ::closedir(stack.back().stream);
            // The level must leave the stack once its stream is closed, or the closer would close
            // it a second time. The loop then resumes the parent's stream where it stopped.
            stack.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string item = path_components::appending(stack.back().folder, name);
        struct stat st{};
        // An entry that disappears between being listed and being looked at also refuses, as an
        // inspection failure: the guard does not pass a tree it could not see completely.
        if (files::lstat(item.c_str(), &st) != 0) throw denialOr(errno, item);
        // A different device means another volume is mounted inside the tree. Comparing with the
        // root's device finds it without asking the mount table.
        if (st.st_dev != root.st_dev) throw Failure::conflict(item);
        if (S_ISLNK(st.st_mode)) {
            // A link to a file keeps its marker beside the target; a link to
            // a folder, inside it.
            const std::string resolved = path_components::resolvingSymlinks(item);
            // For a link that resolves to /d/a.txt this gives
            // /d/.a.txt.moorwick-link-metadata.plist.
            const std::string sidecar = path_components::appending(
                path_components::parent(resolved), "." + path_components::lastComponent(resolved) + markerFileName);
            if (entryExists(path_components::appending(resolved, markerFileName)) || entryExists(sidecar))
                throw Failure::conflict(item);
            continue;
        }
        // Entering pushes the child on the stack, so the next turn reads the child first and the
        // rest of this folder afterwards.
        if (S_ISDIR(st.st_mode)) enter(item);
    }
}

void DataOperationSafety::requireMountPointParentAccess(const std::string& mountPoint) const {
    const std::string parent = parentOf(mountPoint);
    // O_NOFOLLOW and O_DIRECTORY make the open fail when the parent is itself a link or not a
    // folder. That is reported as an inspection failure, not as a denial.
    const int fd = files::open(parent.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw denialOr(errno, parent);
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        // Saved because close may change errno. The descriptor passes to the stream only when
        // fdopendir succeeds, so on failure it has to be closed here.
        const int error = errno;
        ::close(fd);
        throw denialOr(error, parent);
    }
    // Opening alone does not prove that the folder can be listed, so one entry is read. An empty
    // folder also returns null but leaves errno at zero, and passes.
    errno = 0;
    ::readdir(stream);
    // Taken before closedir, which may overwrite it.
    const int error = errno;
    ::closedir(stream);
    if (error != 0) throw denialOr(error, parent);
}

std::optional<RedirectedAncestor> DataOperationSafety::redirectedAncestor(const std::string& path, const std::string& base,
                                                                          const MountPointTest& isMountPoint) {
    return RedirectedAncestor::find(path, base, isMountPoint);
}

bool DataOperationSafety::isMountPoint(const std::string& path) {
    // This is the volume that holds the path, which exists for ordinary folders too. Only when it
    // equals one of the path's own spellings is the path the mount point: /m/d/x yields /m/d and
    // is not one.
    const auto mountPoint = DiskUtility::mountedVolumePath(path);
    if (!mountPoint) return false;
    const auto forms = DiskUtility::equivalentPaths(path);
    return std::find(forms.begin(), forms.end(), *mountPoint) != forms.end();
}

std::optional<std::string> DataOperationSafety::absentDriveName(const std::string& path,
                                                                const std::string& automaticMountRoot) {
    const std::string root = volume_facts::standardizedPath(automaticMountRoot);
    // An empty root would make the prefix below "/", and the first folder of any absolute path
    // would be taken for a drive.
    if (root.empty() || root == "/") return std::nullopt;
    const std::string at = volume_facts::standardizedPath(path);
    // The closing slash keeps a sibling such as /media2 from matching the root /media, and leaves
    // the root itself without a drive name.
    const std::string drives = root + "/";
    if (at.compare(0, drives.size(), drives) != 0) return std::nullopt;
    // With the root /media/u and the path /media/u/Disk/a, the prefix is 9 long and the next slash
    // is at 13, so 4 characters give "Disk". With no further slash the length is huge and substr
    // stops at the end.
    const std::string name = at.substr(drives.size(), at.find('/', drives.size()) - drives.size());
    if (name.empty()) return std::nullopt;
    // Anything still at the path, or a volume still mounted in the drive's
    // folder, means the drive is there and whatever failed is its own failure.
    struct stat st{};
    // Only ENOENT counts as absence. A denial or another error says nothing about the drive, so no
    // name is given.
    if (files::lstat(at.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    if (isMountPoint(drives + name)) return std::nullopt;
    return name;
}

// The drive is looked for in `outside`, while the refusal names `folder`. It is returned, not
// thrown, so the caller chooses whether to raise it.
std::optional<DataOperationSafetyFailure> DataOperationSafety::absentDriveRefusal(const std::string& folder,
                                                                                 const std::string& outside) {
    if (auto drive = absentDriveName(outside)) return Failure::driveNotConnected(folder, *drive);
    return std::nullopt;
}

void DataOperationSafety::requireToolDirectoryParent(const std::string& path, const std::optional<DataDirType>& sourceType,
                                                     const MountPointTest& isMountPoint) const {
    // An absent type differs from dotFolder as well, so a source of unknown type is not checked.
    if (sourceType != DataDirType::dotFolder) return;
    if (auto ancestor = redirectedAncestor(path, homeDirectory_, isMountPoint))
        throw Failure::toolDirectoryParent(ancestor->localizedReason(homeDirectory_));
}

void DataOperationSafety::requireLocalRestoreParent(const std::string& path, const MountPointTest& isMountPoint) const {
    requireNoManagedFileSystemAncestor(path);
    // The restore folder's parents may not exist yet, so the volume is judged at the nearest
    // ancestor that does, ending at "/" at the latest.
    std::string existing = parentOf(path);
    while (existing != "/" && !entryExists(existing)) existing = path_components::parent(existing);
    // Compares an optional with false: only a volume known to be external refuses, while an
    // unknown one passes.
    if (volumeIsInternal(existing) == false) throw Failure::conflict(existing);
    const std::string home = volume_facts::standardizedPath(homeDirectory_);
    // Climbs to the home folder without examining it; for a path outside the home it goes on up to
    // "/". Unlike the first check, any link on the way refuses, marked or not. An empty test
    // function leaves only links to be looked for.
    for (std::string folder = parentOf(path); folder != "/" && !folder.empty() && folder != home;
         folder = path_components::parent(folder)) {
        if (isSymbolicLink(folder) || (isMountPoint && isMountPoint(folder))) throw Failure::conflict(folder);
    }
}

}  // namespace moorwick
