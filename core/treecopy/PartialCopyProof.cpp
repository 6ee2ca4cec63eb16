// Proving what an interrupted copy left behind: every node at the
// destination must be its own copy of the recorded source, and its bytes the
// first bytes of the source node, read again from the unchanged source.
#include "platform/portable/PathComponents.hpp"
#include "core/fs/ResourceForkStream.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/PartialCopyProof.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
constexpr size_t kChunk = 1048576;

void reportActivity(const std::optional<std::string>& file, int64_t bytes, bool completed) {
    if (auto progress = TaskContext::current().progress) progress->activity(file, bytes, completed);
}

void requireSourceUnchanged(const std::string& source, const TreeCopySnapshot& against,
                            const std::optional<std::string>& sourceVolumeUUID) {
    if (sourceVolumeUUID)
        SnapshotComparison::verifyUnchanged(source, against, *sourceVolumeUUID, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
    else
        SnapshotComparison::verifyUnchanged(source, against, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
}

bool isSubset(const std::map<std::string, TreeCopySnapshot::Bytes>& part,
              const std::map<std::string, TreeCopySnapshot::Bytes>& whole) {
    return std::all_of(part.begin(), part.end(), [&](const auto& pair) {
        auto it = whole.find(pair.first);
        return it != whole.end() && it->second == pair.second;
    });
}

// SHA-256 of the first `length` bytes of the source node's resource fork.
TreeCopySnapshot::Bytes sourceForkPrefixDigest(const std::string& source, const std::string& path, int64_t length) {
    auto [parent, name] = TreeScanner::openParent(path, source);
    TreeCopyBasics::Descriptor node = TreeScanner::openNode(parent.value(), name, std::nullopt);
    ResourceForkStream::Handle handle(node.value(), parent.value(), name, path, false);
    std::vector<uint8_t> buffer(kChunk);
    Sha256 hash;
    int64_t offset = 0;
    while (offset < length) {
        size_t request = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(kChunk)));
        size_t n = handle.read(buffer.data(), request, offset);
        if (n < 1 || n > request) throw TreeCopyError::sourceChanged(path);
        hash.update(buffer.data(), n);
        offset += static_cast<int64_t>(n);
        reportActivity(std::nullopt, static_cast<int64_t>(n), false);
    }
    auto d = hash.finish();
    return {d.begin(), d.end()};
}

// SHA-256 of the first `length` bytes of the source file's content.
TreeCopySnapshot::Bytes sourceContentPrefixDigest(const std::string& source, const std::string& path, int64_t length) {
    auto [parent, name] = TreeScanner::openParent(path, source);
    int fd = files::openat(parent.value(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw TreeCopyBasics::posix(path.empty() ? name : path);
    TreeCopyBasics::Descriptor file(fd);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(length, 1), kChunk)));
    Sha256 hash;
    int64_t offset = 0;
    while (offset < length) {
        MigrationExecution::checkpoint();
        size_t request = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(buffer.size())));
        ssize_t n = files::pread(fd, buffer.data(), request, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw TreeCopyError::sourceChanged(path);
        hash.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
        reportActivity(std::nullopt, n, false);
    }
    auto d = hash.finish();
    return {d.begin(), d.end()};
}

