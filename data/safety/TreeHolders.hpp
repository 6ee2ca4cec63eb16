#pragma once
// The processes holding anything of a folder tree, found from one reading of
// the process table: every descriptor, working folder, executable and mapped
// file of every process is matched against the tree by where its file system
// shows it, and the tree is walked only when that cannot tell, as for a file
// with more than one name (a hard link elsewhere may name a file of the tree)
// or one the mount table does not place. The answer is in the fields of a
// lister of open files, one a line ('p' process, 'c' command, 'f' descriptor,
// 'a' access), for DataOperationSafety::writerProcesses to judge.
#include "platform/processes/OpenFiles.hpp"

#include <set>
#include <string>
#include <vector>

namespace moorwick::tree_holders {

// The listing for the folder at `root` (a folder, not followed if a link).
// Throws DataOperationSafetyFailure: inspection when the tables cannot be
// read, accessDenied (naming the folder) when the tree must be walked and
// a folder of it cannot be read, unless it is one of `closedRootEntries`
// right below the root (the system's own items of a volume, which no
// lister reads either).
std::string listing(const std::string& root, const std::set<std::string>& closedRootEntries = {});

// The same from given tables, for tests.
std::string listingOf(const std::string& root, const std::vector<open_files::HoldingProcess>& processes,
                      const std::vector<open_files::Mount>& mounts,
                      const std::set<std::string>& closedRootEntries = {});

}  // namespace moorwick::tree_holders
