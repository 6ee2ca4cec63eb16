#include "platform/files/FileSystemSync.hpp"

#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moorwick::fs_sync {

int syncFileSystem(int fd) { return files::LayerCall()->syncFileSystem(fd); }

int startWriteback(int fd, int64_t offset, int64_t length) {
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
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
