// Proving what an interrupted copy left behind: every node at the
// destination must be its own copy of the recorded source, and its bytes the
// first bytes of the source node, read again from the unchanged source.
#include "core/fs/ResourceForkStream.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/Sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
constexpr size_t kChunk = 1048576;

void reportActivity(const std::optional<std::string>& file, int64_t bytes, bool completed) {
    if (auto progress = TaskContext::current().progress) progress->activity(file, bytes, completed);
}

// Without a volume UUID the overload that takes none is called. Nothing is returned, so a changed
// source can show up only as an exception. The caller runs this both before and after it reads the
// source.
void requireSourceUnchanged(const std::string& source, const TreeCopySnapshot& against,
                            const std::optional<std::string>& sourceVolumeUUID) {
    if (sourceVolumeUUID)
        TreeCopySession::verifyUnchanged(source, against, *sourceVolumeUUID, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
    else
        TreeCopySession::verifyUnchanged(source, against, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
}

// Extra attributes in `whole` are accepted, differing or additional ones in `part` are not: {a:1}
// is a subset of {a:1, b:2}, while {a:2} and {c:1} are not. An empty `part` passes.
bool isSubset(const std::map<std::string, TreeCopySnapshot::Bytes>& part,
              const std::map<std::string, TreeCopySnapshot::Bytes>& whole) {
    return std::all_of(part.begin(), part.end(), [&](const auto& pair) {
        auto it = whole.find(pair.first);
        return it != whole.end() && it->second == pair.second;
    });
}

// SHA-256 of the first `length` bytes of the source node's resource fork.
TreeCopySnapshot::Bytes sourceForkPrefixDigest(const std::string& source, const std::string& path, int64_t length) {
    auto [parent, name] = TreeCopySession::openParent(path, source);
    TreeCopySession::Descriptor node = TreeCopySession::openNode(parent.value(), name, std::nullopt);
    ResourceForkStream::Handle handle(node.value(), parent.value(), name, path, false);
    std::vector<uint8_t> buffer(kChunk);
    Sha256 hash;
    int64_t offset = 0;
    while (offset < length) {
        // A fork prefix of 2500000 bytes is requested as 1048576, 1048576 and then 402848 bytes,
        // so nothing beyond `length` enters the hash.
        size_t request = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(kChunk)));
        size_t n = handle.read(buffer.data(), request, offset);
        // Zero means the fork ended before `length`, so the source is no longer what was recorded.
        // A count above the request is refused too, before it could make the hash read past the
        // buffer.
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
    auto [parent, name] = TreeCopySession::openParent(path, source);
    // `O_NOFOLLOW` makes the open fail if the last component has become a link, and `O_NONBLOCK`
    // keeps it from hanging if a named pipe now stands there.
    int fd = ::openat(parent.value(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw TreeCopySession::posix(path.empty() ? name : path);
    TreeCopySession::Descriptor file(fd);
    // The buffer is no larger than the prefix needs, but at least one byte. With `length` 0 the
    // loop never runs and the result is the digest of no bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(length, 1), kChunk)));
    Sha256 hash;
    int64_t offset = 0;
    while (offset < length) {
        MigrationExecution::checkpoint();
        size_t request = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(buffer.size())));
        ssize_t n = ::pread(fd, buffer.data(), request, offset);
        // `offset` has not moved yet, so an interrupted read is simply repeated at the same
        // position, after another checkpoint.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw TreeCopyError::sourceChanged(path);
        hash.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
        reportActivity(std::nullopt, n, false);
    }
    auto d = hash.finish();
    return {d.begin(), d.end()};
}

// The copy may lack metadata that the source has, but may not carry any that the source lacks.
// Mode, owner and times are not compared here. The cheap comparisons come first, so a mismatch
// there costs no reading of the source.
void requirePrefixOfSource(const Entry& scanned, const Entry& baseline, const std::string& source) {
    const std::string& path = scanned.path;
    if (scanned.kind != baseline.kind) throw TreeCopyError::verificationFailed(path);
    if (scanned.acl && scanned.acl != baseline.acl) throw TreeCopyError::verificationFailed(path);
    if (!isSubset(TreeCopySession::portableAttributes(scanned.extendedAttributes), baseline.extendedAttributes))
        throw TreeCopyError::verificationFailed(path);
    // Only bits missing from the baseline count: scanned 0b010 against 0b110 passes, scanned 0b001
    // against 0b110 leaves 0b001 and fails.
    if ((scanned.flags & ~baseline.flags) != 0) throw TreeCopyError::verificationFailed(path);

    if (auto fork = TreeCopySession::recordedResourceFork(scanned)) {
        auto baselineFork = TreeCopySession::recordedResourceFork(baseline);
        if (!baselineFork || baselineFork->size < fork->size) throw TreeCopyError::verificationFailed(path);
        // Equal fork records need no reading. Otherwise a copied fork of 300 bytes against a
        // recorded one of 1000 is checked by hashing the first 300 bytes of the source's fork.
        if (!(*fork == *baselineFork)) {
            if (fork->size < 0 || sourceForkPrefixDigest(source, path, fork->size) != fork->digest)
                throw TreeCopyError::verificationFailed(path);
        }
    }

    switch (scanned.kind) {
        case Entry::Kind::file:
            // The size is bounded first, so the prefix never asks for more than was recorded.
            // Content is read again even when both sizes are equal, and a scanned file without a
            // digest is refused.
            if (scanned.size < 0 || scanned.size > baseline.size) throw TreeCopyError::verificationFailed(path);
            if (!scanned.digest || sourceContentPrefixDigest(source, path, scanned.size) != *scanned.digest)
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

// Recorded entries absent from the destination are accepted, since an interrupted copy may not
// have reached them, but a destination path that was never recorded is an error. The returned scan
// has passed every check.
TreeCopySnapshot TreeCopySession::partialCopySnapshot(const std::string& at, const std::string& source,
                                                      const TreeCopySnapshot& against,
                                                      const std::optional<std::string>& sourceVolumeUUID) {
    requireSourceUnchanged(source, against, sourceVolumeUUID);
    const std::string destination = canonicalLocation(at);
    const std::string canonicalSource = canonicalLocation(source);
    TreeCopySnapshot scanned;
    try {
        scanned = scanContents(destination, against.excludedRootEntries, TreeCopyProfile::strictData, false, false, 0);
    } catch (...) {
        rethrowWithCopyContext(localizedFormat("读取目录：%@", {destination}));
    }
    // The map holds pointers into `against.entries`, so that vector must stay unchanged while the
    // map is in use.
    std::unordered_map<std::string, const Entry*> baseline;
    for (const auto& e : against.entries) baseline.emplace(e.path, &e);
    if (auto progress = TaskContext::current().progress) progress->startTraversal(source, 0);
    for (const auto& entry : scanned.entries) {
        reportActivity(entry.path, 0, false);
        auto it = baseline.find(entry.path);
        if (it == baseline.end()) throw TreeCopyError::verificationFailed(entry.path);
        requirePrefixOfSource(entry, *it->second, canonicalSource);
        reportActivity(std::nullopt, 0, true);
    }
    // The digests above were read over a span of time. This second check is what ties them to the
    // recorded source; without it a change during the loop could go unnoticed.
    requireSourceUnchanged(source, against, sourceVolumeUUID);
    return scanned;
}

}  // namespace moorwick
