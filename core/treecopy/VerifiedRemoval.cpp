// Removing a tree only as far as every object still matches its recording,
// object by object through directory descriptors, so that nothing changed,
// added or swapped in since is ever deleted. A removal that was interrupted
// is resumed with the same identifier: files already under the temporary
// name are recognized by parent and inode.
#include "core/fs/MadeFolderMark.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/Probe.hpp"
#include "core/fs/TreeWalker.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/MountOwnershipFacts.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/treecopy/VerifiedRemoval.hpp"
#include "core/treecopy/TreeCopySnapshotMatcher.hpp"
#include "core/treecopy/TreeCopyWorkerPool.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/WriterProof.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "core/treecopy/TreeCopyConstants.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
using tree_copy_constants::kFinderMetadata;
// From about this size on, reading and hashing a file costs more than the
// four calls of its lease (measured: even at 4 KiB, three times the lease at 64 KiB).
constexpr int64_t kLeasedContentSize = 4 * 1024;

std::string parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isPlainFinderFile(const Entry& e) {
    return !e.path.empty() && path_components::lastComponent(e.path) == kFinderMetadata && e.kind == Entry::Kind::file && !e.hardlinkGroup;
}

std::string temporaryName(const std::optional<std::string>& removalID) {
    return std::string(VerifiedRemoval::removalNamePrefix) + (removalID ? uuid_text::canonical(*removalID) : uuid_text::random());
}

