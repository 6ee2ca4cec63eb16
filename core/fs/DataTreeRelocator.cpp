#include "core/fs/DataTreeRelocator.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Error.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace moorwick {
namespace {

// The error of a failed call, naming the place it concerns when known (the
// entry points name the source for the rest); numbers the system does not
// name become EIO.
Error callError(int code, const std::string& path) {
    if (code <= 0 || std::strerror(code) == nullptr) code = EIO;
    return posixError(code, path);
}
[[noreturn]] void failWith(int code, const std::string& path = {}) { throw callError(code, path); }
[[noreturn]] void failCall(const std::string& path = {}) { failWith(errno, path); }

// Runs `step`; a failure that names no place is given `path`.
template <class Step>
auto naming(const std::string& path, Step&& step) {
    try {
        return step();
    } catch (Error& e) {
        if (e.userInfo().find(user_info_key::filePath) == e.userInfo().end()) e.withPath(path);
        throw;
    }
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

std::string resolvedParent(const std::string& path) {
    const std::string parent = path_components::parent(path);
    std::string resolved = path_components::resolvingSymlinks(parent);
    return resolved.empty() ? parent : resolved;
}

void flush(int descriptor) {
    if (files::fsyncRetrying(descriptor) != 0) failCall();
}

bool unsupported(int code) { return code == ENOTSUP || code == EOPNOTSUPP; }

}  // namespace

std::string DataTreeRelocator::markName(ino_t inode) {
    return std::string("com.quorlen.Moorwick.relocation-mode.") + std::to_string(static_cast<uint64_t>(inode));
}

void DataTreeRelocator::markMode(int sourceParent, ino_t inode, mode_t mode) {
    char text[8];
    const int length = std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    // A volume that keeps no attributes keeps no real modes either (FAT,
    // exFAT): there is nothing a crash could leave wrong there.
    if (xattr::fset(sourceParent, markName(inode), text, static_cast<size_t>(length)) != 0) {
        if (unsupported(errno)) return;
        failCall();
    }
    // The mark must be on storage before the mode it protects changes.
    flush(sourceParent);
}

void DataTreeRelocator::clearMark(int sourceParent, ino_t inode) {
    if (xattr::fremove(sourceParent, markName(inode)) != 0 && errno != xattr::kNoAttribute && !unsupported(errno))
        failCall();
}

std::optional<mode_t> DataTreeRelocator::restoreMarkedMode(int sourceParent, ino_t inode, int descriptor) {
    char text[8] = {};
    const ssize_t length = xattr::fget(sourceParent, markName(inode), text, sizeof text - 1);
    if (length < 0) {
        if (errno == xattr::kNoAttribute || unsupported(errno) || errno == ERANGE) return std::nullopt;
        failCall();
    }
    char* end = nullptr;
    const unsigned long mode = std::strtoul(text, &end, 8);
    // A mark this code did not write is not trusted with a mode.
    if (length == 0 || end != text + length || mode > 07777) failWith(EINVAL);
    restoreMode(static_cast<mode_t>(mode), descriptor);
    flush(descriptor);
    clearMark(sourceParent, inode);
    flush(sourceParent);
    return static_cast<mode_t>(mode);
}

bool DataTreeRelocator::restoreInterruptedMode(const std::string& source, const std::string& destination) {
    return naming(source, [&] {
        UniqueFd a(files::open(resolvedParent(source).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (a.fd < 0) failCall();
        auto tryAt = [&](int directory, const std::string& name) -> bool {
            UniqueFd node(files::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            if (node.fd < 0) {
                if (errno == ENOENT) return false;
                failCall();
            }
            struct stat st {};
            if (files::fstat(node.fd, &st) != 0) failCall();
            if (!S_ISDIR(st.st_mode)) return false;
            return restoreMarkedMode(a.fd, st.st_ino, node.fd).has_value();
        };
        if (tryAt(a.fd, path_components::lastComponent(source))) return true;
        UniqueFd b(files::open(resolvedParent(destination).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (b.fd < 0) {
            if (errno == ENOENT) return false;
            failCall();
        }
        return tryAt(b.fd, path_components::lastComponent(destination));
    });
}

void DataTreeRelocator::requireParent(const std::string& path, const struct stat& expected) {
    struct stat st {};
    if (files::lstat(path.c_str(), &st) != 0) failCall(path);
    if (!S_ISDIR(st.st_mode) || !sameIdentity(st, expected)) failWith(ESTALE, path);
}

void DataTreeRelocator::restoreMode(mode_t mode, int descriptor) {
    if (files::fchmod(descriptor, mode) != 0) failCall();
    struct stat st {};
    if (files::fstat(descriptor, &st) != 0) failCall();
    if ((st.st_mode & 07777) != mode) failWith(EPERM);
}

// One move: the two folders and the source held open from the first look to
// the last check, so that every check is of the objects the rename uses.
struct DataTreeRelocator::Move {
    std::string sourceParent, destinationParent, sourceName, destinationName;
    std::string destinationPath;  // as the caller gave it, for errors
    UniqueFd a, b, s;
    struct stat stA {}, stB {}, stS {};
    mode_t mode = 0;
    bool sameParent = false;
    bool restore = false;

    // 1. Parents resolved, names as given.
    Move(const std::string& source, const std::string& destination)
        : sourceParent(resolvedParent(source)),
          destinationParent(resolvedParent(destination)),
          sourceName(path_components::lastComponent(source)),
          destinationName(path_components::lastComponent(destination)),
          destinationPath(destination) {}

    // 2-3. Both parents, opened without following a final link.
    void openParents() {
        a = UniqueFd(files::open(sourceParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (a.fd < 0) failCall(sourceParent);
        b = UniqueFd(files::open(destinationParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (b.fd < 0) failCall(destinationParent);
        if (files::fstat(a.fd, &stA) != 0 || files::fstat(b.fd, &stB) != 0) failCall();
    }

    // 4-5. The source itself: a folder or a file, on the volume of both parents.
    void examineSource(const std::string& source, const std::string& destination) {
        if (files::fstatat(a.fd, sourceName.c_str(), &stS, AT_SYMLINK_NOFOLLOW) != 0) {
            const int code = errno;
            // A move killed after its rename left the folder opened at the
            // destination: its mode comes back there; the move itself is gone.
            if (code == ENOENT) {
                // Best effort: the move's own failure is what the caller hears.
                ignoreFailure([&] {
                    restoreInterruptedMode(source, destination);
                });
            }
            failWith(code, source);
        }
        if (!S_ISDIR(stS.st_mode) && !S_ISREG(stS.st_mode)) failWith(EINVAL, source);
        if (stS.st_dev != stA.st_dev || stS.st_dev != stB.st_dev) failWith(EXDEV, source);
    }

    // 6. Open it and confirm it is the object just examined.
    void openSource() {
        s = UniqueFd(files::openat(a.fd, sourceName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (s.fd < 0) failCall();
        struct stat opened {};
        if (files::fstat(s.fd, &opened) != 0) failCall();
        if (!sameIdentity(opened, stS)) failWith(ESTALE);
        uint32_t flags = 0;
        if (file_flags::get(s.fd, flags) != 0) failCall();
        if (flags & file_flags::anyImmutableOrAppend) failWith(EPERM);

        // A folder that an interrupted move left opened gets its own mode back first.
        if (S_ISDIR(stS.st_mode)) {
            if (auto restored = restoreMarkedMode(a.fd, stS.st_ino, s.fd)) stS.st_mode = (stS.st_mode & ~07777) | *restored;
        }
    }

    // 7. A folder moving to another parent needs its own write permission (its ".." entry changes).
    void openFolderForRename() {
        mode = stS.st_mode & 07777;
        sameParent = sameIdentity(stA, stB);
        if (!S_ISDIR(stS.st_mode) || (mode & 0200) || sameParent) return;
        markMode(a.fd, stS.st_ino, mode);
        if (files::fchmod(s.fd, mode | 0200) != 0) {
            const int code = errno;
            clearMark(a.fd, stS.st_ino);
            failWith(code);
        }
        restore = true;
        faultPoint("relocator.mode-opened");
    }

    // 8-12. The rename, between checks that nothing was replaced.
    void renameUnchanged() {
        try {
            // 8-9. Nothing was replaced meanwhile.
            requireParent(sourceParent, stA);
            requireParent(destinationParent, stB);
            struct stat again {};
            if (files::fstatat(a.fd, sourceName.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) failCall();
            if (!sameIdentity(again, stS)) failWith(ESTALE);

            // 10. One exclusive rename: never over an existing name.
            if (fs_calls::renameExclusive(a.fd, sourceName, b.fd, destinationName) != 0) failCall(destinationPath);

            // 11-12. The moved item is where it should be.
            struct stat moved {};
            if (files::fstatat(b.fd, destinationName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
                failCall(destinationPath);
            if (!sameIdentity(moved, stS)) failWith(ESTALE, destinationPath);
            requireParent(destinationParent, stB);
        } catch (...) {
            if (restore) {  // its failure replaces the first one
                restoreMode(mode, s.fd);
                clearMark(a.fd, stS.st_ino);
            }
            throw;
        }
        faultPoint("relocator.renamed");
    }

    // 13-14. Mode back as it was, and checked once more at the destination.
    void restoreAndRecheck() {
        if (restore) {
            restoreMode(mode, s.fd);
            flush(s.fd);
            clearMark(a.fd, stS.st_ino);
        }
        struct stat finalStatus {};
        if (files::fstatat(b.fd, destinationName.c_str(), &finalStatus, AT_SYMLINK_NOFOLLOW) != 0) failCall(destinationPath);
        if (!sameIdentity(finalStatus, stS) || (finalStatus.st_mode & 07777) != mode) failWith(ESTALE, destinationPath);
    }

    // On storage before it counts as done: the moved item (its restored
    // mode), then the folder it left and the folder it entered.
    void flushAll() {
        flush(s.fd);
        if (!sameParent) flush(a.fd);
        flush(b.fd);
    }
};

void DataTreeRelocator::move(const std::string& source, const std::string& destination) {
    naming(source, [&] {
        Move move(source, destination);
        move.openParents();
        move.examineSource(source, destination);
        move.openSource();
        move.openFolderForRename();
        move.renameUnchanged();
        move.restoreAndRecheck();
        move.flushAll();
    });
}

}  // namespace moorwick
