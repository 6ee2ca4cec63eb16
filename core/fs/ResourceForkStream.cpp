/*
 * Reads, writes, removes and hashes resource forks. The start offset of each access picks the
 * route: below 4 GiB it goes through the attribute interface, from there on through a named-fork
 * descriptor that the handle opens on first need and keeps. forEachChunk draws its data from
 * Handle::read, and digest feeds those chunks to SHA-256, with cancellation checked before each
 * one.
 */
#include "core/fs/ResourceForkStream.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

ResourceForkStream::Bytes toBytes(const Sha256::Digest& d) { return ResourceForkStream::Bytes(d.begin(), d.end()); }

// Data this small is hashed in one step.
constexpr size_t kInlineLimit = 14;

}  // namespace

// Both descriptors and the access object are borrowed: the handle does not close the descriptors,
// and all three must stay valid as long as it is used.
ResourceForkStream::Handle::Handle(int fileDescriptor, int parentDescriptor, std::string name, std::string path,
                                   bool writable, ResourceForkAccess& access)
    : fileDescriptor_(fileDescriptor),
      parentDescriptor_(parentDescriptor),
      name_(std::move(name)),
      path_(std::move(path)),
      writable_(writable),
      access_(access) {}

ResourceForkStream::Handle::~Handle() {
    if (namedDescriptor_) ::close(*namedDescriptor_);
}

Error ResourceForkStream::Handle::failure(int code) const { return posixError(code, path_); }

std::optional<int64_t> ResourceForkStream::Handle::size() {
    // With no buffer and a length of zero the call only reports the fork's size.
    ssize_t n = access_.get(fileDescriptor_, nullptr, 0, 0);
    if (n >= 0) return n;
    if (errno == xattr::kNoAttribute) return std::nullopt;
    throw failure(errno);
}

