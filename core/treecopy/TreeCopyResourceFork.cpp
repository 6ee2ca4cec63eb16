// Copies the resource fork of one node while the node copy creates it: the
// fork is streamed through one buffer, hashed in the same pass and accepted
// only when digest and both sizes agree with the record.
#include "core/fs/ResourceForkStream.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/ResourceForkAccess.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

constexpr int64_t kForkChunk = 1048576;

// The fork's length as the attribute call reports it; nullopt when there is none.
std::optional<int64_t> forkSize(int fd, ResourceForkStream::Handle& handle, ResourceForkAccess& access) {
    ssize_t n = access.get(fd, nullptr, 0, 0);
    if (n >= 0) return n;
    if (errno == xattr::kNoAttribute) return std::nullopt;
    throw posixError(errno, handle.path());
}

// Writes the recorded fork's `size` bytes from `source` to `target` (an empty
// fork is written as one), hashing them in the same pass. Returns the digest.
Sha256::Digest streamFork(ResourceForkStream::Handle& source, ResourceForkStream::Handle& target,
                          ResourceForkAccess& access, int targetFD, int64_t size, const std::string& path,
                          const std::string& targetName, TreeCopySession::CopyContext& context) {
    Sha256 hash;
    if (size == 0) {
        for (;;) {
            TaskContext::checkCancellation();
            if (access.set(targetFD, nullptr, 0, 0) == 0) break;
            if (errno == EINTR) continue;
            throw posixError(errno, target.path());
        }
    } else {
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(size, kForkChunk)), 0);
        int64_t offset = 0;
        while (offset < size) {
            MigrationExecution::checkpoint();
            size_t chunk = static_cast<size_t>(std::min(size - offset, kForkChunk));
            size_t got = source.read(buffer.data(), chunk, offset);
            if (got < 1 || got > chunk) throw TreeCopyError::sourceChanged(path);
            target.write(buffer.data(), got, offset);
            hash.update(buffer.data(), got);
            offset += static_cast<int64_t>(got);
            context.report(targetName, context.copiedBytes + offset);
        }
    }
    MigrationExecution::checkpoint();
    return hash.finish();
}

}  // namespace

void TreeCopySession::copyResourceFork(const TreeCopySnapshot::Entry& entry, int sourceFD, int sourceParent,
                                       const std::string& sourceName, int targetFD, int targetParent,
                                       const std::string& targetName, CopyContext& context) {
    auto recorded = recordedResourceFork(entry);
    if (!recorded) return;
    ResourceForkAccess& access = ResourceForkAccess::system();

    if (context.profile == TreeCopyProfile::appBundle) {
        // A probe write tells whether the destination keeps forks at all; an
        // application bundle may lose them there (its signature does not cover them).
        if (access.set(targetFD, nullptr, 0, 0) == 0) {
            access.remove(targetFD);
        } else if (errno == ENOTSUP || errno == EINVAL) {
            ++context.droppedResourceForks;
            return;
        }
    }

    ResourceForkStream::Handle source(sourceFD, sourceParent, sourceName, entry.path, false, access);
    ResourceForkStream::Handle target(targetFD, targetParent, targetName, entry.path, true, access);

    auto before = forkSize(sourceFD, source, access);
    if (!before || *before != recorded->size) throw TreeCopyError::sourceChanged(entry.path);

    if (access.remove(targetFD) != 0 && errno != xattr::kNoAttribute) throw posixError(errno, target.path());

    const Sha256::Digest digest =
        streamFork(source, target, access, targetFD, recorded->size, entry.path, targetName, context);
    const auto& expected = recorded->digest;
    if (expected.size() != digest.size() || !std::equal(digest.begin(), digest.end(), expected.begin()))
        throw TreeCopyError::verificationFailed(entry.path);
    auto sourceAfter = forkSize(sourceFD, source, access);
    if (!sourceAfter || *sourceAfter != recorded->size) throw TreeCopyError::verificationFailed(entry.path);
    auto targetAfter = forkSize(targetFD, target, access);
    if (!targetAfter || *targetAfter != recorded->size) throw TreeCopyError::verificationFailed(entry.path);

    if (files::fsyncRetrying(targetFD) != 0) throw posixError(errno, target.path());
    context.copiedBytes += recorded->size;
}

}  // namespace moorwick
