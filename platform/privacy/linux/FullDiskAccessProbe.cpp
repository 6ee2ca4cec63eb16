/*
 * Names the two privacy databases and tests whether a path opens as a regular file, answering with
 * an error number.
 */
#include "platform/privacy/FullDiskAccessProbe.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/system/UserPaths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick::full_disk_access {

static_assert(notARegularFile == EINVAL);

std::vector<std::string> candidatePaths() {
    return {user_paths::home() + "/Library/Application Support/com.apple.TCC/TCC.db",
            "/Library/Application Support/com.apple.TCC/TCC.db"};
}

int openProbe(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return errno;
    struct stat st{};
    // errno is copied out before the descriptor's destructor calls close, which could overwrite
    // it.
    if (::fstat(fd.fd, &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : notARegularFile;
}

}  // namespace moorwick::full_disk_access
