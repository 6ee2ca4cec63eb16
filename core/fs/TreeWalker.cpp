/*
 * Walks depth first by mutual recursion: walkFolder lists an open folder and hands each name to
 * visit, which reads its status, asks before, and calls walkFolder one level deeper for a folder.
 * A false return means a visit asked to stop, and it passes up through every level; errors go
 * through report, which returns to let the walk go on or throws. Each level holds its descriptor
 * until its contents are done.
 */
#include "core/fs/TreeWalker.hpp"

#include "core/jobs/MigrationExecution.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick {
namespace {

// O_NOFOLLOW refuses a link only as the last component, so links earlier in a root path are still
// followed. Children are opened by a single name, where it covers everything.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& base, const std::string& name) {
    // The root's relative path is empty, so its child "a" becomes "a", without a leading
    // separator.
    return base.empty() ? name : path_components::appending(base, name);
}

}  // namespace

bool TreeWalkEntry::isFolder() const { return S_ISDIR(status.mode); }
bool TreeWalkEntry::isLink() const { return S_ISLNK(status.mode); }
bool TreeWalkEntry::isRegularFile() const { return S_ISREG(status.mode); }

TreeWalker::TreeWalker() : checkpoint(&MigrationExecution::checkpoint) {}

bool TreeWalker::walk(const std::string& root) {
    UniqueFd folder(files::open(root.c_str(), kFolderFlags));
    if (folder.fd < 0) throw lastPosixError(root);
    return walk(folder.fd, root);
}

bool TreeWalker::walk(int rootFolder, const std::string& rootPath) {
    return maximumDepth < 1 || walkFolder(rootFolder, rootPath, "", 1);
}

bool TreeWalker::walkObject(int parent, const std::string& name, const std::string& path) {
    // Depth 0 puts the object's own contents at depth 1, the same as those of a walked root.
    return visit(parent, name, path, "", 0);
}

void TreeWalker::report(const std::string& path, const std::string& relativePath, bool listing, int error) {
    Failure failure{path, relativePath, listing, posixError(error, path)};
    if (!failed || !failed(failure)) throw failure.error;
}

bool TreeWalker::walkFolder(int folder, const std::string& path, const std::string& relativePath, int depth) {
    std::optional<std::vector<std::string>> listed;
    if (names) {
        listed = names(folder, relativePath);
    } else {
        listed = folder_names::listOf(folder);
        if (!listed) {
            report(path, relativePath, true, errno);
            return true;
        }
        if (sortedNames) std::sort(listed->begin(), listed->end());
    }
    for (const auto& name : *listed)
        if (!visit(folder, name, joined(path, name), joined(relativePath, name), depth)) return false;
    return true;
}

bool TreeWalker::visit(int folder, const std::string& name, const std::string& path, const std::string& relativePath,
                       int depth) {
    if (checkpoint) checkpoint();
    TreeWalkEntry entry{folder, name, path, relativePath, depth, {}};
    // Read through the folder without following: a link is the link, and
    // nothing is opened, so a pipe cannot block the walk and an unreadable
    // object is still seen.
    if (NodeStatus::ofChild(folder, name, entry.status) != 0) {
        report(path, relativePath, false, errno);
        return true;
    }
    const Step step = before ? before(entry) : Step::enter;
    if (step == Step::stop) return false;
    if (step == Step::skipContents || !entry.isFolder()) return true;
    // A folder at maximumDepth matches neither branch: its contents are left out silently, without
    // an error.
    if (depth < maximumDepth && static_cast<size_t>(depth) >= folder_depth::deepestFolderLevel) {
        // Entered, the folder would be the walk's (depth + 1)th open one, the
        // root's the first: past the deepest, the thread's stack runs out.
        report(path, relativePath, true, ENAMETOOLONG);
    } else if (depth < maximumDepth) {
        UniqueFd contents(files::openat(folder, name.c_str(), kFolderFlags));
        NodeStatus opened;
        if (contents.fd < 0 || NodeStatus::ofDescriptor(contents.fd, opened) != 0) {
            report(path, relativePath, true, errno);
        } else if (opened.device != entry.status.device || opened.inode != entry.status.inode) {
            // Another folder (or a link) took the name after the visit saw it.
            report(path, relativePath, true, ESTALE);
        } else if (!walkFolder(contents.fd, path, relativePath, depth + 1)) {
            return false;
        }
    }
    // Also reached when maximumDepth or a tolerated failure kept the contents out, so after must
    // not assume they were visited. skipContents and a stop from below return earlier.
    if (after) after(entry);
    return true;
}

}  // namespace moorwick
