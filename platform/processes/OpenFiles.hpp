#pragma once
// What every process the program can see holds open, read from the kernel's
// process table in one pass: each descriptor, the working and root folders,
// the executable and every file mapped into memory, with the identity of the
// object held (device and inode) as well as its name. A look for the
// processes holding anything of a folder can match them all against the
// folder at once instead of walking it first.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::open_files {

struct HeldObject {
    // The descriptor's number, or "cwd", "rtd", "txt" (the executable) or
    // "mem" (a file mapped into memory), as a lister of open files names them.
    std::string descriptor;
    // 'r', 'w' or 'u' (both) for a descriptor; ' ' where no mode applies.
    char access = ' ';
    // The name the kernel gives the object now; a removed file keeps its
    // last name and `removed` is set.
    std::string path;
    bool removed = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Known only where the object itself was stated (descriptors, folders,
    // the executable); 0 for a mapping.
    nlink_t links = 0;
    bool directory = false;
};

struct HoldingProcess {
    int32_t pid = 0;
    std::string command;
    std::vector<HeldObject> objects;
};

// Every process but those that end meanwhile or whose table this process may
// not read (a lister run with the same rights sees no more of them).
// Nothing when the process table itself cannot be read.
std::optional<std::vector<HoldingProcess>> heldObjects();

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

}  // namespace moorwick::open_files
