#include "platform/files/DurableFile.hpp"

#include "platform/files/FileSystem.hpp"

#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace moorwick {
namespace {

using Op = DurableFileIOError::Operation;

struct StepObserverSlot {
    std::mutex mutex;
    std::function<void(const std::string&)> observer;
};

StepObserverSlot& stepObserverSlot() {
    static StepObserverSlot slot;
    return slot;
}

void step(const std::string& name) {
    faultPoint(name);
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(stepObserverSlot().mutex);
        observer = stepObserverSlot().observer;
    }
    if (observer) observer(name);
}

[[noreturn]] void fail(Op op, const std::string& path, int code) { throw DurableFileIOError(op, path, code); }

bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = files::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Op::writeRecord, path, errno);
        }
        if (n == 0) fail(Op::writeRecord, path, EIO);
        written += static_cast<size_t>(n);
    }
}

bool isTemporaryName(const char* name) {
    size_t prefix = std::strlen(DurableFile::temporaryPrefix);
    return std::strncmp(name, DurableFile::temporaryPrefix, prefix) == 0 && uuid_text::isValid(name + prefix);
}

// Whether `name` in the folder still names the file open at `fd`: 1 when it
// does, 0 when it names nothing or another object, -1 with errno when that
// cannot be told.
int namesOpenFile(int dirFd, const char* name, int fd) {
    struct stat named{}, opened{};
    if (files::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (files::fstat(fd, &opened) != 0) return -1;
    return sameObject(named, opened) ? 1 : 0;
}

// Removes the temporary files of writers that died before their rename. A
// living writer holds an exclusive lock on its temporary file from creation
// to the end of its write, so a file this call can lock has no writer left.
// Everything here is best effort: what cannot be inspected, locked or
// removed stays for a later write.
void removeAbandonedTemporaries(int dirFd) {
    auto names = folder_names::listOf(dirFd);
    if (!names) return;
    for (const auto& name : *names) {
        if (!isTemporaryName(name.c_str())) continue;
        UniqueFd file(files::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.fd < 0) continue;
        struct stat st{};
        if (files::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (files::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer lives (or locks are unavailable)
        // The name is unique to one writer and never reused, so once the
        // locked file is still the one it names, removing the name is safe.
        if (namesOpenFile(dirFd, name.c_str(), file.fd) == 1) files::unlinkat(dirFd, name.c_str(), 0);
    }
}

// Creates and locks this writer's temporary file. A cleaner of another
// process may have removed the file between its creation and the lock
// (taking it for a dead writer's): then another name is tried.
UniqueFd createLockedTemporary(int dirFd, const std::string& path, unsigned mode, std::string& name) {
    for (int attempt = 0;; ++attempt) {
        name = std::string(DurableFile::temporaryPrefix) + uuid_text::random();
        UniqueFd file(files::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.fd < 0) fail(Op::createTemporaryRecord, path, errno);
        // Without locks on this volume the file stays unlocked, and no cleaner
        // can lock it either: it is then never taken for a dead writer's.
        int locked = files::retryingInterrupted([&] { return files::flock(file.fd, LOCK_EX); });
        if (locked != 0) return file;
        const int named = namesOpenFile(dirFd, name.c_str(), file.fd);
        if (named == 1) return file;
        if (named < 0) {
            // Not known to be gone: the name is this writer's alone, so it is
            // removed before the failure, never left for a later write to find.
            const int code = errno;
            files::unlinkat(dirFd, name.c_str(), 0);
            fail(Op::createTemporaryRecord, path, code);
        }
        if (attempt == 2) fail(Op::createTemporaryRecord, path, ENOENT);
    }
}

}  // namespace

void DurableFile::setStepObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(stepObserverSlot().mutex);
    stepObserverSlot().observer = std::move(observer);
}

void DurableFile::forceDescriptor(int fd, const std::string& path) {
    if (files::fsyncRetrying(fd) != 0) fail(Op::syncContents, path, errno);
    if (files::retryingInterrupted([&] { return fs_calls::fullSync(fd); }) != 0)
        fail(Op::flushStorageCache, path, errno);
}

void DurableFile::requireNamedObject(const std::string& path, int fd) {
    struct stat opened{}, named{};
    if (files::fstat(fd, &opened) != 0 || files::lstat(path.c_str(), &named) != 0) fail(Op::recheckObject, path, errno);
    if (!sameObject(opened, named)) fail(Op::verifyObjectUnchanged, path, ESTALE);
}

void DurableFile::requireDirectoryAlias(const std::string& alias, const struct stat& recorded,
                                        const std::string& resolved, int fd) {
    struct stat fresh{}, followed{}, opened{};
    if (files::lstat(alias.c_str(), &fresh) != 0 || ::stat(alias.c_str(), &followed) != 0 || files::fstat(fd, &opened) != 0)
        fail(Op::recheckAlias, alias, errno);
    bool aliasUnchanged = sameObject(fresh, recorded);
    bool isDirectory = S_ISDIR(opened.st_mode);
    bool reachesDescriptor = opened.st_dev == followed.st_dev && opened.st_ino == followed.st_ino;
    if (!aliasUnchanged || !isDirectory || !reachesDescriptor) fail(Op::verifyAliasUnchanged, alias, ESTALE);
    requireNamedObject(resolved, fd);
}

void DurableFile::write(const std::string& bytes, const std::string& path, unsigned mode) {
    writeStreamed(path, [&](const Sink& sink) { sink(bytes); }, mode);
}

void DurableFile::writeStreamed(const std::string& path, const std::function<void(const Sink&)>& produce, unsigned mode) {
    const std::string parent = path_components::parent(path);
    const std::string name = path_components::lastComponent(path);
    UniqueFd dir(files::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) fail(Op::openObject, parent, errno);
    removeAbandonedTemporaries(dir.fd);

    std::string temporary;
    UniqueFd file = createLockedTemporary(dir.fd, path, mode, temporary);
    bool renamed = false;
    try {
        // openat's mode is reduced by the umask; the file must have exactly `mode`.
        if (files::fchmod(file.fd, mode) != 0) fail(Op::protectRecord, path, errno);
        step("durable-write.created");
        produce([&](std::string_view bytes) { writeAll(file.fd, bytes, path); });
        step("durable-write.written");
        // The content must be on the device before the rename can make it the
        // target's: a power cut must never leave a named but empty file.
        forceDescriptor(file.fd, path);
        step("durable-write.synced");

        struct stat target{};
        if (files::fstatat(dir.fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(Op::inspectRecord, path, errno);
        } else if (!S_ISREG(target.st_mode)) {
            fail(Op::replaceNonRegularRecord, path, EINVAL);
        }
        // The folder must still be the one the temporary file was made in.
        requireNamedObject(parent, dir.fd);
        step("durable-write.before-rename");
        if (files::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) fail(Op::saveRecord, path, errno);
        renamed = true;
    } catch (...) {
        if (!renamed) files::unlinkat(dir.fd, temporary.c_str(), 0);
        throw;
    }
    step("durable-write.renamed");
    // The rename is durable only once the folder's entry is on the device.
    forceDescriptor(dir.fd, parent);
    step("durable-write.folder-synced");
    requireNamedObject(parent, dir.fd);
    requireNamedObject(path, file.fd);
}

void DurableFile::syncDirectory(const std::string& path, bool resolvingAlias) {
    if (!resolvingAlias) {
        UniqueFd dir(files::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) fail(Op::openObject, path, errno);
        forceDescriptor(dir.fd, path);
        requireNamedObject(path, dir.fd);
        return;
    }
    struct stat recorded{};
    if (files::lstat(path.c_str(), &recorded) != 0) fail(Op::inspectAlias, path, errno);
    std::string resolved = path_components::resolvingSymlinks(path);
    if (resolved.empty()) fail(Op::openObject, path, errno);
    UniqueFd dir(files::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) fail(Op::openObject, resolved, errno);
    requireDirectoryAlias(path, recorded, resolved, dir.fd);
    forceDescriptor(dir.fd, path);
    requireDirectoryAlias(path, recorded, resolved, dir.fd);
}

}  // namespace moorwick
