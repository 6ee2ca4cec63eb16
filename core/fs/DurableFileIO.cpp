#include "core/fs/DurableFileIO.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Op = DurableFileIOError::Operation;

std::function<void(const std::string&)>& stepObserver() {
    static std::function<void(const std::string&)> observer;
    return observer;
}

void step(const std::string& name) {
    faultPoint(name);
    if (auto& observer = stepObserver()) observer(name);
}

[[noreturn]] void fail(Op op, const std::string& path, int code) { throw DurableFileIOError(op, path, code); }

// Closes a descriptor when the scope ends, on every path.
int retryingFsync(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

int retryingFullSync(int fd) {
    int r;
    do r = fs_calls::fullSync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool isExcluded(const std::string& name, const std::set<std::string>& exclusions) {
    if (exclusions.empty()) return false;
    if (exclusions.count(name)) return true;
    const std::string composed = utf8_text::composed(name);
    for (const auto& e : exclusions)
        if (utf8_text::composed(e) == composed) return true;
    return false;
}

void reportActivity(const std::optional<std::string>& file, bool completed) {
    if (auto progress = TaskContext::current().progress) progress->activity(file, 0, completed);
}

// Writes all bytes, continuing after partial writes.
void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Op::writeRecord, path, errno);
        }
        if (n == 0) fail(Op::writeRecord, path, EIO);
        written += static_cast<size_t>(n);
    }
}

}  // namespace

const char* DurableFileIOError::label(Operation operation) {
    switch (operation) {
        case Op::createTemporaryRecord: return "创建临时操作记录";
        case Op::writeRecord: return "写入操作记录";
        case Op::replaceNonRegularRecord: return "替换非普通文件的操作记录";
        case Op::inspectRecord: return "检查操作记录";
        case Op::saveRecord: return "保存操作记录";
        case Op::inspectTree: return "检查同步目录树";
        case Op::inspectAlias: return "检查目录别名";
        case Op::inspectEntry: return "检查同步目录项";
        case Op::nestedMountPoint: return "同步嵌套挂载点";
        case Op::openDirectoryStream: return "打开目录读取流";
        case Op::readDirectory: return "读取同步目录";
        case Op::inspectChild: return "检查目录子项";
        case Op::openEntry: return "打开同步目录项";
        case Op::inspectOpenedEntry: return "检查已打开的目录项";
        case Op::verifyEntryUnchanged: return "确认同步目录项未改变";
        case Op::unsupportedFileType: return "同步不支持的文件类型";
        case Op::syncContents: return "同步文件内容（fsync）";
        case Op::flushStorageCache: return "同步存储缓存（F_FULLFSYNC）";
        case Op::openObject: return "打开同步对象";
        case Op::recheckObject: return "复查同步对象";
        case Op::verifyObjectUnchanged: return "确认同步对象未移动或改变";
        case Op::recheckAlias: return "复查目录别名";
        case Op::verifyAliasUnchanged: return "确认目录别名未移动或改变";
    }
    return "";
}

DurableFileIOError::DurableFileIOError(Operation operation, const std::string& path, int code)
    : Error(error_domain::posix, code, "%@失败：%@\n系统错误：%@",
            {localized(label(operation)), path, std::strerror(code)}, {{user_info_key::filePath, path}}),
      operation_(operation) {}

void DurableFileIO::setStepObserver(std::function<void(const std::string&)> observer) {
    stepObserver() = std::move(observer);
}

void DurableFileIO::forceDescriptor(int fd, const std::string& path, bool fullFlush) {
    if (retryingFsync(fd) != 0) fail(Op::syncContents, path, errno);
    if (fullFlush && retryingFullSync(fd) != 0) fail(Op::flushStorageCache, path, errno);
}

void DurableFileIO::requireNamedObject(const std::string& path, int fd) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) fail(Op::recheckObject, path, errno);
    if (!sameObject(opened, named)) fail(Op::verifyObjectUnchanged, path, ESTALE);
}

