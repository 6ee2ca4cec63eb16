#pragma once
// The extended access control list of a file or folder as one text, the form
// in which the program copies and compares it. On Linux the extended part is
// the POSIX access ACL beyond the owner, group and other entries, plus a
// folder's default ACL; "none" means the object has only its mode bits.
// Calls return 0 on success and -1 with errno on failure; a file system
// without ACL support fails with ENOTSUP.
#include <optional>
#include <string>

namespace moorwick::acl {

// Reads the extended ACL of `path` (a final symbolic link is not followed:
// a link has none). `text` is nullopt when there is no extended ACL.
int read(const std::string& path, std::optional<std::string>& text);

// Replaces the extended ACL of `path`: nullopt removes every extended entry
// (the mode bits stay). A path's access entries always follow its current
// mode for owner and other.
int write(const std::string& path, const std::optional<std::string>& text);

// The same on an open regular file (access ACL only; files have no default ACL).
int fread(int fd, std::optional<std::string>& text);
int fwrite(int fd, const std::optional<std::string>& text);

// The extended ACL of any open descriptor, in the form `read` gives: a
// folder's default ACL is included (reached through the descriptor, not a
// path); a descriptor of a symbolic link (opened as a path only) has none.
int readDescriptor(int fd, std::optional<std::string>& text);

// `read` and `write` of an open folder, its default ACL included, reached
// through the descriptor whatever the folder's path now is.
int readFolder(int fd, std::optional<std::string>& text);
int writeFolder(int fd, const std::optional<std::string>& text);

// The extended ACL, in the form `read` gives, that an object of mode `mode`
// receives when it is made in a folder whose ACL is `folderText`: the
// folder's default ACL becomes its access ACL, limited by the mode for the
// owner, the group class and others, and, for a folder, its default ACL too.
// nullopt when the folder has no default ACL (nothing is inherited).
int inherited(const std::optional<std::string>& folderText, unsigned mode, bool isDirectory,
              std::optional<std::string>& text);

}  // namespace moorwick::acl
