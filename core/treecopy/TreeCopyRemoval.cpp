// Removing a tree only as far as every object still matches its recording,
// object by object through directory descriptors, so that nothing changed,
// added or swapped in since is ever deleted. A removal that was interrupted
// is resumed with the same identifier: files already under the temporary
// name are recognized by parent and inode.
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
constexpr const char* kFinderMetadata = ".DS_Store";

// "a/b/c" gives "a/b", while "a" gives the empty string, which is the path of the tree's root in
// the snapshots.
std::string parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The root never counts, even when it is itself a file of that name, and neither does a file in a
// hard-link group, so those always go through the full comparison.
bool isPlainFinderFile(const Entry& e) {
    return !e.path.empty() && path_components::lastComponent(e.path) == kFinderMetadata && e.kind == Entry::Kind::file && !e.hardlinkGroup;
}

// With an identifier every call gives the same name, which is how a later attempt finds a file
// left behind. Without one each call gives a new random name, so a caller must keep the result and
// not ask twice.
std::string temporaryName(const std::optional<std::string>& removalID) {
    return std::string(TreeCopySession::removalNamePrefix) + (removalID ? uuid_text::canonical(*removalID) : uuid_text::random());
}

// Whether something is at `path` (a final link is not followed).
bool exists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw TreeCopySession::posix(path);
}

std::set<std::string> childNames(const TreeCopySession::SnapshotIndex& index, const std::string& path) {
    std::set<std::string> names;
    for (const auto& child : index.childrenOf(path)) names.insert(path_components::lastComponent(child));
    return names;
}

// Returned as a set so that it can be compared with `childNames` whatever order the directory
// lists its entries in.
std::set<std::string> listedNames(int fd) {
    auto names = TreeCopySession::directoryNames(fd);
    return {names.begin(), names.end()};
}

void reportActivity(const std::optional<std::string>& file, bool completed) {
    if (auto progress = TaskContext::current().progress) progress->activity(file, 0, completed);
}

}  // namespace