void DurableFileIO::requireDirectoryAlias(const std::string& alias, const struct stat& recorded,
                                          const std::string& resolved, int fd) {
    struct stat fresh {}, followed {}, opened {};
    if (::lstat(alias.c_str(), &fresh) != 0 || ::stat(alias.c_str(), &followed) != 0 || ::fstat(fd, &opened) != 0)
        fail(Op::recheckAlias, alias, errno);
    bool aliasUnchanged = sameObject(fresh, recorded);
    bool isDirectory = S_ISDIR(opened.st_mode);
    bool reachesDescriptor = opened.st_dev == followed.st_dev && opened.st_ino == followed.st_ino;
    if (!aliasUnchanged || !isDirectory || !reachesDescriptor) fail(Op::verifyAliasUnchanged, alias, ESTALE);
    requireNamedObject(resolved, fd);
}

void DurableFileIO::write(const std::string& bytes, const std::string& path) {
    const std::string parent = path_components::parent(path);
    const std::string name = path_components::lastComponent(path);
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) fail(Op::openObject, parent, errno);

    // Same folder as the target, so the final rename is one step on one volume.
    const std::string temporary = temporaryPrefix + uuid_text::random();
    UniqueFd file(::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) fail(Op::createTemporaryRecord, path, errno);
    // openat's mode is reduced by the umask; the record must be exactly owner-only.
    ::fchmod(file.fd, 0600);

    bool renamed = false;
    try {
        step("durable-write.created");
        writeAll(file.fd, bytes, path);
        step("durable-write.written");
        forceDescriptor(file.fd, path, true);
        step("durable-write.synced");

        struct stat target {};
        if (::fstatat(dir.fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(Op::inspectRecord, path, errno);
        } else if (!S_ISREG(target.st_mode)) {
            fail(Op::replaceNonRegularRecord, path, EINVAL);
        }
        // The folder must still be the one the temporary file was made in.
        requireNamedObject(parent, dir.fd);
        step("durable-write.before-rename");
        if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) fail(Op::saveRecord, path, errno);
        renamed = true;
    } catch (...) {
        if (!renamed) ::unlinkat(dir.fd, temporary.c_str(), 0);
        throw;
    }
    step("durable-write.renamed");
    // The rename is durable only once the folder's entry is on the device.
    forceDescriptor(dir.fd, parent, true);
    step("durable-write.folder-synced");
    requireNamedObject(parent, dir.fd);
    requireNamedObject(path, file.fd);
}

void DurableFileIO::syncDirectory(const std::string& path, bool resolvingAlias) {
    if (!resolvingAlias) {
        UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) fail(Op::openObject, path, errno);
        forceDescriptor(dir.fd, path, true);
        requireNamedObject(path, dir.fd);
        return;
    }
    struct stat recorded {};
    if (::lstat(path.c_str(), &recorded) != 0) fail(Op::inspectAlias, path, errno);
    std::string resolved = path_components::resolvingSymlinks(path);
    if (resolved.empty()) fail(Op::openObject, path, errno);
    UniqueFd dir(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) fail(Op::openObject, resolved, errno);
    requireDirectoryAlias(path, recorded, resolved, dir.fd);
    forceDescriptor(dir.fd, path, true);
    requireDirectoryAlias(path, recorded, resolved, dir.fd);
}

