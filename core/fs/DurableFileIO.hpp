#pragma once
// Crash-safe replacement of small files and forcing of folders and copied
// trees to the storage device. Every step works on open descriptors and
// re-checks afterwards that the path still names the object it worked on: a
// path that was moved, replaced or redirected meanwhile is an error, never
// silently accepted. Small files and folders go through the platform's
// durable writer (`DurableFile`); the tree walk is here because it passes the
// running job's checkpoints and reports its progress.
#include "platform/files/DurableFile.hpp"

#include <set>
#include <string>
#include <sys/stat.h>

namespace moorwick {

enum class TreeSyncBarrier {
    everyFile,        // every regular file and FIFO is forced before its folder
    directoriesOnly,  // only folders are forced one by one
    fileSystem,       // nothing one by one: one sync of the whole volume covers every node
    // Nothing one by one and no walk: the caller made every node of the tree
    // itself, through folders it checked to be on the root's mount, so one
    // sync of the root's volume covers every node without looking at them.
    madeOnRootVolume,
    // fileSystem where one sync of the volume reaches every file, everyFile
    // on a file system in user space, whose sync may write nothing.
    fileSystemWhereItCovers,
};

// The durable writer and folder sync of the platform, and the forcing of a
// whole copied tree to the device.
class DurableFileIO : public DurableFile {
public:
    // Forces a whole tree (without the named root entries) and its parent
    // folder to the device. Stops with CancellationError when the task is
    // cancelled; reports to the running job's progress object.
    // `writtenSince`: a descriptor on the tree's volume that the caller
    // opened before it wrote the tree, or -1. A sync of the volume reports
    // through a descriptor every write the device refused since that
    // descriptor was opened; through one opened here it reports only the
    // failures no other sync of the volume has been told of, and another
    // program's sync may have been told first.
    static void syncTree(const std::string& path, const std::set<std::string>& excludingRootEntries = {},
                         bool allowParentAlias = false, TreeSyncBarrier barrier = TreeSyncBarrier::everyFile,
                         int writtenSince = -1);

private:
    static void syncNode(int fd, const std::string& path, dev_t device, const std::set<std::string>& exclusions,
                         TreeSyncBarrier barrier);
    static void syncDirectoryEntries(int fd, const std::string& path, dev_t device,
                                     const std::set<std::string>& exclusions, TreeSyncBarrier barrier);
};

}  // namespace moorwick
