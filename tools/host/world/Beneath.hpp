#pragma once
// Reaching a world's files from the machine's root. The world's root owns
// its `/` and can leave links anywhere in it, so the machine's root never
// follows a path there: it opens each folder beneath a descriptor of the
// world's root, following no link and never leaving it, and acts on the
// name within the folder it opened.
#include <string>
#include <sys/types.h>

namespace moorwick::host::beneath {

// `relative` (no leading '/'; empty for `anchor` itself) opened beneath
// `anchor` without following any link. -1 with errno set (ELOOP for a link,
// EXDEV for a way out) when it cannot be.
int open(int anchor, const std::string& relative, int flags, mode_t mode = 0);

// The folder at `relative` beneath `anchor`, made (with `mode`, `uid` and
// `gid`) where missing, as are its missing parents (root's, 0755). A link in
// its place, or in the place of a parent, is removed first: the world's root
// may break its own world, but never lead the machine's root out of it.
// Something else in the way throws. Returns an O_PATH descriptor.
int makeFolder(int anchor, const std::string& relative, mode_t mode, uid_t uid, gid_t gid);

// An empty regular file at `relative`, made with its owner and exact mode
// when missing (a link in its place is removed first); its parent must exist.
void makeFile(int anchor, const std::string& relative, mode_t mode, uid_t uid, gid_t gid);

// A link at `relative` leading to `target`, unless something is there.
void makeLink(int anchor, const std::string& relative, const std::string& target);

// `relative` without leading, doubled or trailing slashes; a "." or ".."
// component throws.
std::string clean(const std::string& relative);

}  // namespace moorwick::host::beneath