size_t ResourceForkStream::Handle::read(uint8_t* buffer, size_t length, int64_t offset) {
    if (offset < 0) throw failure(EINVAL);
    for (;;) {
        // The check sits inside the loop, so a read interrupted by a signal looks for a cancel
        // before it tries again.
        TaskContext::checkCancellation();
        // Offset 4294967295 is the last that fits the 32-bit position; 4294967296 would be cast to
        // 0 and read the start of the fork, so it takes the other route.
        ssize_t n = offset < largeOffset
                        ? access_.get(fileDescriptor_, buffer, length, static_cast<uint32_t>(offset))
                        : files::pread(largeOffsetDescriptor(), buffer, length, offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        throw failure(errno);
    }
}

void ResourceForkStream::Handle::write(const uint8_t* bytes, size_t length, int64_t offset) {
    if (offset < 0 || !writable_) throw failure(EINVAL);
    if (offset < largeOffset) {
        for (;;) {
            TaskContext::checkCancellation();
            // This call reports no partial count, so success means the write is finished, unlike
            // the pwrite loop below.
            if (access_.set(fileDescriptor_, bytes, length, static_cast<uint32_t>(offset)) == 0) return;
            if (errno == EINTR) continue;
            throw failure(errno);
        }
    }
    int d = largeOffsetDescriptor();
    size_t written = 0;
    while (written < length) {
        TaskContext::checkCancellation();
        // pwrite may take fewer bytes than offered, so both the source pointer and the fork offset
        // move on by what was written so far.
        ssize_t n = files::pwrite(d, bytes + written, length - written, offset + static_cast<int64_t>(written));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        // Zero bytes written would leave the loop turning without progress, so it is treated as an
        // I/O error.
        if (n == 0) throw failure(EIO);
        written += static_cast<size_t>(n);
    }
}

void ResourceForkStream::Handle::clear() {
    if (!writable_) throw failure(EBADF);
    if (access_.remove(fileDescriptor_) == 0 || errno == xattr::kNoAttribute) return;
    throw failure(errno);
}

// The fork is opened by name, and a name may by now lead to another file than the one the caller
// opened. The descriptor is therefore kept only after the fork, the directory entry and the open
// file prove to be the same regular file.
int ResourceForkStream::Handle::largeOffsetDescriptor() {
    if (namedDescriptor_) return *namedDescriptor_;
    // Only a single plain component is accepted, so the lookup cannot leave the parent folder.
    if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos) throw failure(EINVAL);
    struct stat file {};
    if (files::fstat(fileDescriptor_, &file) != 0) throw failure(errno);
    if (!S_ISREG(file.st_mode)) throw failure(EINVAL);
    UniqueFd d(access_.openNamedFork(parentDescriptor_, name_, (writable_ ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0) throw failure(errno);
    struct stat fork {}, entry {};
    int code = 0;
    // Device and inode numbers must agree for all three. A file swapped in under the same name
    // gives ESTALE, and the new descriptor is closed as d goes out of scope.
    if (files::fstat(d.fd, &fork) != 0 || files::fstatat(parentDescriptor_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        code = errno;
    else if (!S_ISREG(fork.st_mode) || !S_ISREG(entry.st_mode) || fork.st_dev != file.st_dev ||
             fork.st_ino != file.st_ino || entry.st_dev != file.st_dev || entry.st_ino != file.st_ino)
        code = ESTALE;
    if (code != 0) throw failure(code);
    // Leaving -1 in d hands ownership to the handle, whose destructor closes the descriptor;
    // otherwise it would be closed on return.
    namedDescriptor_ = std::exchange(d.fd, -1);
    return *namedDescriptor_;
}

void ResourceForkStream::forEachChunk(Handle& handle, int64_t byteCount,
                                      const std::function<void(const uint8_t*, size_t)>& body) {
    if (byteCount < 0) throw TreeCopyError::verificationFailed(handle.path());
    std::vector<uint8_t> buffer(static_cast<size_t>(chunkSize), 0);
    int64_t offset = 0;
    for (;;) {
        TaskContext::checkCancellation();
        if (offset >= byteCount) return;
        // With full reads, 2500000 bytes arrive as two chunks of 1048576 and one of 402848. A
        // short read just makes the next chunk start earlier.
        size_t m = static_cast<size_t>(std::min(byteCount - offset, chunkSize));
        size_t c = handle.read(buffer.data(), m, offset);
        // No data before byteCount is reached means the fork is shorter than the caller was told,
        // so the source is reported as changed.
        if (c < 1 || c > m) throw TreeCopyError::sourceChanged(handle.path());
        body(buffer.data(), c);
        offset += static_cast<int64_t>(c);
    }
}

ResourceForkStream::Bytes ResourceForkStream::digest(Handle& handle, int64_t byteCount) {
    Sha256 hash;
    forEachChunk(handle, byteCount, [&](const uint8_t* bytes, size_t count) {
        hash.update(bytes, count);
        // Progress counts the bytes really read in each chunk, not the chunk size.
        if (auto progress = TaskContext::current().progress)
            progress->activity(std::nullopt, static_cast<int64_t>(count), false);
    });
    return toBytes(hash.finish());
}

ResourceForkStream::Bytes ResourceForkStream::digest(const Bytes& data) {
    Sha256 hash;
    // Empty data has a valid digest too, that of zero bytes.
    if (data.empty()) return toBytes(hash.finish());
    if (data.size() <= kInlineLimit) {
        TaskContext::checkCancellation();
        hash.update(data.data(), data.size());
        return toBytes(hash.finish());
    }
    for (size_t offset = 0; offset < data.size(); offset += static_cast<size_t>(chunkSize)) {
        TaskContext::checkCancellation();
        // The minimum keeps the last step from running past the end of the data.
        hash.update(data.data() + offset, std::min(data.size() - offset, static_cast<size_t>(chunkSize)));
    }
    return toBytes(hash.finish());
}

}  // namespace moorwick
