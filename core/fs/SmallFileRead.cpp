/*
 * Reads a whole file into a string under a size bound, which is tested on the reported size and
 * again on the bytes gathered. The type and size checks use the open descriptor, so a path
 * replaced meanwhile cannot change which file is judged. read reports failure through errno, which
 * readRequired turns into an exception.
 */
#include "core/fs/SmallFileRead.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/OpenCount.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::small_file {

std::optional<std::string> read(const std::string& path, size_t maxBytes) {
    OpenCount::note(path);
    // Non-blocking so that opening a FIFO returns at once; it is refused below.
    UniqueFd fd(files::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) return std::nullopt;
    struct stat st{};
    if (files::fstat(fd.fd, &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded, so errno has to be set by hand for the caller.
        errno = EINVAL;
        return std::nullopt;
    }
    // The bound is inclusive: a file of exactly maxBytes is read.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = files::read(fd.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        // The file grew while it was read.
        if (out.size() > maxBytes) {
            // The test follows each append, so the string exceeds the bound by at most one
            // 65536-byte buffer.
            errno = EFBIG;
            return std::nullopt;
        }
    }
    return out;
}

std::string readRequired(const std::string& path, size_t maxBytes) {
    auto bytes = read(path, maxBytes);
    if (!bytes) throw lastPosixError(path);
    return *bytes;
}

}  // namespace moorwick::small_file
