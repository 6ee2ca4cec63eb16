#pragma once
// Crash-safe replacement of small files and forcing of folders and copied
// trees to the storage device. Every step works on open descriptors and
// re-checks afterwards that the path still names the object it worked on: a
// path that was moved, replaced or redirected meanwhile is an error, never
// silently accepted.
#include "platform/portable/Error.hpp"

#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace moorwick {

enum class TreeSyncBarrier {
    everyFile,        // every regular file and FIFO is forced before its folder
    directoriesOnly,  // only folders are forced one by one
    fileSystem,       // nothing one by one: one sync of the whole volume covers every node
};

class DurableFileIOError : public Error {
public:
    enum class Operation {
        createTemporaryRecord,
        writeRecord,
        replaceNonRegularRecord,
        inspectRecord,
        saveRecord,
        inspectTree,
        inspectAlias,
        inspectEntry,
        nestedMountPoint,
        openDirectoryStream,
        readDirectory,
        inspectChild,
        openEntry,
        inspectOpenedEntry,
        verifyEntryUnchanged,
        unsupportedFileType,
        syncContents,
        flushStorageCache,
        openObject,
        recheckObject,
        verifyObjectUnchanged,
        recheckAlias,
        verifyAliasUnchanged,
    };
    // The Chinese label of a step (untranslated).
    static const char* label(Operation operation);

    DurableFileIOError(Operation operation, const std::string& path, int code);
    Operation operation() const { return operation_; }

private:
    Operation operation_;
};

class DurableFileIO {
public:
    // Prefix of the temporary file beside every durably written file.
    static constexpr const char* temporaryPrefix = ".moorwick-write-";

    // Replaces the file at `path` so that after a crash it holds the complete
    // old or the complete new content; returns once both the data and the
    // folder entry are on the device. The file is readable by its owner only.
    static void write(const std::string& bytes, const std::string& path);

    // Forces one folder's entries to the device. With `resolvingAlias` the path
    // may be a symbolic link to the folder, which is followed and verified.
    static void syncDirectory(const std::string& path, bool resolvingAlias = false);

    // Forces a whole tree (without the named root entries) and its parent
    // folder to the device. Stops with CancellationError when the task is
    // cancelled; reports to the running job's progress object.
    static void syncTree(const std::string& path, const std::set<std::string>& excludingRootEntries = {},
                         bool allowParentAlias = false, TreeSyncBarrier barrier = TreeSyncBarrier::everyFile);

    // Called with the name of each step of `write` as it is reached (the same
    // names as its fault points); lets tests interfere at an exact moment.
    static void setStepObserver(std::function<void(const std::string& step)> observer);

private:
    static void syncNode(int fd, const std::string& path, dev_t device, const std::set<std::string>& exclusions,
                         TreeSyncBarrier barrier);
    static void syncDirectoryEntries(int fd, const std::string& path, dev_t device,
                                     const std::set<std::string>& exclusions, TreeSyncBarrier barrier);
    static void requireNamedObject(const std::string& path, int fd);
    static void requireDirectoryAlias(const std::string& alias, const struct stat& recorded,
                                      const std::string& resolved, int fd);
    static void forceDescriptor(int fd, const std::string& path, bool fullFlush);
};

}  // namespace moorwick