// Whether something is at `path` (a final link is not followed).
bool exists(const std::string& path) {
    struct stat st {};
    if (files::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw TreeCopyBasics::posix(path);
}

std::set<std::string> childNames(const TreeCopyBasics::SnapshotIndex& index, uint32_t position) {
    std::set<std::string> names;
    for (uint32_t child : index.children(position)) names.emplace(index.nameOf(child));
    return names;
}

std::string removalChildPath(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "/" + std::string(name);
}

// Whether the volume a scan was taken on keeps no numbers of its files: its
// inodes then name nothing an earlier scan recorded.
bool numbersLost(const TreeCopySnapshot& scan) {
    return !scan.entries.empty() &&
           volume_facts::deviceKeepsNoFileNumbers(static_cast<uint32_t>(scan.entries.identity(0).device)).value_or(false);
}

// Whether a left file stands for a recorded one by what such a volume keeps
// of it: its kind, size and content.
bool sameKept(const Entry& left, const Entry& original) {
    return left.kind == original.kind && left.size == original.size && left.digest == original.digest &&
           left.linkTarget == original.linkTarget;
}

// The recorded entry a file renamed for deletion before an interruption
// stands for: the first recorded file or link of the same folder with the
// same inode (on a volume that keeps no numbers of its files, with the same
// kind, size and content) that is not in the remainder and not taken yet.
std::optional<uint32_t> renamedOriginal(const TreeCopySnapshot& recorded, const TreeCopyBasics::SnapshotIndex& index,
                                        const TreeCopyBasics::SnapshotIndex& remainder, const Entry& left,
                                        bool byContent, const std::vector<bool>& taken) {
    const std::string& path = left.path;
    auto folder = index.find(parentPath(path));
    if (!folder) return std::nullopt;
    auto range = index.children(*folder);
    std::vector<uint32_t> candidates(range.begin(), range.end());
    std::sort(candidates.begin(), candidates.end());
    const std::string folderPath = parentPath(path);
    for (uint32_t candidate : candidates) {
        if (recorded.entries.kind(candidate) == Entry::Kind::directory || taken[candidate]) continue;
        if (byContent ? !sameKept(left, recorded.entries.entry(candidate))
                      : recorded.entries.identity(candidate).inode != left.identity.inode)
            continue;
        if (remainder.find(removalChildPath(folderPath, index.nameOf(candidate)))) continue;
        return candidate;
    }
    return std::nullopt;
}

std::set<std::string> listedNames(int fd) {
    auto names = TreeScanner::directoryNames(fd);
    return {names.begin(), names.end()};
}

std::optional<int64_t> linkCount(const std::map<uint64_t, int64_t>& counts, uint64_t inode) {
    auto it = counts.find(inode);
    return it == counts.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

// Whether what a partial removal left is still the recorded object: its
// inode (and device, unless the volume may have been mounted again; neither
// on a volume that keeps no numbers of its files), the links it has outside
// the tree, its kind and its mode, which for a folder may have been opened
// up for its owner.
bool isLeftOf(const Entry& entry, const Entry& original, bool sameDevice, bool sameExternalLinks, bool numbered) {
    const bool modeHolds = entry.mode == original.mode ||
                           (original.kind == Entry::Kind::directory && entry.mode == (original.mode | 0700));
    return (!numbered || (entry.identity.inode == original.identity.inode &&
                          (!sameDevice || entry.identity.device == original.identity.device))) &&
           sameExternalLinks &&
           entry.kind == original.kind && modeHolds;
}

// The rest of the comparison, less what a partial removal may legitimately
// have changed: the name, the device number of a remounted volume (and the
// inode, where the volume keeps no numbers of its files), a folder's
// opened-up mode and hard-link groups whose other members are gone.
void compareLeftEntry(const Entry& entry, const Entry& original, bool compareOwnership, TreeCopyProfile profile,
                      bool numbered) {
    Entry adjusted = original;
    adjusted.path = entry.path;
    adjusted.identity.device = entry.identity.device;
    if (!numbered) adjusted.identity.inode = entry.identity.inode;
    adjusted.mode = entry.mode;
    adjusted.hardlinkGroup = entry.hardlinkGroup;
    SnapshotComparison::compareEntry(entry, adjusted, true, compareOwnership, profile);
}

void reportRemovalActivity(const std::optional<std::string>& file, bool completed) {
    if (auto progress = TaskContext::current().progress) progress->activity(file, 0, completed);
}

// The object about to be checked and removed, named by a text the caller
// holds: copied only where the report keeps it.
void reportRemovalOf(const std::string& file) {
    if (auto progress = TaskContext::current().progress) progress->activityOf(file, 0, false);
}

}  // namespace

std::optional<std::string> VerifiedRemoval::retainedRemovalPath(const std::string& at, const std::string& removalID) {
    const std::string own = canonicalLocation(at);
    // The identifier becomes part of a name beside the tree: only a UUID may.
    if (!uuid_text::isValid(removalID)) throw TreeCopyError::verificationFailed(own);
    const std::string retained =
        path_components::appending(path_components::parent(own), temporaryName(removalID));
    const bool ownExists = exists(own);
    const bool retainedExists = exists(retained);
    // Two candidates: neither can be trusted to be the recorded tree.
    if (ownExists && retainedExists) throw TreeCopyError::sourceChanged(own);
    if (ownExists) return own;
    if (retainedExists) return retained;
    return std::nullopt;
}

void VerifiedRemoval::removeUnclaimedRoot(const std::string& root, const DataPathIdentity& parentIdentity) {
    const std::string location = canonicalLocation(root);
    const std::string parent = path_components::parent(location);
    const std::string name = path_components::lastComponent(location);
    if (!DataPathIdentity::capture(path_components::parent(root)).matchesFilesystemObject(parentIdentity))
        throw TreeCopyError::sourceChanged(path_components::parent(root));
    UniqueFd folder(files::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) throw posix(parent);
    struct stat opened {};
    struct stat made {};
    if (files::fstat(folder.fd, &opened) != 0) throw posix(parent);
    if (files::fstatat(folder.fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) throw posix(location);
    // A link, a file or a mount point at the name was not made by the copy.
    if (!S_ISDIR(made.st_mode) || made.st_dev != opened.st_dev) throw TreeCopyError::sourceChanged(location);
    // Nor is a folder without the copy's mark, whatever its name: the name
    // is all a damaged journal shares with a person's folder.
    {
        UniqueFd root(files::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.fd < 0) throw posix(location);
        struct stat held {};
        if (files::fstat(root.fd, &held) != 0) throw posix(location);
        if (held.st_ino != made.st_ino || held.st_dev != made.st_dev ||
            made_folder_mark::of(root.fd, name) == made_folder_mark::Evidence::unmarked)
            throw TreeCopyError::sourceChanged(location);
    }
    // The kernel removes the folder only while it is empty: what anyone put
    // into it since is never lost.
    if (files::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) throw TreeCopyError::sourceChanged(location);
        throw posix(location);
    }
    DurableFileIO::syncDirectory(parent, false);
}

void VerifiedRemoval::forgetLiveCopyDigests(const std::string& live, const std::string& retained) {
    struct stat liveStatus {};
    struct stat retainedStatus {};
    if (files::fstatat(AT_FDCWD, live.c_str(), &liveStatus, 0) != 0 ||
        files::lstat(retained.c_str(), &retainedStatus) != 0)
        return;
    if (liveStatus.st_dev != retainedStatus.st_dev)
        content_digest_memo::forgetDevice(static_cast<uint64_t>(liveStatus.st_dev));
}

void VerifiedRemoval::removeVerifiedCopy(const std::string& at, const TreeCopySnapshot& against,
                                         OwnershipRole ownershipRole, bool allowPartialRemoval,
                                         const std::optional<std::string>& expectedVolumeUUID,
                                         const std::optional<std::string>& removalID, bool requireSourceIdentity,
                                         TreeCopyProfile profile, const std::function<void()>& prepareForRemoval,
                                         const std::function<void()>& willRemove) {
    MigrationExecution::checkpoint();
    std::string location = canonicalLocation(at);
    if (removalID && !uuid_text::isValid(*removalID)) throw TreeCopyError::verificationFailed(location);
    if (allowPartialRemoval) {
        if (ownershipRole != OwnershipRole::source || !removalID) throw TreeCopyError::verificationFailed(location);
        auto found = retainedRemovalPath(location, *removalID);
        if (!found) {
            // Nothing left at either name: the interrupted removal had
            // finished. Only a folder that is really there, on the expected
            // volume, proves that; a missing or remounted parent does not.
            requireRemovalParent(location, expectedVolumeUUID);
            return;
        }
        location = *found;
    }
    auto progress = TaskContext::current().progress;
    if (progress) progress->verify(DataTransferVerification::retainedCopy);

    TreeCopySnapshot scan;
    try {
        const bool permitsExternal = ownershipRole == OwnershipRole::source && against.externalFileHardlinks.has_value();
        scan = TreeScanner::scanContents(location, against.excludedRootEntries, profile, true, permitsExternal, 0);
    } catch (...) {
        rethrowWithCopyContext(localizedFormat("读取目录：%@", {location}));
    }

    // A resumed removal that stops puts back the names and modes an earlier
    // attempt left, so the kept tree is the recorded one minus what is gone.
    try {
        removeScanned(location, scan, against, ownershipRole, allowPartialRemoval, expectedVolumeUUID, removalID,
                      requireSourceIdentity, profile, prepareForRemoval, willRemove);
    } catch (...) {
        if (allowPartialRemoval) putBackInterruptedRemoval(location, scan, against, *removalID);
        throw;
    }
}

void VerifiedRemoval::removeScanned(const std::string& location, const TreeCopySnapshot& scan,
                                    const TreeCopySnapshot& against, OwnershipRole ownershipRole,
                                    bool allowPartialRemoval, const std::optional<std::string>& expectedVolumeUUID,
                                    const std::optional<std::string>& removalID, bool requireSourceIdentity,
                                    TreeCopyProfile profile, const std::function<void()>& prepareForRemoval,
                                    const std::function<void()>& willRemove) {
    auto progress = TaskContext::current().progress;
    if (allowPartialRemoval) {
        compareRemovalRemainder(scan, against, location, expectedVolumeUUID, *removalID, profile);
    } else {
        const bool volumeBound = requireSourceIdentity && expectedVolumeUUID;
        TreeCopySnapshotMatcher matcher(against,
                                        {requireSourceIdentity && !expectedVolumeUUID, ownershipRole, profile, volumeBound});
        matcher.addAll(scan);
        matcher.finish(TreeScanFacts{scan.ownershipCompatibility, scan.externalFileHardlinks, {}}, location);
        if (volumeBound) {
            SnapshotComparison::requireVolumeUUID(*expectedVolumeUUID, location);
            matcher.requireSameInodes();
        }
    }

    // From here on the scan, just proven to match the recording, is what
    // every object is compared with again right before it is removed.
    const SnapshotIndex index(scan.entries);
    const std::string parentPathText = path_components::parent(location);
    const std::string rootName = path_components::lastComponent(location);
    int parentFD = files::open(parentPathText.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (parentFD < 0) throw posix(parentPathText);
    Descriptor parent(parentFD);
    std::optional<int32_t> rootDevice;
    if (!scan.entries.empty()) rootDevice = scan.entries.identity(0).device;
    Descriptor root = TreeScanner::openNode(parent.value(), rootName, rootDevice);

    if (prepareForRemoval) prepareForRemoval();
    if (!scan.entries.empty() && scan.entries.kind(0) == Entry::Kind::directory &&
        (!index.root() || listedNames(root.value()) != childNames(index, *index.root())))
        throw TreeCopyError::verificationFailed(location);
    if (willRemove) willRemove();

    if (progress) {
        progress->begin(DataTransferStage::cleaning, "", "", "");
        progress->withLockedState([&](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock& clock) {
            state.completedItems = 0;
            state.expectedItems = 0;
            state.readBytes = 0;
            const double now = clock ? clock() : 0;
            state.stageStartedAt = now;
            state.lastActivityAt = now;
            state.currentFile = rootName;
        });
    }
    const bool ownershipIgnored = scan.ownershipCompatibility && scan.ownershipCompatibility->sourceIgnoresOwnership;
    removeNode(root.value(), parent.value(), rootName, "", scan, index, ownershipIgnored, removalID, profile);
}

namespace {

// A folder below the root that holds no folder and no hard-linked file (the
// many small files of a bundle lie in such folders) is emptied as one job on
// the removal's threads while the walk goes on; every file of it is checked
// and removed exactly as the walk removes a file, one at a time, so that the
// folder never holds more than one file under the temporary name. The folder
// itself goes when its parent is left, by the walk, once its job has ended.
constexpr size_t kRemovalLeafFolderFiles = 16;
// Jobs begun and not yet ended, per removal thread: the walk waits before it
// opens up more folders than the threads can empty soon.
constexpr size_t kRemovalJobsPerThread = 2;

struct RemovalLeafFolder {
    TreeCopyBasics::Descriptor owned;
    std::string name;
    std::string path;
    TreeCopySnapshot::Entry entry;
    std::vector<std::string> children;  // in removal order
    uint32_t position = 0;              // its record's
    uint64_t mountID = 0;
    bool emptied = false;  // its job ended without an error
    bool removed = false;  // the folder itself is gone
};

// The removal's threads and the jobs they run: a failed job stops the others
// before their next file, and its error is the removal's.
class RemovalLeafJobs {
public:
    explicit RemovalLeafJobs(size_t threads) : limit_(threads * kRemovalJobsPerThread), pool_(threads) {}
    ~RemovalLeafJobs() { stopAndWait(); }
    RemovalLeafJobs(const RemovalLeafJobs&) = delete;
    RemovalLeafJobs& operator=(const RemovalLeafJobs&) = delete;

    // Waits for room, rethrowing a job's failure, then starts `job`.
    void start(std::function<void()> job) {
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return running_ < limit_ || failure_; });
            if (failure_) std::rethrow_exception(failure_);
            ++running_;
        }
        pool_.submit(TaskContext::capture(), [this, job = std::move(job)] {
            std::exception_ptr failed;
            if (!stopped()) {
                try {
                    job();
                } catch (...) {
                    failed = std::current_exception();
                }
            }
            std::lock_guard guard(lock_);
            if (failed && !failure_) failure_ = failed;
            --running_;
            changed_.notify_all();
        });
    }
    // Rethrows the first failure of any job: the walk stops at its next object.
    void rethrowFailure() {
        std::lock_guard guard(lock_);
        if (failure_) std::rethrow_exception(failure_);
    }
    // Waits until `folder`'s job has ended; rethrows the first failure of any job.
    void await(const RemovalLeafFolder& folder) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return folder.emptied || failure_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    // Jobs not begun are dropped, those running end before their next file.
    void stopAndWait() {
        std::unique_lock guard(lock_);
        if (!failure_) stopping_ = true;
        changed_.wait(guard, [this] { return running_ == 0; });
    }
    bool stopped() {
        std::lock_guard guard(lock_);
        return stopping_ || failure_;
    }
    // Marks a job's folder emptied, under the lock the waits read it with.
    void markEmptied(RemovalLeafFolder& folder) {
        std::lock_guard guard(lock_);
        folder.emptied = true;
        changed_.notify_all();
    }

private:
    const size_t limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    // Last: its threads are joined before the state they report to goes.
    TreeCopyWorkerPool pool_;
};

