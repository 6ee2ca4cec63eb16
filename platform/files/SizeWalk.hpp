#pragma once
// The file-tree walk behind folder sizes: every object below a root in one
// pass, links never followed (not even a root that is one), other volumes
// mounted below the root not entered, the working folder never changed. It
// reports what it meets, one entry at a time, with the stat data it already
// read (a regular file's size, a folder's device); it reads no more than one
// status per regular file and per folder, and keeps no memory per file: what
// it holds grows with the depth of the tree and the folders of the folders
// it is in, never with the number of files.
//
// A folder comes as `folder` before its contents and as `folderDone` after
// them (also when its contents were left out or it is another volume's root);
// a folder that cannot be read comes as `folder` and then `unreadableFolder`
// instead. The order of a folder's contents is not fixed.
#include <cstdint>
#include <string_view>

namespace moorwick::size_walk {

enum class Kind {
    file,              // a regular file; `size` is its logical size
    folder,            // a folder, before its contents
    folderDone,        // a folder, after its contents
    unreadableFolder,  // a folder whose contents could not be listed; `error`
    cycle,             // a folder that is one of the folders it lies in; `error`
    error,             // an object that could not be walked; `error`
    noStatus,          // an object whose status could not be read; `error`
    link,              // a symbolic link, not followed
    other,             // a socket, pipe or device
};

struct Entry {
    Kind kind = Kind::other;
    int level = 0;          // 0 for the root
    std::string_view path;  // the root as given, then "/" and the names below it; valid during the visit
    int error = 0;          // an errno value, for the kinds that carry one
    bool hasStatus = false;  // `size` and `device` were read
    int64_t size = 0;
    uint64_t device = 0;
};

// Folders deeper than this below the root are not entered: they come as
// `unreadableFolder` with ENAMETOOLONG, so a hostile tree cannot take every
// descriptor of the process (one is held per level).
inline constexpr int maximumDepth = 128;

class Visitor {
public:
    virtual ~Visitor() = default;
    // Asked before every entry; false ends the walk at once (a cancelled task).
    virtual bool proceed() = 0;
    // Sees one entry; for a `folder`, false leaves its contents out.
    virtual bool visit(const Entry& entry) = 0;
};

// Walks `root`. Never throws; every failure is an entry.
void walk(const std::string_view root, Visitor& visitor);

}  // namespace moorwick::size_walk
