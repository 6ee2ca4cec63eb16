#pragma once
// The mark a folder the program makes for a transfer carries from the moment
// it exists (a copy's root, a staging folder, a private mount point) until the
// journal knows its identity. Between the making and that journal write a
// kill leaves a folder that only its name ties to the transfer, and a name is
// no proof: a person's folder, or one a damaged journal points to, may carry
// it. The mark is an extended attribute holding the folder's own name; only a
// folder that carries it (or whose identity the journal holds) is removed as
// the program's own. A volume that keeps no extended attributes (exFAT here)
// takes no mark; there the empty folder under its recorded parent is all the
// evidence there is, and the callers say so.
#include "platform/portable/UniqueFd.hpp"

#include <string>
#include <sys/types.h>

namespace moorwick::made_folder_mark {

// The attribute's name as the program names attributes.
inline constexpr const char* attributeName = "com.moorwick.made-folder";

// Makes the folder `name` in the open folder `parent`, exclusively, and marks
// it through its own descriptor, which is returned. Throws the POSIX error of
// the making or the opening; an unmarkable volume is no failure.
UniqueFd make(int parent, const std::string& name, mode_t mode);
// The same by path: the folder is made at `path` and closed again.
void make(const std::string& path, mode_t mode);

// Marks the open folder `fd` as the folder `name` the program made; false
// when its volume keeps no attributes. Throws any other failure.
bool mark(int fd, const std::string& name);

// Takes the mark off once the journal holds the folder's identity, and from a
// folder that became the user's data. Best effort: a mark left behind names
// a folder the journal knows anyway, and no scan or comparison sees it.
void clear(int fd) noexcept;
void clear(const std::string& path) noexcept;

enum class Evidence {
    marked,      // the folder carries the mark with its own name
    unmarked,    // it carries none, or another folder's
    unmarkable,  // its volume keeps no attributes at all
};
// What the folder at `path` (never followed when it is a link) carries.
// Throws when the folder cannot be opened.
Evidence of(const std::string& path);
Evidence of(int fd, const std::string& name);

}  // namespace moorwick::made_folder_mark
