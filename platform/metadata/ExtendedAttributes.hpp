#pragma once
// Extended attributes as the program names them ("com.apple.quarantine",
// "com.apple.ResourceFork"). Linux keeps attributes of ordinary users in the
// "user." namespace, so a program name N is stored as "user.N" and listed back
// as N. Attributes of the kernel's other namespaces ("security.capability",
// "trusted.*", "btrfs.*") keep their full names, so every attribute a listing
// shows can be recorded, compared and written back (writing may need rights
// the process lacks). A user attribute whose own name starts like a kernel
// name keeps its "user." prefix. The ACL entries ("system.posix_acl_*") are
// not listed: ACLs are read and written as such.
// Every call reports failure as -1 with errno set, like the system calls, and
// a missing attribute as errno == kNoAttribute.
#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::xattr {

// The errno of "no such attribute".
inline constexpr int kNoAttribute = ENODATA;

// Path forms never follow a final symbolic link.
ssize_t get(const std::string& path, const std::string& name, void* buffer, size_t size);
int set(const std::string& path, const std::string& name, const void* value, size_t size);
int remove(const std::string& path, const std::string& name);
// The raw NUL-separated list of program names (size query with buffer null).
ssize_t list(const std::string& path, char* buffer, size_t size);

// Descriptor forms.
ssize_t fget(int fd, const std::string& name, void* buffer, size_t size);
int fset(int fd, const std::string& name, const void* value, size_t size);
int fremove(int fd, const std::string& name);
ssize_t flist(int fd, char* buffer, size_t size);

// One listing of an open object: its program names (NUL-separated, as flist
// gives them) and whether it carries a POSIX access or default ACL, which the
// kernel lists beside the attributes. A reader that knows the object has no
// ACL needs no separate probe for one.
struct Listing {
    std::string names;
    bool hasAcl = false;
};
int flistWithAcl(int fd, Listing& out);

// The same of `child` in the open folder `dir`, and one attribute's value
// there, without opening it or following a final link (-1 with ENOSYS where
// the kernel cannot, the caller then opens it).
int listAtWithAcl(int dir, const std::string& child, Listing& out);
ssize_t getAt(int dir, const std::string& child, const std::string& name, void* buffer, size_t size);

// Convenience: the names as a vector (empty on failure, errno set).
std::vector<std::string> names(const std::string& path);
std::vector<std::string> fnames(int fd);

}  // namespace moorwick::xattr
