/*
 * Deletes bottom-up: the walk unlinks other objects as it meets them and each folder on the way
 * back up, once its contents are gone. The root is not part of its own walk, so it goes last, by
 * path.
 */
#include "core/fs/TreeRemoval.hpp"

#include "core/fs/TreeWalker.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/Error.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::tree_removal {
namespace {

void removeAt(int parent, const std::string& name, bool folder, const std::string& path) {
    if (files::unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        throw lastPosixError(path);
}

}  // namespace

void remove(const std::string& path) {
    NodeStatus status;
    if (NodeStatus::ofPath(path, status) != 0) {
        if (errno == ENOENT) return;
        throw lastPosixError(path);
    }
    if (S_ISDIR(status.mode)) {
        TreeWalker walk;
        walk.checkpoint = nullptr;
        // Only an object that has vanished is left out. A folder swapped during the walk is
        // reported as ESTALE, which ends the removal.
        walk.failed = [](const TreeWalker::Failure& failure) { return failure.error.isPosix(ENOENT); };
        walk.before = [](const TreeWalkEntry& entry) {
            if (!entry.isFolder()) removeAt(entry.parent, entry.name, false, entry.path);
            return TreeWalker::Step::enter;
        };
        walk.after = [](const TreeWalkEntry& entry) { removeAt(entry.parent, entry.name, true, entry.path); };
        try {
            walk.walk(path);
        } catch (const Error& error) {
            // ENOENT gets here when the root could not be opened. A second lookup must also find
            // nothing before that counts as done.
            if (!(error.isPosix(ENOENT) && NodeStatus::ofPath(path, status) != 0 && errno == ENOENT)) throw;
            return;  // the folder itself went while the removal ran
        }
    }
    removeAt(AT_FDCWD, path, S_ISDIR(status.mode), path);
}

}  // namespace moorwick::tree_removal
