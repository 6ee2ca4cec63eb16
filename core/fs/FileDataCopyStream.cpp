/*
 * Copies a file's data run by run and leaves its holes unwritten. copyData alternates between
 * seeking the next data and the next hole, passes each run to copyRange and collects the gaps in
 * holes; finish then sets the length and deallocates those gaps, so it must come after copyData.
 * If the data probe is refused, the whole length is copied as data and no hole is punched. System
 * call failures are reported through errno, which failure() reads at the moment of the throw.
 */
#include "core/fs/FileDataCopyStream.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/files/FileSystemCalls.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

namespace moorwick {

FileDataCopyStream FileDataCopyStream::make(int source, int destination, int64_t length, std::string path) {
    FileDataCopyStream s;
    s.sourceDescriptor = source;
    s.destinationDescriptor = destination;
    s.length = length;
    s.path = std::move(path);
    uint32_t flags = 0;
    // A failed flag query counts as not compressed, so lseek is then tried as usual.
    bool compressed = file_flags::get(source, flags) == 0 && (flags & file_flags::compressed);
    s.extentSeek = [compressed](int fd, int64_t offset, int whence) -> int64_t {
        // A compressed file's data runs say nothing about its logical content.
        if (compressed) {
            // This code leads copyData into its dense copy instead of an error.
            errno = ENOTSUP;
            return -1;
        }
        return ::lseek(fd, offset, whence);
    };
    s.buffer.resize(static_cast<size_t>(std::min(std::max<int64_t>(length, 1), maximumBufferSize)));
    return s;
}

Error FileDataCopyStream::failure() const { return posixError(errno, path); }

void FileDataCopyStream::copyRange(int64_t from, int64_t to, const std::function<void()>& checkpoint) {
    while (from < to) {
        if (checkpoint) checkpoint();
        size_t want = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(buffer.size())));
        ssize_t n = files::pread(sourceDescriptor, buffer.data(), want, from);
        if (n < 0) {
            // Nothing was consumed, so the same range is tried again, after another checkpoint.
            if (errno == EINTR) continue;
            throw failure();
        }
        if (n == 0) throw TreeCopyError::sourceChanged(path);
        // A write may take fewer bytes than offered; the rest of the chunk goes out at its
        // matching offset before the next read.
        for (ssize_t written = 0; written < n;) {
            ssize_t w = files::pwrite(destinationDescriptor, buffer.data() + written, static_cast<size_t>(n - written),
                                 from + written);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw failure();
            }
            if (w == 0) {
                // A write of 0 bytes sets no errno, and without this failure() would report a
                // stale one.
                errno = EIO;
                throw failure();
            }
            written += w;
        }
        from += n;
        // copyData resumes its search for data from here.
        offset = from;
    }
}

void FileDataCopyStream::copyData(const std::function<void()>& checkpoint) {
    offset = 0;
    holes.clear();
    while (offset < length) {
        if (checkpoint) checkpoint();
        int64_t data = extentSeek(sourceDescriptor, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {  // nothing but a hole up to the end
                holes.emplace_back(offset, length);
                offset = length;
                break;
            }
            if (errno == ENOTSUP || errno == EINVAL) {
                denseFallback = true;
                // The dense copy starts again at 0 and writes the gaps too, so holes found earlier
                // no longer apply.
                holes.clear();
                copyRange(0, length, checkpoint);
                return;
            }
            throw failure();
        }
        // The source may have grown, with its next data beyond length; the hole then ends at
        // length and the copy is done.
        data = std::min(data, length);
        if (data > offset) holes.emplace_back(offset, data);
        if (data >= length) {
            offset = length;
            break;
        }
        int64_t end = extentSeek(sourceDescriptor, data, SEEK_HOLE);
        if (end < 0) throw failure();
        // At least one byte past data, so the loop always advances, and never past length: data
        // 8192 with a hole reported at 20000 and length 16000 gives 16000.
        dataEnd = std::min(std::max(end, data + 1), length);
        copyRange(data, dataEnd, checkpoint);
    }
}

void FileDataCopyStream::finish() {
    TaskContext::checkCancellation();
    // Needed when the file ends in a hole, since no write reached the last byte.
    if (!destinationHoldsLength && files::ftruncate(destinationDescriptor, length) != 0) throw failure();
    if (denseFallback) return;
    struct statvfs sfs {};
    if (::fstatvfs(destinationDescriptor, &sfs) != 0) throw failure();
    const int64_t block = static_cast<int64_t>(sfs.f_bsize);
    // The rounding below divides by the block size.
    if (block == 0)
        throw TreeCopyError::unsupportedMetadata(
            path, localizedFormat("检查目标端存储块大小失败：fstatfs 返回 f_bsize=%@，无法处理稀疏文件。", {"0"}));
    for (const auto& [start, end] : holes) {
        // Rounds inward, so blocks shared with neighbouring data stay. With 4096-byte blocks, a
        // hole 1000..10000 becomes 4096..8192, while 5000..8000 contains no whole block and is
        // skipped.
        int64_t alignedStart = (start + block - 1) / block * block;
        int64_t alignedEnd = end / block * block;
        if (alignedStart >= alignedEnd) continue;
        if (fs_calls::punchHole(destinationDescriptor, alignedStart, alignedEnd - alignedStart) != 0) {
            // A file system that cannot punch holes costs only disk space, so the copy still
            // succeeds.
            if (errno == ENOTSUP || errno == EINVAL) continue;
            throw failure();
        }
    }
}

}  // namespace moorwick
