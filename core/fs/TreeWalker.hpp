#pragma once
// The one walk over a folder tree: every object below a root, reached through
// open folder descriptors and never through a link. Each object's status is
// read through its folder's descriptor without following it, so a link is
// seen as the link; a folder is entered through a descriptor checked to be
// the folder its visit saw, so a swap between the visit and the descent is
// caught, never followed.
//
// A folder's listing is all or nothing: one that fails part-way is an error,
// never a shorter list. A folder deeper than the walk enters (past
// folder_depth::deepestFolderLevel, the root being the first) is one that
// cannot be entered, with ENAMETOOLONG. What happens on an error (an object
// whose status cannot be read, a folder that cannot be listed) is the
// caller's choice: by default the walk ends with it; a failure handler may
// leave the object out and go on.
//
// Scans visit before a folder's contents (and may prune or stop there);
// removals and sizes visit after them. The walk passes the job's checkpoint
// before every object, so pausing and cancelling reach it.
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/Error.hpp"

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct TreeWalkEntry {
    int parent = -1;           // the open folder that holds the object
    std::string name;
    std::string path;          // the root's path joined with relativePath
    std::string relativePath;  // below the root; empty for an object walked itself (walkObject)
    int depth = 1;             // 1 for the root's own contents, 0 for an object walked itself
    NodeStatus status;         // of `name` in `parent`, a link not followed

    bool isFolder() const;
    bool isLink() const;
    bool isRegularFile() const;
};

class TreeWalker {
public:
    // What a visit before a folder's contents answers.
    enum class Step {
        enter,         // walk the folder's contents (nothing to enter for other objects)
        skipContents,  // leave the folder's contents out
        stop,          // end the walk here, without an error
    };

    // The object the visit was about to see, or the folder whose listing failed.
    struct Failure {
        std::string path;
        std::string relativePath;  // empty for the root
        bool listing = false;      // the folder was found but could not be entered or listed in full
        Error error;
    };

    // Before each object, a folder before its contents. None: enter every folder.
    std::function<Step(const TreeWalkEntry&)> before;
    // After each folder the walk entered, once its contents are done (also when
    // the failure handler left some of them out).
    std::function<void(const TreeWalkEntry&)> after;
    // True leaves the object (or the folder's contents) out and goes on; false
    // ends the walk with the failure's error. None: every failure ends the walk.
    std::function<bool(const Failure&)> failed;
    // Passed before every object. By default the job's checkpoint (cancel and
    // pause); empty for walks that must finish whatever the job does.
    std::function<void()> checkpoint;
    // The names to visit in the open folder at `relativePath`, in their order,
    // for a walk that goes by what it expects a folder to hold (a recorded
    // tree) rather than by what the folder lists. None: the folder's listing.
    std::function<std::vector<std::string>(int folder, const std::string& relativePath)> names;
    // Objects deeper than this are neither listed nor visited.
    int maximumDepth = INT_MAX;
    // Names of a folder in byte order instead of the file system's.
    bool sortedNames = false;

    TreeWalker();

    // Walks what `root` holds; the root itself is not visited. Throws when the
    // root is not a folder that can be opened (a link to one included), and
    // when the walk ends with an error. False when a visit stopped the walk.
    bool walk(const std::string& root);
    // The same below an open folder, named `rootPath` in entries and errors.
    bool walk(int rootFolder, const std::string& rootPath);
    // Walks the object `name` of the open folder `parent` (named `path`),
    // visiting it too, and what it holds when it is a folder.
    bool walkObject(int parent, const std::string& name, const std::string& path);

private:
    bool walkFolder(int folder, const std::string& path, const std::string& relativePath, int depth);
    bool visit(int folder, const std::string& name, const std::string& path, const std::string& relativePath,
               int depth);
    // Returns when the failure handler leaves the object out; throws otherwise.
    void report(const std::string& path, const std::string& relativePath, bool listing, int error);
};

}  // namespace moorwick
