/*
 * Lists a records folder and reads single record files whole or by their tail. A read works on one
 * open descriptor from examination to last byte, and afterwards compares what the descriptor
 * showed at the start with what the path names now.
 */
#include "core/signing/SignatureRecordFile.hpp"

#include "core/signing/SigningError.hpp"

#include "platform/portable/FolderNames.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

constexpr int fileReadTooLarge = 263;  // the platform's "file too large to read" code

// The change time is compared as well as the modification time, because a rewrite that puts the
// old modification time back still moves the former. Access time is left out, since reading can
// alter it.
bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::vector<std::string> SignatureRecordFile::children(const std::string& folder) {
    auto listed = folder_names::list(folder);
    if (!listed) throw lastPosixError(folder);
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    for (auto& name : names) name = folder + "/" + name;
    return names;
}

std::string SignatureRecordFile::read(const std::string& path, size_t maxBytes, bool fromEnd) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the regular-file test
    // below can refuse it.
    UniqueFd fd(files::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) throw lastPosixError(path);
    struct stat opened{};
    if (files::fstat(fd.fd, &opened) != 0) throw lastPosixError(path);
    if (!S_ISREG(opened.st_mode)) throw CodeSigningQueries::SigningError::snapshotInvalid();
    size_t size = static_cast<size_t>(opened.st_size);
    off_t offset = 0;
    if (size > maxBytes) {
        if (!fromEnd)
            throw Error(error_domain::cocoa, fileReadTooLarge, "文件过大，无法读取。").withPath(path);
        // With 1000 bytes and a limit of 300, reading starts at offset 700.
        offset = static_cast<off_t>(size - maxBytes);
        size = maxBytes;
    }
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = files::pread(fd.fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        // End of file before `size` bytes means the file shrank; the check below rejects the short
        // result.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // Looks the path up again instead of the descriptor, so a file replaced by rename is noticed
    // too.
    struct stat now{};
    if (done != size || files::lstat(path.c_str(), &now) != 0 || !sameObject(opened, now))
        throw CodeSigningQueries::SigningError::snapshotInvalid();
    return bytes;
}

}  // namespace moorwick