void DurableFileIO::syncTree(const std::string& path, const std::set<std::string>& excludingRootEntries,
                             bool allowParentAlias, TreeSyncBarrier barrier) {
    if (auto progress = TaskContext::current().progress) {
        progress->begin(DataTransferStage::synchronizing, "", "", "");
        progress->startTraversal(path, 0);
    }
    UniqueFd root(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) fail(Op::openObject, path, errno);
    struct stat st {};
    if (::fstat(root.fd, &st) != 0) fail(Op::inspectTree, path, errno);
    syncNode(root.fd, path, st.st_dev, excludingRootEntries, barrier);
    forceDescriptor(root.fd, path, true);
    // Files not forced one by one reach the device only through a sync of
    // the whole volume; the root's own flush does not carry them along.
    if (barrier != TreeSyncBarrier::everyFile) {
        int r;
        do r = fs_sync::syncFileSystem(root.fd);
        while (r != 0 && errno == EINTR);
        if (r != 0) fail(Op::flushStorageCache, path, errno);
    }
    requireNamedObject(path, root.fd);
    syncDirectory(path_components::parent(path), allowParentAlias);
    requireNamedObject(path, root.fd);
}

void DurableFileIO::syncNode(int fd, const std::string& path, dev_t device, const std::set<std::string>& exclusions,
                             TreeSyncBarrier barrier) {
    TaskContext::checkCancellation();
    reportActivity(path_components::lastComponent(path), false);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(Op::inspectEntry, path, errno);
    // A mounted volume inside the tree is never crossed or skipped.
    if (st.st_dev != device) fail(Op::nestedMountPoint, path, EXDEV);
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) {
        // A pipe holds no data of its own to force; Linux answers EINVAL for it.
        if (barrier == TreeSyncBarrier::everyFile && retryingFsync(fd) != 0 && !(S_ISFIFO(st.st_mode) && errno == EINVAL))
            fail(Op::syncContents, path, errno);
    } else if (S_ISDIR(st.st_mode)) {
        syncDirectoryEntries(fd, path, device, exclusions, barrier);
    } else {
        fail(Op::unsupportedFileType, path, ENOTSUP);
    }
    reportActivity(std::nullopt, true);
}

void DurableFileIO::syncDirectoryEntries(int fd, const std::string& path, dev_t device,
                                         const std::set<std::string>& exclusions, TreeSyncBarrier barrier) {
    int duplicate = ::dup(fd);
    if (duplicate < 0) fail(Op::openDirectoryStream, path, errno);
    DIR* stream = ::fdopendir(duplicate);
    if (!stream) {
        int saved = errno;
        ::close(duplicate);
        fail(Op::openDirectoryStream, path, saved);
    }
    struct StreamCloser {
        DIR* s;
        ~StreamCloser() { ::closedir(s); }
    } closer{stream};
    ::rewinddir(stream);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) fail(Op::readDirectory, path, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || isExcluded(name, exclusions)) continue;
        const std::string childPath = path_components::appending(path, name);
        struct stat named {};
        if (::fstatat(fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) fail(Op::inspectChild, childPath, errno);
        // A link is never followed and never forced.
        if (S_ISLNK(named.st_mode)) continue;
        // Sockets and devices cannot even be opened safely here; refuse them by type.
        if (!S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode) && !S_ISDIR(named.st_mode))
            fail(Op::unsupportedFileType, childPath, ENOTSUP);
        // A file or pipe that is not forced by itself needs no descriptor:
        // its type is checked above and its device here, which is all the
        // walk asks of it when one sync of the volume covers it.
        if (barrier != TreeSyncBarrier::everyFile && !S_ISDIR(named.st_mode)) {
            TaskContext::checkCancellation();
            reportActivity(name, false);
            if (named.st_dev != device) fail(Op::nestedMountPoint, childPath, EXDEV);
            reportActivity(std::nullopt, true);
            continue;
        }
        UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd < 0) fail(Op::openEntry, childPath, errno);
        struct stat opened {};
        if (::fstat(child.fd, &opened) != 0) fail(Op::inspectOpenedEntry, childPath, errno);
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            fail(Op::verifyEntryUnchanged, childPath, ESTALE);
        syncNode(child.fd, childPath, device, {}, barrier);
    }
    if (barrier != TreeSyncBarrier::fileSystem && retryingFsync(fd) != 0) fail(Op::syncContents, path, errno);
}

}  // namespace moorwick