// Tells under which name the root of an interrupted removal can now be found, or nothing if
// neither name exists. The root can carry the temporary name only when the tree is a single file,
// because `removeNode` renames no directories.
std::optional<std::string> TreeCopySession::retainedRemovalURL(const std::string& at, const std::string& removalID) {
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

// Scans the tree, then lets `removeScanned` compare and delete it. With `allowPartialRemoval` the
// tree may already be incomplete, so it is first located under either of its names and a failure
// ends in `putBackInterruptedRemoval`. The first failure is what the caller gets.
void TreeCopySession::removeVerifiedCopy(const std::string& at, const TreeCopySnapshot& against,
                                         OwnershipRole ownershipRole, bool allowPartialRemoval,
                                         const std::optional<std::string>& expectedVolumeUUID,
                                         const std::optional<std::string>& removalID, bool requireSourceIdentity,
                                         TreeCopyProfile profile, const std::function<void()>& prepareForRemoval,
                                         const std::function<void()>& willRemove) {
    MigrationExecution::checkpoint();
    std::string location = canonicalLocation(at);
    if (removalID && !uuid_text::isValid(*removalID)) throw TreeCopyError::verificationFailed(location);
    if (allowPartialRemoval) {
        // Resuming works by recognizing the temporary name, which cannot be rebuilt without the
        // identifier. This check is also what allows `*removalID` to be dereferenced further down.
        if (ownershipRole != OwnershipRole::source || !removalID) throw TreeCopyError::verificationFailed(location);
        auto found = retainedRemovalURL(location, *removalID);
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
        // Links from outside the tree are tolerated only for a source whose recording holds data
        // on them.
        const bool permitsExternal = ownershipRole == OwnershipRole::source && against.externalFileHardlinks.has_value();
        scan = scanContents(location, against.excludedRootEntries, profile, true, permitsExternal, 0);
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

// Nothing on disk is altered by this method itself until `removeNode` is called at the end; a
// mismatch found before that leaves the tree as it was, apart from what the two callbacks do.
void TreeCopySession::removeScanned(const std::string& location, const TreeCopySnapshot& scan,
                                    const TreeCopySnapshot& against, OwnershipRole ownershipRole,
                                    bool allowPartialRemoval, const std::optional<std::string>& expectedVolumeUUID,
                                    const std::optional<std::string>& removalID, bool requireSourceIdentity,
                                    TreeCopyProfile profile, const std::function<void()>& prepareForRemoval,
                                    const std::function<void()>& willRemove) {
    auto progress = TaskContext::current().progress;
    if (allowPartialRemoval) {
        compareRemovalRemainder(scan, against, location, expectedVolumeUUID, *removalID, profile);
    } else {
        compare(scan, against, requireSourceIdentity && !expectedVolumeUUID, ownershipRole, location, profile);
        // Device numbers can change when a volume is mounted again, so with a UUID the volume is
        // proven by that instead, and the inodes are compared here pair by pair. The pairing goes
        // by position, so both lists must be in the same order.
        if (requireSourceIdentity && expectedVolumeUUID) {
            requireVolumeUUID(*expectedVolumeUUID, location);
            auto seen = contentEntryPointers(scan);
            auto recorded = contentEntryPointers(against);
            for (size_t i = 0; i < seen.size() && i < recorded.size(); ++i)
                if (seen[i]->identity.inode != recorded[i]->identity.inode) throw TreeCopyError::sourceChanged(seen[i]->path);
        }
    }

    // From here on the scan, just proven to match the recording, is what
    // every object is compared with again right before it is removed.
    const SnapshotIndex index(scan.entries);
    const std::string parentPathText = path_components::parent(location);
    const std::string rootName = path_components::lastComponent(location);
    // The folder is held open from here on, so the later steps by name act in this very folder
    // even if its path is moved meanwhile. `O_NOFOLLOW` refuses a link as the last component.
    int parentFD = ::open(parentPathText.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (parentFD < 0) throw posix(parentPathText);
    Descriptor parent(parentFD);
    std::optional<int32_t> rootDevice;
    if (!scan.entries.empty()) rootDevice = scan.entries[0].identity.device;
    Descriptor root = openNode(parent.value(), rootName, rootDevice);

    // The callback may take time or touch the tree, so the root's listing is compared again after
    // it. If the scan has {a, b} and the folder now holds {a, b, c}, the removal stops before
    // `willRemove` is called.
    if (prepareForRemoval) prepareForRemoval();
    if (!scan.entries.empty() && scan.entries[0].kind == Entry::Kind::directory &&
        listedNames(root.value()) != childNames(index, ""))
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

// Removes one object and, for a directory, everything below it first. `path` is relative to the
// root, which is the empty string, and `name` is the entry in `parent`. When a child throws, each
// enclosing directory gets its scanned mode back on the way out, but siblings already deleted stay
// deleted.
void TreeCopySession::removeNode(int fd, int parent, const std::string& name, const std::string& path,
                                 const TreeCopySnapshot& snapshot, const SnapshotIndex& index, bool ownershipIsIgnored,
                                 const std::optional<std::string>& removalID, TreeCopyProfile profile) {
    MigrationExecution::checkpoint();
    reportActivity(path.empty() ? name : path, false);
    auto found = index.byPath.find(path);
    if (found == index.byPath.end()) throw TreeCopyError::verificationFailed(path);
    const Entry& entry = snapshot.entries[found->second];
    requireOwnership(fd, path, ownershipIsIgnored);
    requireNamedIdentity(parent, name, entry);

    if (entry.kind != Entry::Kind::directory) {
        const std::string temporary = temporaryName(removalID);
        // False when an earlier attempt with the same identifier had already renamed the file. It
        // then keeps the temporary name on failure here, and `putBackInterruptedRemoval` looks for
        // the recorded name.
        const bool renamed = name != temporary;
        // The exclusive rename fails rather than replace an object that already has the temporary
        // name.
        if (renamed && fs_calls::renameExclusive(parent, name, parent, temporary) != 0) throw posix(path);
        faultPoint("treecopy.removal.renamed");
        try {
            // The rename acts on whatever has the name at that moment, possibly not the object
            // checked above. So the file is opened and compared again under its new name, and its
            // identity is checked once more after the capture, right before the unlink.
            Descriptor node = openNode(parent, temporary, entry.identity.device);
            requireOwnership(node.value(), path, ownershipIsIgnored);
            CapturedNode captured =
                captureStableNode(node.value(), parent, temporary, path, entry.hardlinkGroup, profile, nullptr);
            compareEntry(captured.entry, entry, true, !ownershipIsIgnored, profile);
            MigrationExecution::checkpoint();
            requireNamedIdentity(parent, temporary, entry);
            if (::unlinkat(parent, temporary.c_str(), 0) != 0) throw posix(path);
        } catch (...) {
            // Also exclusive: if something new has taken the old name, it is not overwritten and
            // the file stays under the temporary name. The result is ignored so that the original
            // error is the one rethrown.
            if (renamed) fs_calls::renameExclusive(parent, temporary, parent, name);
            throw;
        }
        reportActivity(std::nullopt, true);
        return;
    }

    // The capture has to come before the `fchmod` below, which would otherwise make the mode
    // differ from the scanned entry.
    CapturedNode captured = captureStableNode(fd, parent, name, path, entry.hardlinkGroup, profile, nullptr);
    compareEntry(captured.entry, entry, true, !ownershipIsIgnored, profile);
    if (listedNames(fd) != childNames(index, path)) throw TreeCopyError::verificationFailed(path);
    // Deleting children needs write and search permission on the folder: 0555 becomes 0755 for the
    // duration. On failure the scanned mode returns, which in a resumed removal can still be the
    // opened one; `putBackInterruptedRemoval` then restores the recorded mode.
    if (::fchmod(fd, static_cast<mode_t>(entry.mode | 0700)) != 0) throw posix(path);
    try {
        std::vector<std::string> children = index.childrenOf(path);
        std::stable_sort(children.begin(), children.end(), standardOrderLess);
        // Every file of one removal passes through the same temporary name:
        // one left there by an interrupted attempt goes first, or the next
        // exclusive rename in this folder would find the name taken.
        const std::string temporary = temporaryName(removalID);
        // With T as the temporary name, the order a, b, T becomes T, a, b; the others keep their
        // order. Without an identifier the predicate is false for every child, as the name is then
        // freshly random.
        std::stable_partition(children.begin(), children.end(),
                              [&](const std::string& child) { return removalID && path_components::lastComponent(child) == temporary; });
        for (const auto& childPath : children) {
            const std::string childName = path_components::lastComponent(childPath);
            Descriptor child = openNode(fd, childName, entry.identity.device);
            removeNode(child.value(), fd, childName, childPath, snapshot, index, ownershipIsIgnored, removalID, profile);
        }
        MigrationExecution::checkpoint();
        // The folder is listed anew, so an object that appeared while the children were being
        // removed stops the removal and is kept.
        if (!directoryNames(fd).empty()) throw TreeCopyError::verificationFailed(path);
        requireNamedIdentity(parent, name, entry);
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throw posix(path);
    } catch (...) {
        ::fchmod(fd, static_cast<mode_t>(entry.mode));
        throw;
    }
    reportActivity(std::nullopt, true);
}

// `lstat` does not follow a final link, so a link standing where the folder should be is refused,
// even if it leads to a directory.
void TreeCopySession::requireRemovalParent(const std::string& location,
                                           const std::optional<std::string>& expectedVolumeUUID) {
    const std::string parent = path_components::parent(location);
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) throw posix(parent);
    if (!S_ISDIR(st.st_mode)) throw TreeCopyError::verificationFailed(location);
    if (expectedVolumeUUID) requireVolumeUUID(*expectedVolumeUUID, parent);
}

// Works from the scan made before this attempt, so it undoes what earlier attempts left, while
// `removeNode` undoes its own changes. It is best effort: an object that is gone or replaced is
// skipped, and failed renames or mode changes are not reported.
void TreeCopySession::putBackInterruptedRemoval(const std::string& location, const TreeCopySnapshot& scan,
                                                const TreeCopySnapshot& recorded, const std::string& removalID) {
    const std::string temporary = temporaryName(removalID);
    std::unordered_map<std::string, const Entry*> byPath;
    std::unordered_set<std::string> scanned;
    for (const auto& e : recorded.entries) byPath.emplace(e.path, &e);
    for (const auto& e : scan.entries) scanned.insert(e.path);

    // The object at `path` of the scan, opened through its folder, only while
    // it is still the scanned object.
    auto open = [&](const Entry& e) -> std::optional<std::pair<Descriptor, std::string>> {
        try {
            auto [parent, name] = openParent(e.path, location);
            requireNamedIdentity(parent.value(), name, e);
            return std::make_pair(parent, name);
        } catch (const std::exception&) {
            return std::nullopt;  // gone or replaced since: nothing of ours to put back
        }
    };

    // Names first: a folder still open for writing lets its files be renamed.
    for (const auto& e : scan.entries) {
        if (e.kind == Entry::Kind::directory || path_components::lastComponent(e.path) != temporary) continue;
        const Entry* original = nullptr;
        // Suppose a/x with inode 7 was recorded, and the scan has no a/x but finds inode 7 in
        // folder a under the temporary name: that file becomes a/x again. A recorded path still
        // present in the scan is no candidate, since its name is taken.
        for (const auto& candidate : recorded.entries)
            if (candidate.kind != Entry::Kind::directory && !scanned.count(candidate.path) &&
                parentPath(candidate.path) == parentPath(e.path) && candidate.identity.inode == e.identity.inode) {
                original = &candidate;
                break;
            }
        if (!original) continue;
        if (auto opened = open(e))
            fs_calls::renameExclusive(opened->first.value(), temporary, opened->first.value(),
                                      path_components::lastComponent(original->path));
    }
    // Then the modes, deepest folder first, each back to its recorded mode
    // where an earlier attempt had opened it for its owner.
    for (auto it = scan.entries.rbegin(); it != scan.entries.rend(); ++it) {
        if (it->kind != Entry::Kind::directory) continue;
        auto found = byPath.find(it->path);
        if (found == byPath.end() || found->second->kind != Entry::Kind::directory) continue;
        const uint16_t mode = found->second->mode;
        // Recorded 0555 and scanned 0755 is the trace of an opened folder and is set back. A
        // scanned 0555 needs nothing, and a scanned 0700 does not fit that pattern and is left
        // alone.
        if (it->mode == mode || it->mode != (mode | 0700)) continue;
        if (auto opened = open(*it)) {
            try {
                Descriptor node = openNode(opened->first.value(), opened->second, it->identity.device);
                ::fchmod(node.value(), mode);
            } catch (const std::exception&) {
            }
        }
    }
}

// Checks what is left against the recording in one direction: each remaining entry must belong to
// a recorded one, but recorded entries may be missing, as they can have been deleted already. The
// root must still be there.
void TreeCopySession::compareRemovalRemainder(const TreeCopySnapshot& remainder, const TreeCopySnapshot& recorded,
                                              const std::string& root,
                                              const std::optional<std::string>& expectedVolumeUUID,
                                              const std::string& removalID, TreeCopyProfile profile) {
    const bool permitted = permitsProjectedOwnership(recorded, OwnershipRole::source);
    if (!permitted && remainder.ownershipCompatibility && remainder.ownershipCompatibility->sourceIgnoresOwnership)
        throw TreeCopyError::ownershipDisabled(root);
    if (expectedVolumeUUID) requireVolumeUUID(*expectedVolumeUUID, root);
    if (!uuid_text::isValid(removalID)) throw TreeCopyError::verificationFailed(root);

    std::unordered_map<std::string, const Entry*> byPath;
    // A path recorded twice would make the lookup ambiguous, so such a recording is refused.
    for (const auto& e : recorded.entries)
        if (!byPath.emplace(e.path, &e).second) throw TreeCopyError::verificationFailed(root);
    std::unordered_set<std::string> remainderPaths;
    for (const auto& e : remainder.entries) remainderPaths.insert(e.path);
    const std::string temporary = temporaryName(removalID);
    const auto recordedLinks = externalLinkCountsByInode(recorded);
    const auto remainderLinks = externalLinkCountsByInode(remainder);
    auto linkCount = [](const std::map<uint64_t, int64_t>& counts, uint64_t inode) -> std::optional<int64_t> {
        auto it = counts.find(inode);
        return it == counts.end() ? std::nullopt : std::optional<int64_t>(it->second);
    };
    // Holds recorded paths, not the current ones, so that two remaining entries can never claim
    // the same recorded object.
    std::unordered_set<std::string> matched;

    for (const auto& entry : remainder.entries) {
        // Accepted with no comparison, even when it was never recorded. It is still part of the
        // scan, so `removeNode` deletes it with the rest.
        if (isPlainFinderFile(entry)) continue;
        const Entry* original = nullptr;
        if (auto it = byPath.find(entry.path); it != byPath.end()) original = it->second;
        else if (path_components::lastComponent(entry.path) == temporary) {
            // A file renamed for deletion before the interruption: the
            // recorded file of the same folder with the same inode.
            for (const auto& candidate : recorded.entries) {
                if (candidate.kind == Entry::Kind::directory || remainderPaths.count(candidate.path) ||
                    matched.count(candidate.path) || parentPath(candidate.path) != parentPath(entry.path) ||
                    candidate.identity.inode != entry.identity.inode)
                    continue;
                original = &candidate;
                break;
            }
        }
        if (!original) throw TreeCopyError::verificationFailed(entry.path);
        if (!matched.insert(original->path).second) throw TreeCopyError::sourceChanged(entry.path);

        // For a directory recorded as 0555 both 0555 and the opened 0755 hold; for any other kind
        // only the recorded mode does.
        const bool modeHolds = entry.mode == original->mode ||
                               (original->kind == Entry::Kind::directory && entry.mode == (original->mode | 0700));
        // The link counts are compared as optionals, so an inode must have the same count on both
        // sides or be absent from both. The device number is compared only when no UUID identifies
        // the volume.
        if (entry.identity.inode != original->identity.inode ||
            (!expectedVolumeUUID && entry.identity.device != original->identity.device) ||
            linkCount(recordedLinks, entry.identity.inode) != linkCount(remainderLinks, entry.identity.inode) ||
            entry.kind != original->kind || !modeHolds)
            throw TreeCopyError::sourceChanged(entry.path);
        // Reached when such a file now has the temporary name, since under its own name it was
        // skipped above. Its inode, kind and mode have been checked by now; its content is not
        // compared.
        if (isPlainFinderFile(*original) && !entry.hardlinkGroup) continue;

        // What a partial removal may legitimately have changed: the name, the
        // device number of a remounted volume, a folder's opened-up mode and
        // hard-link groups whose other members are gone.
        Entry adjusted = *original;
        adjusted.path = entry.path;
        adjusted.identity.device = entry.identity.device;
        adjusted.mode = entry.mode;
        adjusted.hardlinkGroup = entry.hardlinkGroup;
        compareEntry(entry, adjusted, true, !permitted, profile);
    }
    // Without this an empty remainder would pass, because the loop would have had nothing to
    // reject.
    if (!matched.count("")) throw TreeCopyError::verificationFailed(root);
    // Repeated after the comparison, so that a volume exchanged at this path in the meantime is
    // noticed.
    if (expectedVolumeUUID) requireVolumeUUID(*expectedVolumeUUID, root);
}

}  // namespace moorwick