// Whether every block of the destination file holds the source's bytes or
// only zeros. A copy writes nothing but source bytes; a block of zeros where
// the source has data is a page that never reached the device before the
// drive went away or the power failed (ext4 and btrfs give back zeros for
// it), not a change made by anyone. The bytes read must also be the bytes
// the scan hashed.
bool holdsSourceBytesOrUnwrittenBlocks(const std::string& destination, const std::string& source, const Entry& scanned) {
    auto [targetParent, targetName] = TreeScanner::openParent(scanned.path, destination);
    NodeStatus status;
    TreeCopyBasics::Descriptor target =
        TreeScanner::openNode(targetParent.value(), targetName, scanned.identity.device, status, std::nullopt);
    if (status.inode != scanned.identity.inode || static_cast<int64_t>(status.size) != scanned.size)
        throw TreeCopyError::verificationFailed(scanned.path);
    auto [sourceParent, sourceName] = TreeScanner::openParent(scanned.path, source);
    int fd = files::openat(sourceParent.value(), sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw TreeCopyBasics::posix(scanned.path);
    TreeCopyBasics::Descriptor sourceFile(fd);

    struct stat targetStatus {};
    if (files::fstat(target.value(), &targetStatus) != 0) throw TreeCopyBasics::posix(scanned.path);
    const size_t block = targetStatus.st_blksize > 0 ? static_cast<size_t>(targetStatus.st_blksize) : 4096;
    const size_t chunk = std::max(block, (kChunk / block) * block);
    std::vector<uint8_t> copied(chunk), original(chunk);
    Sha256 hash;
    bool unwritten = false;
    auto readFully = [&](int descriptor, uint8_t* into, size_t length, int64_t offset, bool isSource) {
        for (size_t done = 0; done < length;) {
            ssize_t n = files::pread(descriptor, into + done, length - done, offset + static_cast<int64_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw TreeCopyBasics::posix(scanned.path);
            if (n == 0) {
                if (isSource) throw TreeCopyError::sourceChanged(scanned.path);
                throw TreeCopyError::verificationFailed(scanned.path);
            }
            done += static_cast<size_t>(n);
        }
    };
    for (int64_t offset = 0; offset < scanned.size;) {
        MigrationExecution::checkpoint();
        const size_t length = static_cast<size_t>(std::min<int64_t>(scanned.size - offset, static_cast<int64_t>(chunk)));
        readFully(target.value(), copied.data(), length, offset, false);
        readFully(sourceFile.value(), original.data(), length, offset, true);
        for (size_t at = 0; at < length; at += block) {
            const size_t n = std::min(block, length - at);
            if (std::memcmp(copied.data() + at, original.data() + at, n) == 0) continue;
            if (std::any_of(copied.begin() + static_cast<std::ptrdiff_t>(at),
                            copied.begin() + static_cast<std::ptrdiff_t>(at + n), [](uint8_t b) { return b != 0; }))
                return false;
            unwritten = true;
        }
        hash.update(copied.data(), length);
        offset += static_cast<int64_t>(length);
        reportActivity(std::nullopt, static_cast<int64_t>(length), false);
    }
    auto digest = hash.finish();
    return unwritten && scanned.digest && TreeCopySnapshot::Bytes(digest.begin(), digest.end()) == *scanned.digest;
}

// Whether `scanned` carries exactly the ACL that its folder's default ACL
// gave it when the copy made it: the copy clears such a list right after
// creating the node, so an interrupted copy may leave it on the last node it
// made (for the root, from the folder the copy was made in).
bool inheritedAcl(const Entry& scanned, const std::optional<std::string>& folderAcl) {
    std::optional<std::string> expected;
    if (acl::inherited(folderAcl, scanned.mode, scanned.kind == Entry::Kind::directory, expected) != 0) return false;
    return expected && expected == scanned.acl;
}

// The node is one the baseline records there, of its kind, with nothing of
// metadata the baseline lacks (an ACL its folder gave it when it was made excepted).
void requireRecordedKindAndMetadata(const Entry& scanned, const Entry& baseline,
                                    const std::optional<std::string>& folderAcl) {
    const std::string& path = scanned.path;
    if (scanned.kind != baseline.kind) throw TreeCopyError::verificationFailed(path);
    if (scanned.acl && scanned.acl != baseline.acl && !inheritedAcl(scanned, folderAcl))
        throw TreeCopyError::verificationFailed(path);
    if (!isSubset(TreeCopyBasics::portableAttributes(scanned.extendedAttributes), baseline.extendedAttributes))
        throw TreeCopyError::verificationFailed(path);
    if ((scanned.flags & ~baseline.flags) != 0) throw TreeCopyError::verificationFailed(path);
}

// Whether the source node at `path` is no longer the object the baseline
// recorded there: gone, of another kind, another object, another size or
// written since. Only such a node explains bytes of a copy that are neither
// its present bytes nor the recorded ones.
bool sourceNodeChanged(const std::string& source, const Entry& baseline) {
    NodeStatus now;
    try {
        auto [parent, name] = TreeScanner::openParent(baseline.path, source);
        if (NodeStatus::ofChild(parent.value(), name, now) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return true;
            throw TreeCopyBasics::posix(baseline.path);
        }
    } catch (const Error& error) {
        if (error.isPosix(ENOENT) || error.isPosix(ENOTDIR) || error.isPosix(ELOOP)) return true;
        throw;
    }
    const bool sameKind = baseline.kind == Entry::Kind::file           ? S_ISREG(now.mode)
                          : baseline.kind == Entry::Kind::symbolicLink ? S_ISLNK(now.mode)
                          : baseline.kind == Entry::Kind::directory    ? S_ISDIR(now.mode)
                                                                       : S_ISFIFO(now.mode);
    return !sameKind || now.inode != baseline.identity.inode || now.size != baseline.size ||
           now.modificationTime.tv_sec != baseline.modificationTime.seconds ||
           now.modificationTime.tv_nsec != baseline.modificationTime.nanoseconds;
}

// Whether the file's bytes are the first bytes of the source as it is now;
// a source that ends sooner, or cannot be read as a file, does not hold them.
bool holdsPresentSourceBytes(const Entry& scanned, const std::string& source, const std::string& destination) {
    try {
        return sourceContentPrefixDigest(source, scanned.path, scanned.size) == *scanned.digest ||
               holdsSourceBytesOrUnwrittenBlocks(destination, source, scanned);
    } catch (const TreeCopyError&) {
        return false;
    } catch (const Error& error) {
        if (error.isPosix(ENOENT) || error.isPosix(ENOTDIR) || error.isPosix(ELOOP) || error.isPosix(EISDIR))
            return false;
        throw;
    }
}

void requireCopyOfChangedSource(const Entry& scanned, const Entry& baseline, const std::string& source,
                                const std::string& destination, const std::optional<std::string>& folderAcl) {
    const std::string& path = scanned.path;
    requireRecordedKindAndMetadata(scanned, baseline, folderAcl);
    if (auto fork = TreeCopyBasics::recordedResourceFork(scanned)) {
        auto baselineFork = TreeCopyBasics::recordedResourceFork(baseline);
        if (!baselineFork) throw TreeCopyError::verificationFailed(path);
        if (!(*fork == *baselineFork) && !sourceNodeChanged(source, baseline)) {
            bool prefix = false;
            try {
                prefix = fork->size >= 0 && fork->size <= baselineFork->size &&
                         sourceForkPrefixDigest(source, path, fork->size) == fork->digest;
            } catch (const TreeCopyError&) {
            }
            if (!prefix) throw TreeCopyError::verificationFailed(path);
        }
    }
    switch (scanned.kind) {
        case Entry::Kind::file: {
            if (scanned.size < 0 || !scanned.digest) throw TreeCopyError::verificationFailed(path);
            const bool recordedWhole = baseline.digest && scanned.size == baseline.size && *baseline.digest == *scanned.digest;
            if (recordedWhole) break;
            if (scanned.size <= baseline.size && holdsPresentSourceBytes(scanned, source, destination)) break;
            if (!sourceNodeChanged(source, baseline)) throw TreeCopyError::verificationFailed(path);
            break;
        }
        case Entry::Kind::symbolicLink:
            if (scanned.linkTarget != baseline.linkTarget && !sourceNodeChanged(source, baseline))
                throw TreeCopyError::verificationFailed(path);
            break;
        case Entry::Kind::directory:
        case Entry::Kind::namedPipe: break;
    }
}

void requirePrefixOfSource(const Entry& scanned, const Entry& baseline, const std::string& source,
                           const std::string& destination, const std::optional<std::string>& folderAcl) {
    const std::string& path = scanned.path;
    requireRecordedKindAndMetadata(scanned, baseline, folderAcl);

    if (auto fork = TreeCopyBasics::recordedResourceFork(scanned)) {
        auto baselineFork = TreeCopyBasics::recordedResourceFork(baseline);
        if (!baselineFork || baselineFork->size < fork->size) throw TreeCopyError::verificationFailed(path);
        if (!(*fork == *baselineFork)) {
            if (fork->size < 0 || sourceForkPrefixDigest(source, path, fork->size) != fork->digest)
                throw TreeCopyError::verificationFailed(path);
        }
    }

    switch (scanned.kind) {
        case Entry::Kind::file:
            if (scanned.size < 0 || scanned.size > baseline.size) throw TreeCopyError::verificationFailed(path);
            if (!scanned.digest) throw TreeCopyError::verificationFailed(path);
            if (sourceContentPrefixDigest(source, path, scanned.size) != *scanned.digest &&
                !holdsSourceBytesOrUnwrittenBlocks(destination, source, scanned))
                throw TreeCopyError::verificationFailed(path);
            break;
        case Entry::Kind::symbolicLink:
            if (scanned.linkTarget != baseline.linkTarget) throw TreeCopyError::verificationFailed(path);
            break;
        case Entry::Kind::directory:
        case Entry::Kind::namedPipe: break;
    }
}

}  // namespace

namespace {

// The scan of what a copy left at `at`, every entry of which `check` passed
// against its baseline entry and the folder's ACL it was made in (the scanned
// parent, or for the root the folder that holds the destination).
using EntryCheck = std::function<void(const Entry& scanned, const Entry& baseline, const std::string& source,
                                      const std::string& destination, const std::optional<std::string>& folderAcl)>;

TreeCopySnapshot provenCopySnapshot(const std::string& at, const std::string& source, const TreeCopySnapshot& against,
                                    const EntryCheck& check) {
    const std::string destination = TreeCopyBasics::canonicalLocation(at);
    const std::string canonicalSource = TreeCopyBasics::canonicalLocation(source);
    TreeCopySnapshot scanned;
    try {
        scanned = TreeScanner::scanContents(destination, against.excludedRootEntries, TreeCopyProfile::strictData, false, false, 0);
    } catch (...) {
        TreeCopyBasics::rethrowWithCopyContext(localizedFormat("读取目录：%@", {destination}));
    }
    const TreeCopySnapshotIndex baseline(against.entries);
    std::optional<std::string> outerAcl;
    if (acl::read(path_components::parent(destination), outerAcl) != 0) outerAcl.reset();
    if (auto progress = TaskContext::current().progress) progress->startTraversal(source, 0);
    for (size_t i = 0; i < scanned.entries.size(); ++i) {
        const Entry entry = scanned.entries.entry(i);
        reportActivity(entry.path, 0, false);
        auto found = baseline.find(entry.path);
        if (!found) throw TreeCopyError::verificationFailed(entry.path);
        const uint32_t parent = scanned.entries.parent(i);
        check(entry, against.entries.entry(*found, entry.path), canonicalSource, destination,
              parent == TreeCopyEntryList::none ? outerAcl : scanned.entries.acl(parent));
        reportActivity(std::nullopt, 0, true);
    }
    return scanned;
}

}  // namespace

TreeCopySnapshot PartialCopyProof::partialCopySnapshot(const std::string& at, const std::string& source,
                                                      const TreeCopySnapshot& against,
                                                      const std::optional<std::string>& sourceVolumeUUID) {
    requireSourceUnchanged(source, against, sourceVolumeUUID);
    TreeCopySnapshot scanned = provenCopySnapshot(at, source, against, requirePrefixOfSource);
    requireSourceUnchanged(source, against, sourceVolumeUUID);
    return scanned;
}

TreeCopySnapshot PartialCopyProof::partialCopyOfChangedSourceSnapshot(const std::string& at, const std::string& source,
                                                                      const TreeCopySnapshot& against) {
    return provenCopySnapshot(at, source, against, requireCopyOfChangedSource);
}

}  // namespace moorwick
