#pragma once
// The processes holding anything of a folder tree, found from one reading of
// the process table: every descriptor, working and root folder, executable
// and mapped file of every process, in every mount namespace, is matched
// against the tree by device and inode. A name is only a quick way to the
// answer, read with the mount table of the process that holds the object
// and proven by looking it up where that process sees it; whatever a name
// cannot prove (a second name of a file, a name that no longer leads to the
// object, a mapping whose table names the file system rather than the
// subvolume) is looked for in the tree itself, and a removed file is told by
// its link count alone, never by its name.
#include "platform/processes/OpenFiles.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick::tree_holders {

// What one process holds of the tree: each object named as it lies in the
// tree where that is known (else as the process names it). A mapping's mode
// is settled: 'w' when the process may write the file through it (or that
// cannot be read), 'r' else.
struct Holder {
    int32_t pid = 0;
    std::string command;
    std::vector<open_files::HeldObject> objects;
};

// How a process uses what it holds: it reads it, may write it (a descriptor
// open for writing or of an unknown mode, a mapping it may write through),
// runs it (its executable, code it maps) or stands inside it (its working or
// root folder, a folder it holds open).
enum class Use { reads, writes, runs, within };
Use useOf(const open_files::HeldObject& object);

// What a look reads; the system's (system()), or a test's own.
struct Tables {
    std::vector<open_files::HoldingProcess> processes;
    // This process's mount table and view.
    std::vector<open_files::Mount> mounts;
    std::optional<open_files::View> view;
    std::function<std::optional<std::vector<open_files::Mount>>(int32_t pid)> mountsOf;
    std::function<std::optional<struct stat>(int32_t pid, const std::string& path)> lookUp;
    std::function<std::optional<struct stat>(int32_t pid, const std::string& range)> mapped;
    std::function<std::optional<bool>(int32_t pid, dev_t device, ino_t inode)> mapsForWriting;

    // Every process but `leavingOut`. Throws
    // DataOperationSafetyFailure::inspection (naming `path`) when the tables
    // cannot be read.
    static Tables system(const std::string& path, std::optional<int32_t> leavingOut = std::nullopt);
};

// How far a look reaches: the tree below the root, or, the root being where
// a file system is shown, every object of that file system wherever it is
// named, a removed file still held open included, as a lister asked about a
// whole file system counts them. Volumes mounted below the root count in
// both.
enum class Reach { tree, fileSystem };

// The holders of the folder at `root` (a folder, not followed if a link),
// this process left out. Throws DataOperationSafetyFailure: inspection when
// the tables cannot be read, accessDenied (naming the folder) when the tree
// must be walked and a folder of it cannot be read, unless it is one of
// `closedRootEntries` right below the root (the system's own items of a
// volume, which no lister reads either).
std::vector<Holder> holders(const std::string& root, const std::set<std::string>& closedRootEntries = {},
                            Reach reach = Reach::tree);

// The same from given tables.
std::vector<Holder> holdersIn(const std::string& root, const Tables& tables,
                              const std::set<std::string>& closedRootEntries = {}, Reach reach = Reach::tree);

}  // namespace moorwick::tree_holders