// One removal walk: the record it removes against and what every node of it
// is checked with. The tree walk goes by the record: each folder's recorded
// names, in removal order, once the folder was found to hold exactly those.
class RemovalWalk {
public:
    RemovalWalk(const TreeCopySnapshot& snapshot, const TreeCopyBasics::SnapshotIndex& index, bool ownershipIsIgnored,
                const std::optional<std::string>& removalID, TreeCopyProfile profile)
        : snapshot_(snapshot), index_(index), ownershipIsIgnored_(ownershipIsIgnored), removalID_(removalID),
          profile_(profile), temporary_(temporaryName(removalID)), jobThreads_(static_cast<size_t>(std::clamp(TreeCopyBasics::concurrentScanReads(), 1, 4))) {}

    // Removes the object `name` of `parent`, open as `fd` and recorded under `path`.
    void remove(int fd, int parent, const std::string& name, const std::string& path) {
        root_ = {fd, name, path};
        DataTransferProgress::ActivityBatch reports(TaskContext::current().progress);
        TreeWalker walk;
        walk.before = [this](const TreeWalkEntry& entry) { return visit(entry); };
        walk.after = [this](const TreeWalkEntry& entry) { leave(entry); };
        walk.names = [this](int, const std::string&) { return folders_.back().children; };
        walk.failed = [this](const TreeWalker::Failure& failure) -> bool {
            // An object that went or was swapped since its folder was listed.
            if (failure.listing) throw TreeCopyError::sourceChanged(recordedPath(failure.relativePath));
            errno = failure.error.code();
            throw TreeCopyBasics::posix(path_components::lastComponent(failure.path));
        };
        try {
            walk.walkObject(parent, name, path.empty() ? name : path);
        } catch (...) {
            // The jobs still running end first: nothing is removed after the
            // walk has failed, and no mode is put back under a running job.
            if (jobs_) jobs_->stopAndWait();
            // Every folder opened up for the removal of its children gets its
            // mode back, the innermost first.
            for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
                for (auto leaf = folder->leaves.rbegin(); leaf != folder->leaves.rend(); ++leaf)
                    if (!(*leaf)->removed) files::fchmod((*leaf)->owned.value(), static_cast<mode_t>((*leaf)->entry.mode));
                files::fchmod(folder->fd, static_cast<mode_t>(folder->entry.mode));
            }
            folders_.clear();
            throw;
        }
        // The ownership facts of each mount are read once for the whole removal,
        // asked again before each folder's children and when it ends.
        mounts_.requireUnchanged(path.empty() ? name : path, ownershipIsIgnored_);
    }

