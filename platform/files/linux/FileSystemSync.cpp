#include "platform/files/FileSystemSync.hpp"

#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moorwick::fs_sync {

int syncFileSystem(int fd) { return files::LayerCall()->syncFileSystem(fd); }

int startWriteback(int fd, int64_t offset, int64_t length) {
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int releaseWrittenPages(int fd) {
    // The wait consumes a write error for this descriptor only: each other
    // open file, and a sync of the file system, still sees it.
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return -1;
    const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

namespace {

constexpr long kFuseMagic = 0x65735546;

}  // namespace

bool syncCoversEveryFile(const std::string& path) {
    struct statfs facts {};
    if (::statfs(path.c_str(), &facts) != 0) return false;
    return facts.f_type != kFuseMagic;
}

bool syncCoversEveryFile(int fd) {
    struct statfs facts {};
    if (::fstatfs(fd, &facts) != 0) return false;
    return facts.f_type != kFuseMagic;
}

}  // namespace moorwick::fs_sync
