#include "core/fs/DurableFileIO.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Op = DurableFileIOError::Operation;

[[noreturn]] void fail(Op op, const std::string& path, int code) { throw DurableFileIOError(op, path, code); }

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

}  // namespace

void DurableFileIO::syncTree(const std::string& path, const std::set<std::string>& excludingRootEntries,
                             bool allowParentAlias, TreeSyncBarrier barrier, int writtenSince) {
    if (auto progress = TaskContext::current().progress) {
        progress->begin(DataTransferStage::synchronizing, "", "", "");
        progress->startTraversal(path, 0);
    }
    UniqueFd root(files::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) fail(Op::openObject, path, errno);
    struct stat st {};
    if (files::fstat(root.fd, &st) != 0) fail(Op::inspectTree, path, errno);
    // Decided on the root that is forced, not on whatever its path names.
    if (barrier == TreeSyncBarrier::fileSystemWhereItCovers)
        barrier = fs_sync::syncCoversEveryFile(root.fd) ? TreeSyncBarrier::fileSystem : TreeSyncBarrier::everyFile;
    if (barrier != TreeSyncBarrier::madeOnRootVolume) syncNode(root.fd, path, st.st_dev, excludingRootEntries, barrier);
    else TaskContext::checkCancellation();
    if (barrier == TreeSyncBarrier::everyFile) {
        forceDescriptor(root.fd, path);
        requireNamedObject(path, root.fd);
        syncDirectory(path_components::parent(path), allowParentAlias);
        requireNamedObject(path, root.fd);
        return;
    }
    // Files not forced one by one reach the device only through a sync of
    // the whole volume. That sync carries the root folder along, and the
    // root's entry in its folder when the folder is on the same volume and the
    // entry is found there before the sync and after it; a folder of another
    // volume (a mount point's) is forced by itself.
    const std::string parent = path_components::parent(path);
    struct stat folder {};
    const bool entryCovered = !allowParentAlias && files::lstat(parent.c_str(), &folder) == 0 &&
                              S_ISDIR(folder.st_mode) && folder.st_dev == st.st_dev;
    if (entryCovered) requireNamedObject(path, root.fd);
    else forceDescriptor(root.fd, path);
    struct stat watched {};
    const int syncThrough =
        writtenSince >= 0 && files::fstat(writtenSince, &watched) == 0 && watched.st_dev == st.st_dev ? writtenSince
                                                                                                       : root.fd;
    if (files::retryingInterrupted([&] { return fs_sync::syncFileSystem(syncThrough); }) != 0)
        fail(Op::flushStorageCache, path, errno);
    requireNamedObject(path, root.fd);
    if (entryCovered) return;
    syncDirectory(parent, allowParentAlias);
    requireNamedObject(path, root.fd);
}

void DurableFileIO::syncNode(int fd, const std::string& path, dev_t device, const std::set<std::string>& exclusions,
                             TreeSyncBarrier barrier) {
    TaskContext::checkCancellation();
    reportActivity(path_components::lastComponent(path), false);
    struct stat st {};
    if (files::fstat(fd, &st) != 0) fail(Op::inspectEntry, path, errno);
    // A mounted volume inside the tree is never crossed or skipped.
    if (st.st_dev != device) fail(Op::nestedMountPoint, path, EXDEV);
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) {
        // A pipe holds no data of its own to force; Linux answers EINVAL for it.
        if (barrier == TreeSyncBarrier::everyFile && files::fsyncRetrying(fd) != 0 &&
            !(S_ISFIFO(st.st_mode) && errno == EINVAL))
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
        if (files::fstatat(fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
            fail(Op::inspectChild, childPath, errno);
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
        UniqueFd child(files::openat(fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd < 0) fail(Op::openEntry, childPath, errno);
        struct stat opened {};
        if (files::fstat(child.fd, &opened) != 0) fail(Op::inspectOpenedEntry, childPath, errno);
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            fail(Op::verifyEntryUnchanged, childPath, ESTALE);
        syncNode(child.fd, childPath, device, {}, barrier);
    }
    if (barrier != TreeSyncBarrier::fileSystem && files::fsyncRetrying(fd) != 0) fail(Op::syncContents, path, errno);
}

}  // namespace moorwick