private:
    // A folder being emptied: opened up for its owner, holding `children`.
    struct Folder {
        int fd;
        TreeCopyBasics::Descriptor owned;  // none for the root, which the caller holds
        std::string path;
        Entry entry;
        std::vector<std::string> children;  // in removal order
        uint64_t mountID;                   // its mount when it was captured (0: not known)
        uint32_t position = 0;              // its record's
        // Its folders emptied by jobs, removed when it is left.
        std::vector<std::shared_ptr<RemovalLeafFolder>> leaves = {};
    };

    std::string recordedPath(const std::string& relativePath) const {
        if (relativePath.empty()) return root_.path;
        return root_.path.empty() ? relativePath : root_.path + "/" + relativePath;
    }

    TreeWalker::Step visit(const TreeWalkEntry& visited) {
        if (jobs_) jobs_->rethrowFailure();
        const bool isRoot = visited.depth == 0;
        const std::string path = recordedPath(visited.relativePath);
        NodeStatus opened;
        TreeCopyBasics::Descriptor owned;
        // Declared after the descriptor it may be on, so that it is given back first.
        std::optional<writer_proof::Lease> early;
        int fd = root_.fd;
        if (!isRoot) {
            // An open folder stays on the mount it was opened on: its children
            // are checked against the mount read when it was opened up.
            // The walk has just looked the name up: what it found is opened
            // and proven by the descriptor, not looked up again.
            const Folder& folder = folders_.back();
            owned = openForRemoval(visited.parent, visited.name, TreeScanner::ListedNode::found(visited.status),
                                   folder.entry.identity.device, folder.mountID, opened, early);
            fd = owned.value();
        }
        reportRemovalOf(path.empty() ? visited.name : path);
        uint32_t position = 0;
        const std::optional<uint32_t> recorded =
            isRoot ? std::nullopt : recordOf(folders_.back().position, visited.name, path);
        const Entry entry =
            recordedAndNamed(fd, isRoot ? nullptr : &opened, visited.parent, visited.name, path, recorded, position);
        if (entry.kind != Entry::Kind::directory) {
            removeFile(fd, isRoot ? nullptr : &opened, visited.parent, visited.name, path, entry, std::move(early));
            reportRemovalActivity(std::nullopt, true);
            return TreeWalker::Step::skipContents;
        }
        Folder folder = openUp(Folder{fd, std::move(owned), path, entry, {}, 0, position}, visited, position,
                               isRoot ? nullptr : &opened);
        if (!isRoot && jobThreads_ > 1 && holdsOnlyFiles(position, folder.children.size())) {
            emptyByJob(std::move(folder), visited.name);
            return TreeWalker::Step::skipContents;
        }
        folders_.push_back(std::move(folder));
        return TreeWalker::Step::enter;
    }

    // What the record at `position` says its path leads to (nothing known without one).
    TreeScanner::ListedNode recordedNode(std::optional<uint32_t> position) const {
        if (!position) return {};
        return TreeScanner::ListedNode::recorded(snapshot_.entries.identity(*position).inode,
                                                 snapshot_.entries.kind(*position));
    }

    // The record of `name` in the folder recorded at `folder`, found from
    // there rather than by its whole path from the root; the whole path
    // decides where the folder's children do not hold it.
    std::optional<uint32_t> recordOf(uint32_t folder, const std::string& name, const std::string& path) const {
        if (auto child = index_.child(folder, name)) return child;
        return index_.find(path);
    }

    // The record of the object `name` of `parent`, open as `fd`, once its mount
    // is proven owned and the object proven to be what was recorded. `opened`
    // is the status openNode read of `fd` right after proving that the name
    // led to it (none for the root, whose name is asked again). Asking the
    // name once more here would prove nothing the next steps do not: a file
    // is unlinked under the temporary name only once that name is proven to
    // lead to the recorded object, and a folder's capture proves its name first.
    Entry recordedAndNamed(int fd, const NodeStatus* opened, int parent, const std::string& name,
                           const std::string& path, std::optional<uint32_t> recorded, uint32_t& position) {
        auto found = recorded ? recorded : index_.find(path);
        if (!found) throw TreeCopyError::verificationFailed(path);
        position = *found;
        Entry entry = snapshot_.entries.entry(position, path);
        requireMountOwnership(fd, opened ? opened->mountID : 0, path);
        if (!opened) TreeCopyBasics::requireNamedIdentity(parent, name, entry);
        else if (!TreeCopyBasics::isRecordedObject(*opened, entry, path)) throw TreeCopyError::sourceChanged(name);
        return entry;
    }

    // The status read right after opening names the descriptor's mount
    // (0: not read, asked of the descriptor). The facts are shared by the
    // walk and its jobs.
    void requireMountOwnership(int fd, uint64_t mountID, const std::string& path) {
        std::lock_guard guard(mountsLock_);
        if (mountID) mounts_.requireOwnershipOfMount(mountID, path, ownershipIsIgnored_);
        else mounts_.requireOwnership(fd, path, ownershipIsIgnored_);
    }

    bool holdsOnlyFiles(uint32_t position, size_t count) const {
        if (count < kRemovalLeafFolderFiles) return false;
        // A name of a hard-linked file going in another folder at the same
        // time would move the link count its capture holds still.
        for (uint32_t child : index_.children(position))
            if (snapshot_.entries.kind(child) == Entry::Kind::directory || snapshot_.entries.hardlinkGroup(child))
                return false;
        return true;
    }

    // Hands the files of an opened-up folder that holds no folder to a job;
    // the folder stays open (and is put back on failure) until it is removed.
    void emptyByJob(Folder folder, const std::string& name) {
        auto leaf = std::make_shared<RemovalLeafFolder>();
        leaf->owned = std::move(folder.owned);
        leaf->name = name;
        leaf->path = std::move(folder.path);
        leaf->entry = std::move(folder.entry);
        leaf->children = std::move(folder.children);
        leaf->position = folder.position;
        leaf->mountID = folder.mountID;
        folders_.back().leaves.push_back(leaf);
        // The threads are the scan's number of readers, started with the first such folder.
        if (!jobs_) jobs_ = std::make_unique<RemovalLeafJobs>(jobThreads_);
        jobs_->start([this, leaf] {
            const int fd = leaf->owned.value();
            DataTransferProgress::ActivityBatch reports(TaskContext::current().progress);
            for (const auto& child : leaf->children) {
                if (jobs_->stopped()) return;
                // As the walk passes the job's checkpoint before every object.
                MigrationExecution::checkpoint();
                removeLeafChild(fd, child, removalChildPath(leaf->path, child), *leaf);
            }
            // The folder waits for its parent to be left before it goes: its
            // names are done with now, and a folder of thousands of such
            // folders would hold all of them until then.
            std::vector<std::string>().swap(leaf->children);
            jobs_->markEmptied(*leaf);
        });
    }

    // One file of a folder emptied by a job, as the walk's visit removes it.
    void removeLeafChild(int folder, const std::string& name, const std::string& path, const RemovalLeafFolder& leaf) {
        // Opened as the snapshot names it and proven by the descriptor.
        NodeStatus opened;
        const std::optional<uint32_t> recorded = recordOf(leaf.position, name, path);
        TreeCopyBasics::Descriptor owned;
        // Declared after the descriptor it may be on, so that it is given back first.
        std::optional<writer_proof::Lease> early;
        owned = openForRemoval(folder, name, recordedNode(recorded), leaf.entry.identity.device, leaf.mountID, opened,
                               early);
        reportRemovalOf(path);
        uint32_t position = 0;
        const Entry entry = recordedAndNamed(owned.value(), &opened, folder, name, path, recorded, position);
        // Recorded as a file when the job began; a folder in its place now is a change.
        if (entry.kind == Entry::Kind::directory) throw TreeCopyError::sourceChanged(path);
        removeFile(owned.value(), &opened, folder, name, path, entry, std::move(early));
        reportRemovalActivity(std::nullopt, true);
    }

    // A child of an opened-up folder, opened on what its listing or record
    // says it is. A regular file the memory keeps no lease for goes on the
    // removal's own lease (see removeFile), which is then taken right after
    // the open, before the descriptor's status is read: that one status is
    // then both the open's proof and the status the memory may answer by,
    // read under the lease. `early` holds it (its answer is acted on only
    // once the object is proven the recorded one) and stays empty where the
    // name was opened otherwise. A lease on a descriptor that was closed
    // meanwhile (the object was not the listed one) went with its open file.
    TreeCopyBasics::Descriptor openForRemoval(int parent, const std::string& name,
                                              const TreeScanner::ListedNode& listed, int32_t device,
                                              uint64_t mountID, NodeStatus& opened,
                                              std::optional<writer_proof::Lease>& early) {
        int leasedFD = -1;
        const std::function<void(int)> takeLease = [&early, &leasedFD](int fd) {
            leasedFD = fd;
            early.emplace(writer_proof::Lease::takeOnOwnOpenFile(fd));
        };
        const bool ownLease = listed.type == DT_REG && listed.inode != 0 &&
                              !content_digest_memo::keepsLeaseFor(static_cast<uint32_t>(device), listed.inode);
        TreeCopyBasics::Descriptor owned;
        try {
            owned = TreeScanner::openListedNode(parent, name, listed, device, opened,
                                                mountID ? std::optional<uint64_t>(mountID) : std::nullopt,
                                                ownLease ? &takeLease : nullptr);
        } catch (...) {
            if (early) early->forgetClosed();
            throw;
        }
        if (early && owned.value() != leasedFD) {
            early->forgetClosed();
            early.reset();
        }
        return owned;
    }

    // The folders of `folder` emptied by jobs go once their jobs have ended,
    // each while its name still leads to it, in the order they were begun.
    void removeLeaves(Folder& folder) {
        for (auto& leaf : folder.leaves) {
            jobs_->await(*leaf);
            MigrationExecution::checkpoint();
            if (!TreeScanner::directoryNames(leaf->owned.value()).empty())
                throw TreeCopyError::verificationFailed(leaf->path);
            TreeCopyBasics::requireNamedIdentity(folder.fd, leaf->name, leaf->entry);
            if (files::unlinkat(folder.fd, leaf->name.c_str(), AT_REMOVEDIR) != 0) throw TreeCopyBasics::posix(leaf->path);
            leaf->removed = true;
            reportRemovalActivity(std::nullopt, true);
        }
    }

    // A file, link or pipe goes under the removal's temporary name first, is
    // captured and compared there (through `fd`, opened at its recorded name),
    // and is unlinked only while that name is found to lead to the compared
    // object right before; on any failure it gets its name back. A file goes only under a read lease taken before its rename
    // and found to hold right before its unlink: the system's own word that
    // nobody can write it any more, which no look at the processes gives for
    // a descriptor in flight between two of them. One refused keeps the
    // file, and the removal stops there.
    // `opened` is the status read of `fd` right after it was opened (none for
    // a root, which the caller opened).
    void removeFile(int fd, const NodeStatus* opened, int parent, const std::string& name, const std::string& path,
                    const Entry& entry, std::optional<writer_proof::Lease> early = std::nullopt) {
        const std::string& temporary = temporary_;
        const bool renamed = name != temporary;
        const bool isFile = entry.kind == Entry::Kind::file;
        // The rename moves the file's change time, by which a remembered
        // digest is known to be the content still: the file is held under a
        // read lease from before its rename to its unlink instead, so that
        // what this job hashed is not read again (LeasedDigest). That lease
        // is granted only while nobody has the file open for writing, and
        // breaks as the writer proof's would: it is the file's writer proof
        // too, and no second lease is taken for it. First choice is the
        // lease the memory itself keeps with the digest (the check just
        // before the removal read or recalled every file under it): it was
        // granted before that reading and is asked about right before the
        // unlink, so it proves more than a lease taken now would, and takes
        // no descriptor and no lease of the removal's own.
        std::optional<content_digest_memo::LeasedDigest> leased;
        if (isFile && opened) leased = content_digest_memo::LeasedDigest::onKeptLease(TreeCopyBasics::fileStamp(*opened));
        const bool onMemorysLease = leased.has_value();
        if (leased || !isFile) early.reset();
        // Else a lease of its own, taken before the rename: the writer proof,
        // on the walk's own open file, which this removal opened read-only as
        // the recorded inode and hands to no one, so that no descriptor is
        // opened or duplicated for it. Under it the memory may answer by
        // status: for a small file only where it keeps a digest at all (a
        // small file is read for less than the memory is asked). Content no
        // digest answers for (a file whose size or modification time moved
        // differs from its record anyway) is read under that same lease, with
        // no memory reading: its lease, on the same open file, would end the
        // proof as it is given back. The proof is given back before the walk
        // closes its descriptor. A root, which the caller opened, is proven on
        // a reopen of its own, as the memory's leased digest is.
        // A lease taken as the walk opened the file (openForRemoval) is the
        // same proof, with `opened` read under it.
        std::optional<writer_proof::Lease> proof;
        if (isFile && !leased && opened) {
            const bool openedUnderLease = early.has_value();
            proof = openedUnderLease ? requireNoWriter(std::move(*early), path) : takeWriterProof(fd, opened, path);
            early.reset();
            if (entry.size >= kLeasedContentSize || content_digest_memo::keepsDigestFor(opened->device, opened->inode))
                leased = openedUnderLease
                             ? content_digest_memo::LeasedDigest::underOwnLeaseAt(fd, TreeCopyBasics::fileStamp(*opened))
                             : content_digest_memo::LeasedDigest::underOwnLease(fd, opened->device, opened->inode);
        } else if (isFile && !leased) {
            if (entry.size >= kLeasedContentSize) leased = content_digest_memo::LeasedDigest::take(fd);
            if (!leased) proof = takeWriterProof(fd, opened, path);
        }
        // The capture reads nothing through the memory on the proof's open file.
        const bool provenOnOwnOpenFile = proof && opened;
        if (renamed && fs_calls::renameExclusive(parent, name, parent, temporary) != 0) throw TreeCopyBasics::posix(path);
        faultPoint("treecopy.removal.renamed");
        try {
            captureAndCompare(fd, parent, temporary, path, entry, leased ? &*leased : nullptr, provenOnOwnOpenFile);
            // Opened for writing or truncated since its lease was taken: what
            // was compared may not be what would go, and someone may write it.
            // A digest the memory answered under the proof rests on that same
            // lease.
            if (proof && !proof->holds()) throw TreeCopyError::heldForWriting(path);
            if (leased && !proof && !leased->holds()) {
                if (!onMemorysLease || !leased->givenBackUnbroken()) throw TreeCopyError::heldForWriting(path);
                // The memory gave its lease back unbroken, for room or an
                // unmount: what was compared rests on nothing since. The
                // file is proven again under a lease of the removal's own,
                // taken now, and read whole under it.
                leased.reset();
                proof = takeWriterProof(fd, opened, path);
                captureAndCompare(fd, parent, temporary, path, entry, nullptr, opened != nullptr);
                if (!proof->holds()) throw TreeCopyError::heldForWriting(path);
            }
            if (files::unlinkat(parent, temporary.c_str(), 0) != 0) throw TreeCopyBasics::posix(path);
        } catch (...) {
            if (renamed) fs_calls::renameExclusive(parent, temporary, parent, name);
            throw;
        }
        // Nothing rests on the memory's lease any more: it is not asked again
        // as the memory forgets it below.
        const std::optional<content_digest_memo::FileStamp> leasedStamp =
            leased ? std::optional(leased->stamp()) : std::nullopt;
        leased.reset();
        // A lease the memory keeps for the file is an open descriptor that
        // would hold its blocks until the move ends: a removal frees them
        // now. A file with another name keeps its blocks and its digest.
        if (!isFile) return;
        if (opened && opened->linkCount <= 1)
            content_digest_memo::forgetRemoved(opened->device, opened->inode);
        else if (!opened && leasedStamp)
            content_digest_memo::forgetRemoved(leasedStamp->device, leasedStamp->inode);
    }

    // The system's word that nobody can write the file open at `fd`, or the
    // removal's refusal.
    static writer_proof::Lease takeWriterProof(int fd, const NodeStatus* opened, const std::string& path) {
        // The walk's own open file carries the lease itself (see removeFile);
        // a root, which the caller opened, is reopened for it.
        return requireNoWriter(opened ? writer_proof::Lease::takeOnOwnOpenFile(fd) : writer_proof::Lease::take(fd),
                               path);
    }

    // The proof itself when it says nobody can write the file, or the removal's refusal.
    static writer_proof::Lease requireNoWriter(writer_proof::Lease proof, const std::string& path) {
        switch (proof.answer()) {
            case writer_proof::Answer::noWriter: break;
            case writer_proof::Answer::writer: throw TreeCopyError::heldForWriting(path);
            case writer_proof::Answer::unknown:
                // Not the file's owner: the administrator's mode may ask.
                if (proof.error() == EACCES || proof.error() == EPERM) {
                    errno = proof.error();
                    throw TreeCopyBasics::posix(path);
                }
                throw TreeCopyError::writersUnknown(path);
        }
        return proof;
    }

    // The object under the temporary name, captured and compared with its
    // record, and the name found to lead to it right after.
    void captureAndCompare(int fd, int parent, const std::string& temporary, const std::string& path,
                           const Entry& entry, const content_digest_memo::LeasedDigest* leased,
                           bool underOwnLease) {
        // A plain file is captured wholly through `fd`: which object the
        // temporary name leads to matters first at the unlink. So the
        // capture starts from the status read after the rename (which
        // moved its change time) and does not ask the name first. Its
        // closing status is the look at the name, after the pause point:
        // a status of the recorded inode (anything else under the name
        // fails the capture as changed), so it is the status of `fd`'s
        // object that a status of `fd` would have read, and nothing but
        // the comparison lies between it and the unlink's last checks. A
        // link's target and a resource fork are read by name: for those the
        // name is proven before the capture and looked at once more after.
        NodeStatus renamedStatus;
        const bool readByDescriptor = entry.kind == Entry::Kind::file && !entry.resourceFork;
        if (!readByDescriptor) {
            TreeCopyBasics::CapturedNode captured = TreeScanner::captureStableNode(
                fd, parent, temporary, path, entry.hardlinkGroup, profile_, nullptr, nullptr, leased, false,
                underOwnLease);
            SnapshotComparison::compareEntry(captured.entry, entry, true, !ownershipIsIgnored_, profile_);
            MigrationExecution::checkpoint();
            TreeCopyBasics::requireNamedIdentity(parent, temporary, entry);
            return;
        }
        if (NodeStatus::ofDescriptor(fd, renamedStatus) != 0) throw TreeCopyBasics::posix(path);
        struct Look {
            int parent;
            const std::string& temporary;
            const Entry& entry;
        } look{parent, temporary, entry};
        const TreeScanner::ClosingStatus lookAtTheName = [at = &look](NodeStatus& status) {
            MigrationExecution::checkpoint();
            TreeCopyBasics::requireNamedIdentity(at->parent, at->temporary, at->entry, status);
        };
        TreeCopyBasics::CapturedNode captured =
            TreeScanner::captureStableNode(fd, parent, temporary, path, entry.hardlinkGroup, profile_, nullptr,
                                           &renamedStatus, leased, true, underOwnLease, &lookAtTheName);
        SnapshotComparison::compareEntry(captured.entry, entry, true, !ownershipIsIgnored_, profile_);
    }

    // A folder is compared, must hold exactly its recorded names and is opened
    // up for the removal of its children (its mode comes back on failure).
    // The walk enters it only as the object compared here.
    Folder openUp(Folder folder, const TreeWalkEntry& visited, uint32_t position, const NodeStatus* opened) {
        const std::string& path = folder.path;
        TreeCopyBasics::CapturedNode captured = TreeScanner::captureStableNode(
            folder.fd, visited.parent, visited.name, path, folder.entry.hardlinkGroup, profile_, nullptr, opened);
        folder.mountID = captured.before.mountID;
        SnapshotComparison::compareEntry(captured.entry, folder.entry, true, !ownershipIsIgnored_, profile_);
        if (captured.before.device != visited.status.device || captured.before.inode != visited.status.inode)
            throw TreeCopyError::sourceChanged(path);
        if (listedNames(folder.fd) != childNames(index_, position)) throw TreeCopyError::verificationFailed(path);
        if (files::fchmod(folder.fd, static_cast<mode_t>(folder.entry.mode | 0700)) != 0) throw TreeCopyBasics::posix(path);
        folder.children = childrenInRemovalOrder(path, position);
        // A mount whose ownership answer changed since it was read stops the
        // removal before this folder's children, as it would at any node.
        try {
            std::lock_guard guard(mountsLock_);
            mounts_.requireUnchanged(path.empty() ? visited.name : path, ownershipIsIgnored_);
        } catch (...) {
            files::fchmod(folder.fd, static_cast<mode_t>(folder.entry.mode));
            throw;
        }
        return folder;
    }

    // A folder goes once it is empty and its name still leads to it.
    void leave(const TreeWalkEntry& visited) {
        Folder& folder = folders_.back();
        removeLeaves(folder);
        MigrationExecution::checkpoint();
        if (!TreeScanner::directoryNames(folder.fd).empty()) throw TreeCopyError::verificationFailed(folder.path);
        TreeCopyBasics::requireNamedIdentity(visited.parent, visited.name, folder.entry);
        if (files::unlinkat(visited.parent, visited.name.c_str(), AT_REMOVEDIR) != 0)
            throw TreeCopyBasics::posix(folder.path);
        folders_.pop_back();
        reportRemovalActivity(std::nullopt, true);
    }

    // The recorded children in standard order, with a file an interrupted
    // attempt left under the temporary name first: every file of one removal
    // passes through that name, so the next exclusive rename in this folder
    // would find it taken.
    std::vector<std::string> childrenInRemovalOrder(const std::string& path, uint32_t position) const {
        std::vector<std::string> children;
        for (uint32_t child : index_.children(position)) children.emplace_back(index_.nameOf(child));
        std::stable_sort(children.begin(), children.end(), [&](const auto& a, const auto& b) {
            return TreeCopyBasics::standardOrderLess(removalChildPath(path, a), removalChildPath(path, b));
        });
        const std::string& temporary = temporary_;
        std::stable_partition(children.begin(), children.end(),
                              [&](const auto& child) { return removalID_ && child == temporary; });
        return children;
    }

    struct Root {
        int fd = -1;
        std::string name;
        std::string path;
    };

    const TreeCopySnapshot& snapshot_;
    const TreeCopyBasics::SnapshotIndex& index_;
    const bool ownershipIsIgnored_;
    const std::optional<std::string>& removalID_;
    const TreeCopyProfile profile_;
    // Every file of the walk passes through this one name of its folder.
    const std::string temporary_;
    Root root_;
    std::vector<Folder> folders_;  // outermost first
    // Each mount's ownership answer, read once for the whole removal.
    MountOwnershipFacts mounts_;
    std::mutex mountsLock_;
    const size_t jobThreads_;
    // Last: its threads end before anything they use goes.
    std::unique_ptr<RemovalLeafJobs> jobs_;
};

}  // namespace

