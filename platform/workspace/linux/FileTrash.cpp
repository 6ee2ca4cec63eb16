#include "platform/workspace/FileTrash.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PercentEncoding.hpp"
#include "platform/system/UserPaths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace moorwick {

namespace {

// The Path= value of a Trash record: the path's bytes, percent-encoded
// except for the characters a URI path keeps as they are.
std::string encodedTrashPath(const std::string& path) {
    return percent_encoding::encoded(path, percent_encoding::pathCharacters);
}

// Creates `path` as a private folder unless it exists; an existing one must
// be a real folder of this user, never a link planted there.
void requirePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw lastPosixError(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) throw posixError(EACCES, path);
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The top folder of the volume holding `path`: the last ancestor on its device.
std::string volumeTop(const std::string& path, dev_t device) {
    std::string current = parentOf(path);
    while (current != "/") {
        std::string up = parentOf(current);
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
        current = up;
    }
    return current;
}

std::string deletionDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    return stamp;
}

}  // namespace

std::string moveItemToHomeTrash(const std::string& path) {
    if (path.empty() || path.front() != '/') throw posixError(EINVAL, path);
    struct stat item {};
    if (::lstat(path.c_str(), &item) != 0) throw lastPosixError(path);

    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::string shareDir =
        dataHome && dataHome[0] == '/' ? std::string(dataHome) : user_paths::home() + "/.local/share";
    user_paths::createDirectories(shareDir, 0700);
    std::string trash = shareDir + "/Trash";
    requirePrivateFolder(trash);
    std::string recordedPath = path;
    struct stat trashInfo {};
    if (::stat(trash.c_str(), &trashInfo) != 0) throw lastPosixError(trash);
    if (trashInfo.st_dev != item.st_dev) {
        // A rename cannot leave the volume; such items go to the volume's own
        // Trash, whose records name them relative to the volume's top.
        std::string top = volumeTop(path, item.st_dev);
        trash = (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(::geteuid());
        requirePrivateFolder(trash);
        recordedPath = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
    }
    requirePrivateFolder(trash + "/files");
    requirePrivateFolder(trash + "/info");
    UniqueFd files(::open((trash + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd info(::open((trash + "/info").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (files.fd < 0 || info.fd < 0) throw lastPosixError(trash);

    auto slash = path.find_last_of('/');
    std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") throw posixError(EINVAL, path);
    std::string record = "[Trash Info]\nPath=" + encodedTrashPath(recordedPath) + "\nDeletionDate=" + deletionDate() + "\n";

    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        std::string infoName = candidate + ".trashinfo";
        // The record is created exclusively first: it reserves the name in
        // the Trash, so two programs trashing the same name never collide.
        UniqueFd recordFd(::openat(info.fd, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (recordFd.fd < 0) {
            if (errno == EEXIST) continue;
            throw lastPosixError(trash + "/info/" + infoName);
        }
        auto dropRecord = [&] { ::unlinkat(info.fd, infoName.c_str(), 0); };
        size_t written = 0;
        while (written < record.size()) {
            ssize_t n = ::write(recordFd.fd, record.data() + written, record.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = n < 0 ? errno : EIO;
                dropRecord();
                throw posixError(err, trash + "/info/" + infoName);
            }
            written += static_cast<size_t>(n);
        }
        if (::fsync(recordFd.fd) != 0) {
            int err = errno;
            dropRecord();
            throw posixError(err, trash + "/info/" + infoName);
        }
        if (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), files.fd, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return trash + "/files/" + candidate;
        int err = errno;
        dropRecord();
        if (err == EEXIST) continue;
        throw posixError(err, path);
    }
    throw posixError(EEXIST, path);
}

}  // namespace moorwick
