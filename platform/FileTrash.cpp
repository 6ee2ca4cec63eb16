/*
 * Moves an item into the home folder's .Trash by renaming it, creating that folder when needed. A
 * taken name is retried with the time added, then also a counter, for up to 100 attempts.
 */
#include "platform/FileTrash.hpp"

#include "platform/Error.hpp"
#include "platform/UserPaths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace moorwick {

void moveItemToTrash(const std::string& path) {
    std::string trash = user_paths::home() + "/.Trash";
    if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) throw lastPosixError(trash);
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string target = trash + "/" + name;
        if (attempt > 0) {
            std::time_t t = std::time(nullptr);
            std::tm tm{};
            ::localtime_r(&t, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, " %H.%M.%S", &tm);
            // For "a.txt" at 14:05:09 the names tried are "a.txt", "a.txt 14.05.09", then "a.txt
            // 14.05.09 2".
            target += stamp + (attempt > 1 ? " " + std::to_string(attempt) : std::string());
        }
        // Never replace an item already in the Trash.
        if (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
        // Only a taken name is worth another attempt; a rename across volumes fails with EXDEV and
        // throws here.
        if (errno != EEXIST) throw lastPosixError(path);
    }
    throw posixError(EEXIST, path);
}

}  // namespace moorwick
