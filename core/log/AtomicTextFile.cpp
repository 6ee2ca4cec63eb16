/*
 * Writes the bytes to a uniquely named temporary file beside the target, then renames it over the
 * target; a failed write, close or rename removes the temporary file and throws, leaving the old
 * target as it was.
 */
#include "core/log/AtomicTextFile.hpp"

#include "core/log/LogIdentifiers.hpp"
#include "platform/portable/Error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace moorwick {

void replaceFileAtomically(const std::string& path, const std::string& bytes, unsigned mode) {
    auto slash = path.find_last_of('/');
    // A bare name such as `a.json` gives `.`, `/a.json` gives `/`, and `/x/a.json` gives `/x`.
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temp = folder + "/.moorwick-write-" + log_ids::randomUUIDText();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw lastPosixError(temp);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw posixError(err, path);
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw posixError(err, path);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw posixError(err, path);
    }
}

}  // namespace moorwick
