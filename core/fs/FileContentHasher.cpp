/*
 * Hashes the first bytes of an open file through reads at explicit offsets, so the descriptor's
 * own position plays no part. Each pass first gives a cancelled scan or the job's checkpoint the
 * chance to stop, then reads, hashes and reports one chunk. The buffer outlives the call, so one
 * hasher must not run two digests at the same time.
 */
#include "core/fs/FileContentHasher.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/fs/ScanReadCancellation.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace moorwick {

FileContentHasher::FileContentHasher(Read reader)
    : read(reader ? std::move(reader) : Read([](int fd, void* b, size_t n, int64_t o) { return files::pread(fd, b, n, o); })) {}

std::vector<uint8_t> FileContentHasher::digest(int fd, int64_t byteCount, const std::string& path) {
    if (byteCount < 0) throw TreeCopyError::sourceChanged(path);
    // At least 1, so an empty file still gets a usable buffer. With a fresh hasher, 2,500,000
    // bytes are read as 1,048,576 + 1,048,576 + 402,848.
    const size_t wanted = static_cast<size_t>(std::min(std::max<int64_t>(byteCount, 1), maximumBufferSize));
    if (buffer.size() < wanted) buffer.resize(wanted);  // never shrunk: one hasher serves many files
    Sha256 hash;
    int64_t offset = 0;
    while (offset < byteCount) {
        if (const auto& scan = tree_copy::currentScanReadCancellation(); scan && scan->isCancelled()) throw CancellationError();
        MigrationExecution::checkpoint();
        size_t request = static_cast<size_t>(std::min<int64_t>(byteCount - offset, static_cast<int64_t>(buffer.size())));
        ssize_t n = read(fd, buffer.data(), request, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw posixError(errno, path);
        }
        // Zero means the file now ends before byteCount; a count above the request would have the
        // hash read beyond the bytes asked for.
        if (n == 0 || static_cast<size_t>(n) > request) throw TreeCopyError::sourceChanged(path);
        hash.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
        if (const auto& progress = TaskContext::current().progress) progress->activity(std::nullopt, n, false);
    }
    tree_copy::scanReadCheckpoint();
    auto d = hash.finish();
    return {d.begin(), d.end()};
}

}  // namespace moorwick
