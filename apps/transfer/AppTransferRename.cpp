#include "apps/transfer/AppTransferRename.hpp"

#include "platform/portable/Error.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick {

namespace {

bool lacksSupport(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AppTransferRename::Calls AppTransferRename::systemCalls() {
    return {
        [](const std::string& from, const std::string& to) { return fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to); },
        [](const std::string& a, const std::string& b) { return fs_calls::exchange(AT_FDCWD, a, AT_FDCWD, b); },
        [](const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()); },
    };
}

void AppTransferRename::moveExclusively(const std::string& from, const std::string& to, const Calls& calls) {
    if (calls.renameExclusive(from, to) == 0) return;
    int err = errno;
    if (!lacksSupport(err)) throw posixError(err, to);
    // Without the exclusive form only an empty target may be renamed onto;
    // the window between the check and the rename is the volume's limit.
    struct stat st {};
    if (files::lstat(to.c_str(), &st) != 0 && errno == ENOENT) {
        if (calls.rename(from, to) != 0) throw lastPosixError(to);
        return;
    }
    throw posixError(EEXIST, to);
}

void AppTransferRename::exchange(const std::string& a, const std::string& b, const Calls& calls) {
    if (calls.exchange(a, b) == 0) return;
    int err = errno;
    if (!lacksSupport(err)) throw posixError(err, a);
    std::string swap = parentOf(a) + "/.moorwick-swap-" + uuid_text::random();
    moveExclusively(a, swap, calls);
    // Each step back is tried on its own: the failure of the exchange is what
    // the caller sees, and an item that could not go back stays under its
    // swap name beside the original.
    try {
        moveExclusively(b, a, calls);
    } catch (const Error&) {
        ignoreFailure([&] { moveExclusively(swap, a, calls); });
        throw;
    }
    try {
        moveExclusively(swap, b, calls);
    } catch (const Error&) {
        ignoreFailure([&] { moveExclusively(a, b, calls); });
        ignoreFailure([&] { moveExclusively(swap, a, calls); });
        throw;
    }
}

}  // namespace moorwick