void VerifiedRemoval::removeNode(int fd, int parent, const std::string& name, const std::string& path,
                                 const TreeCopySnapshot& snapshot, const SnapshotIndex& index, bool ownershipIsIgnored,
                                 const std::optional<std::string>& removalID, TreeCopyProfile profile) {
    MigrationExecution::checkpoint();
    if (!index.find(path)) {
        reportRemovalOf(path.empty() ? name : path);
        throw TreeCopyError::verificationFailed(path);
    }
    RemovalWalk(snapshot, index, ownershipIsIgnored, removalID, profile).remove(fd, parent, name, path);
}

void VerifiedRemoval::requireRemovalParent(const std::string& location,
                                           const std::optional<std::string>& expectedVolumeUUID) {
    const std::string parent = path_components::parent(location);
    struct stat st {};
    if (files::lstat(parent.c_str(), &st) != 0) throw posix(parent);
    if (!S_ISDIR(st.st_mode)) throw TreeCopyError::verificationFailed(location);
    if (expectedVolumeUUID) SnapshotComparison::requireVolumeUUID(*expectedVolumeUUID, parent);
}

void VerifiedRemoval::putBackInterruptedRemoval(const std::string& location, const TreeCopySnapshot& scan,
                                                const TreeCopySnapshot& recorded, const std::string& removalID) {
    const std::string temporary = temporaryName(removalID);
    std::optional<SnapshotIndex> recordedIndex, scanIndex;
    try {
        recordedIndex.emplace(recorded.entries);
        scanIndex.emplace(scan.entries);
    } catch (const TreeCopyError&) {
        return;  // a damaged record names nothing that can be put back with certainty
    }

    // The object at `path` of the scan, opened through its folder, only while
    // it is still the scanned object.
    // Gone or replaced since: nothing of ours to put back.
    auto open = [&](const Entry& e) {
        return probe([&] {
            auto [parent, name] = TreeScanner::openParent(e.path, location);
            requireNamedIdentity(parent.value(), name, e);
            return std::make_pair(parent, name);
        });
    };

    // Names first: a folder still open for writing lets its files be renamed.
    std::vector<bool> taken(recorded.entries.size(), false);
    const bool byContent = numbersLost(scan);
    for (size_t i = 0; i < scan.entries.size(); ++i) {
        if (scan.entries.kind(i) == Entry::Kind::directory || scanIndex->nameOf(static_cast<uint32_t>(i)) != temporary)
            continue;
        const Entry e = scan.entries.entry(i);
        auto original = renamedOriginal(recorded, *recordedIndex, *scanIndex, e, byContent, taken);
        if (!original) continue;
        if (auto opened = open(e))
            fs_calls::renameExclusive(opened->first.value(), temporary, opened->first.value(),
                                      std::string(recordedIndex->nameOf(*original)));
    }
    // Then the modes, deepest folder first, each back to its recorded mode
    // where an earlier attempt had opened it for its owner.
    for (size_t i = scan.entries.size(); i-- > 0;) {
        if (scan.entries.kind(i) != Entry::Kind::directory) continue;
        const Entry e = scan.entries.entry(i);
        auto found = recordedIndex->find(e.path);
        if (!found || recorded.entries.kind(*found) != Entry::Kind::directory) continue;
        const uint16_t mode = recorded.entries.mode(*found);
        if (e.mode == mode || e.mode != (mode | 0700)) continue;
        // A folder that cannot be opened any more keeps the mode the failed
        // removal gave it: the failure that stopped the removal is what is reported.
        if (auto opened = open(e)) {
            ignoreFailure<std::exception>([&] {
                Descriptor node = TreeScanner::openNode(opened->first.value(), opened->second, e.identity.device);
                files::fchmod(node.value(), mode);
            });
        }
    }
}

