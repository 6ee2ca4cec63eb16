#pragma once
// Entries of an object's extended access control list that deny deleting
// it, as a Mac puts on the folders of the home folder that the system keeps
// ("everyone deny delete"). POSIX ACLs on Linux only grant, so these deny
// entries are kept beside them, one per line ("<who> deny <right>,<right>")
// in the object's attribute "moorwick.acl.deny"; the mode bits and the POSIX
// entries are unaffected. A symbolic link carries none.
#include <string>

namespace moorwick::delete_denial {

// Whether an entry denies deleting the object at `path` (a final symbolic
// link is not followed). An object whose entries cannot be read has none.
bool deniesDelete(const std::string& path);

// Adds (deny) or removes (!deny) the entry "group:everyone deny delete" on
// the object at `path`; other entries stay. 0, or -1 with errno.
int setDeniesDelete(const std::string& path, bool deny);

}  // namespace moorwick::delete_denial
