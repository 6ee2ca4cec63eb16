#include "platform/files/FileSystemSync.hpp"

#include <sys/vfs.h>
#include <unistd.h>

namespace moorwick::fs_sync {

int syncFileSystem(int fd) { return ::syncfs(fd); }

bool syncCoversEveryFile(const std::string& path) {
    constexpr long kFuseMagic = 0x65735546;
    struct statfs facts {};
    if (::statfs(path.c_str(), &facts) != 0) return false;
    return facts.f_type != kFuseMagic;
}

}  // namespace moorwick::fs_sync