void VerifiedRemoval::compareRemovalRemainder(const TreeCopySnapshot& remainder, const TreeCopySnapshot& recorded,
                                              const std::string& root,
                                              const std::optional<std::string>& expectedVolumeUUID,
                                              const std::string& removalID, TreeCopyProfile profile) {
    const bool permitted = SnapshotComparison::permitsProjectedOwnership(recorded, OwnershipRole::source);
    if (!permitted && remainder.ownershipCompatibility && remainder.ownershipCompatibility->sourceIgnoresOwnership)
        throw TreeCopyError::ownershipDisabled(root);
    if (expectedVolumeUUID) SnapshotComparison::requireVolumeUUID(*expectedVolumeUUID, root);
    if (!uuid_text::isValid(removalID)) throw TreeCopyError::verificationFailed(root);

    // A record that lists one path twice cannot say what is left of it.
    std::optional<SnapshotIndex> recordedIndex;
    try {
        recordedIndex.emplace(recorded.entries);
    } catch (const TreeCopyError&) {
        throw TreeCopyError::verificationFailed(root);
    }
    const SnapshotIndex remainderIndex(remainder.entries);
    const std::string temporary = temporaryName(removalID);
    const auto recordedLinks = SnapshotComparison::externalLinkCountsByInode(recorded, *recordedIndex);
    const auto remainderLinks = SnapshotComparison::externalLinkCountsByInode(remainder, remainderIndex);
    std::vector<bool> matched(recorded.entries.size(), false);
    const bool numbered = !numbersLost(remainder);

    for (size_t i = 0; i < remainder.entries.size(); ++i) {
        const Entry entry = remainder.entries.entry(i);
        if (isPlainFinderFile(entry)) continue;
        std::optional<uint32_t> found = recordedIndex->find(entry.path);
        // A file renamed for deletion before the interruption: the recorded
        // file of the same folder with the same inode.
        if (!found && path_components::lastComponent(entry.path) == temporary)
            found = renamedOriginal(recorded, *recordedIndex, remainderIndex, entry, !numbered, matched);
        if (!found) throw TreeCopyError::verificationFailed(entry.path);
        if (matched[*found]) throw TreeCopyError::sourceChanged(entry.path);
        matched[*found] = true;
        const Entry original = recorded.entries.entry(*found);

        const bool sameLinks = linkCount(recordedLinks, entry.identity.inode) == linkCount(remainderLinks, entry.identity.inode);
        if (!isLeftOf(entry, original, !expectedVolumeUUID, sameLinks, numbered))
            throw TreeCopyError::sourceChanged(entry.path);
        if (isPlainFinderFile(original) && !entry.hardlinkGroup) continue;
        compareLeftEntry(entry, original, !permitted, profile, numbered);
    }
    if (!recordedIndex->root() || !matched[*recordedIndex->root()]) throw TreeCopyError::verificationFailed(root);
    if (expectedVolumeUUID) SnapshotComparison::requireVolumeUUID(*expectedVolumeUUID, root);
}

}  // namespace moorwick
