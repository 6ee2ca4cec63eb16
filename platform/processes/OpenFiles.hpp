#pragma once
// What every process the program can see holds open, read from the kernel's
// process table in one pass: each descriptor, the working and root folders,
// the executable and every file mapped into memory, with the identity of the
// object held (device and inode) as well as its name. A look for the
// processes holding anything of a folder can match them all against the
// folder at once instead of walking it first.
//
// A name is the one the holder sees: a process of another mount namespace
// (a sandboxed or containerised program) or of another root names what it
// holds by its own mounts, so a name means something only with that
// process's mount table (mountsOf) and is proven only by looking it up
// where that process sees it (lookUp).
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace moorwick::open_files {

struct HeldObject {
    // The descriptor's number, or "cwd", "rtd", "txt" (the executable) or
    // "mem" (a file mapped into memory), as a lister of open files names them.
    std::string descriptor;
    // 'r', 'w' or 'u' (both) for a descriptor. For a mapping: 'w' when one of
    // the process's mappings of the file is shared and writable, 's' when one
    // is shared but not writable now (it may be made writable where the file
    // was opened for writing: only the detailed table tells), 'r' else.
    // ' ' where no mode applies.
    char access = ' ';
    // The name the kernel gives the object now, as the holder sees it and as
    // the kernel writes it: a removed file's last name carries the mark
    // " (deleted)", which a file may also have in its very name.
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // Whether device, inode and link count are the object's own, as stat
    // tells them. A mapping's come from the mapping table, whose device is
    // the file system's (on btrfs not the subvolume's, which stat gives) and
    // which tells no link count.
    bool stated = false;
    nlink_t links = 0;
    bool directory = false;
    // A mapping of code to run (a library, a plugin).
    bool code = false;
    // A mapping's first range in the table ("start-end"), by which the
    // process's map_files folder names it.
    std::string range;

    // Removed since it was opened: no name leads to it any more. Only its
    // link count says so, never its name.
    bool removed() const { return stated && links == 0; }
};

// The mount table a process's names are read against: its mount namespace
// and its root folder.
struct View {
    uint64_t mountNamespace = 0;  // 0: not known
    dev_t rootDevice = 0;
    ino_t rootInode = 0;
    bool operator==(const View&) const = default;
    bool operator<(const View& o) const {
        return std::tie(mountNamespace, rootDevice, rootInode) < std::tie(o.mountNamespace, o.rootDevice, o.rootInode);
    }
};

struct HoldingProcess {
    int32_t pid = 0;
    std::string command;
    std::vector<HeldObject> objects;
    // Nothing when it could not be read: its names are read against a table
    // of its own.
    std::optional<View> view;
};

// Every process but those that end meanwhile or whose table this process may
// not read (a lister run with the same rights sees no more of them), and
// `leavingOut` (whose tables are not even read). Nothing when the process
// table itself cannot be read.
std::optional<std::vector<HoldingProcess>> heldObjects(std::optional<int32_t> leavingOut = std::nullopt);

// This process's own view.
std::optional<View> ownView();

// A mounted file system as the mount table records it: the folder of the
// file system shown (its root within the device) and where it is shown.
struct Mount {
    dev_t device = 0;
    std::string root;
    std::string mountPoint;
};

// The mount table of this process, in its order (a later mount at a place
// covers an earlier one). Nothing when it cannot be read.
std::optional<std::vector<Mount>> mounts();

// The mount table process `pid` sees, its mount points named from its own
// root. Nothing when it cannot be read (it ended, or is not this process's
// to read).
std::optional<std::vector<Mount>> mountsOf(int32_t pid);

// The status of what `path` names where process `pid` sees it (its root, its
// mounts; a final link not followed). Nothing when the name leads nowhere
// there or cannot be looked up.
std::optional<struct stat> lookUp(int32_t pid, const std::string& path);

// The status of the object process `pid` maps at `range`, stated through
// the mapping itself. Nothing when the system does not let this process ask
// (it keeps that to a process with the right to checkpoint others) or the
// mapping is gone.
std::optional<struct stat> mapped(int32_t pid, const std::string& range);

// Whether process `pid` maps the object shared and may write it through
// that mapping now or once it makes it writable; nothing when its detailed
// table cannot be read.
std::optional<bool> mapsForWriting(int32_t pid, dev_t device, ino_t inode);

}  // namespace moorwick::open_files
