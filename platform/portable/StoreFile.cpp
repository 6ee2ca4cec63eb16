/*
 * Opens, checks, reads and locks regular files by descriptor. An open goes through the same flags,
 * and the opened descriptor is then checked to be a regular file before its content is read or a
 * lock is taken on it. Failures leave as thrown errors built from errno, while a missing file
 * gives an empty optional from the reading functions. The read with options adds a size limit, a
 * hook before the first byte and a comparison with the path afterwards.
 */
#include "platform/portable/StoreFile.hpp"

#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace moorwick::store_file {
namespace {

// A non-blocking open makes a pipe return at once instead of waiting for a
// writer; the type check that follows then refuses it.
constexpr int storeOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Checks the open descriptor and not the path, so the file judged is the very one read or locked
// later, even when the path is replaced in between. The returned stat also serves read as the
// "before" picture.
struct stat requireRegular(int fd, const std::string& path, const ReadOptions& options = {}) {
    struct stat st{};
    if (files::fstat(fd, &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw options.notRegular ? options.notRegular(path) : notRegularFile(path);
    return st;
}

// O_NOFOLLOW reports a final link as ELOOP, a write open of a folder fails
// with EISDIR and one of a socket with ENXIO: all say "not a regular file".
Error openFailure(const std::string& path, const ReadOptions& options = {}) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
        return options.notRegular ? options.notRegular(path) : notRegularFile(path);
    return lastPosixError(path);
}

}  // namespace

Error notRegularFile(const std::string& path) {
    return Error(error_domain::posix, EINVAL, "「%@」不是普通文件", {path}, {{user_info_key::filePath, path}});
}

std::optional<UniqueFd> openForReading(const std::string& path) {
    UniqueFd file(files::open(path.c_str(), O_RDONLY | storeOpenFlags));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // openFailure reads errno, so nothing that could change errno may come between the failed
        // open and this call.
        throw openFailure(path);
    }
    requireRegular(file.fd, path);
    return file;
}

// Uses pread, so the descriptor's own position neither matters nor moves. Each round starts after
// what was gathered: with offset 100 and 65536 bytes read, the next round reads at 65636. Short
// reads are fine; only a read of 0 bytes ends the loop.
std::string readFrom(int fd, int64_t offset, const std::string& path) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = files::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset + static_cast<int64_t>(out.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

Error changedWhileRead(const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "「%@」在读取时发生了变化", {path},
                 {{user_info_key::filePath, path}});
}

std::optional<std::string> read(const std::string& path) {
    auto file = openForReading(path);
    if (!file) return std::nullopt;
    return readFrom(file->fd, 0, path);
}

std::optional<std::string> read(const std::string& path, const ReadOptions& options) {
    UniqueFd file(files::open(path.c_str(), O_RDONLY | storeOpenFlags));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw openFailure(path, options);
    }
    const struct stat opened = requireRegular(file.fd, path, options);
    // The limit itself is still accepted: with maxBytes 10, a file of 10 bytes passes and one of
    // 11 is refused.
    const auto tooLarge = [&](uint64_t size) { return options.maxBytes != 0 && size > options.maxBytes; };
    if (tooLarge(static_cast<uint64_t>(opened.st_size))) throw posixError(EFBIG, path);
    if (options.beforeReading) options.beforeReading(file.fd);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = files::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (tooLarge(out.size())) throw posixError(EFBIG, path);  // it grew while it was read
    }
    if (options.unchangedWhileRead) {
        struct stat named{};
        // lstat, so that a link put at the path meanwhile is compared as itself and not as its
        // target. A path that is gone by now throws, unlike one missing at the open.
        if (files::lstat(path.c_str(), &named) != 0) throw lastPosixError(path);
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || opened.st_size != named.st_size ||
            out.size() != static_cast<size_t>(opened.st_size))
            throw options.changed ? options.changed(path) : changedWhileRead(path);
    }
    return out;
}

ExclusiveLock::ExclusiveLock(const std::string& path, unsigned mode, double waitLimit)
    : file_(files::open(path.c_str(), O_RDWR | O_CREAT | storeOpenFlags, mode)) {
    if (file_.fd < 0) throw openFailure(path);
    requireRegular(file_.fd, path);
    // A negative limit counts as 0, which still allows one attempt, because the deadline is looked
    // at only after a failed one. The steady clock keeps changes of the system time out of the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, waitLimit)));
    // A blocking flock has no time limit, hence the non-blocking attempts with a pause of 5 ms
    // between them.
    while (files::flock(file_.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw lastPosixError(path);
        if (std::chrono::steady_clock::now() >= deadline) throw posixError(EWOULDBLOCK, path);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The lock belongs to the open file description, which a forked child shares; unlocking explicitly
// releases it even while such a copy is still open. The file itself stays on disk.
ExclusiveLock::~ExclusiveLock() { files::flock(file_.fd, LOCK_UN); }

}  // namespace moorwick::store_file
