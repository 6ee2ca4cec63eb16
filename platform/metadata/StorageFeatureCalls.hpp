#pragma once
// The feature calls a destination test makes on a probe file, in this
// system's form: an access control list, a second name, the resource-fork
// attribute, and the object's file flags. Each returns 0 on success or -1
// with errno set.
#include <cstdint>
#include <optional>

namespace moorwick::storage_feature {

// Applies an access control list equivalent to the file's mode; a file system
// without ACL support refuses with ENOTSUP.
int applyAccessControlList(int fd);
// Gives the file `existing` of `directory` the second name `added` there; a
// file system that keeps no hard links refuses with ENOTSUP.
int addHardLink(int directory, const char* existing, const char* added);
// Writes an empty resource-fork attribute ("com.apple.ResourceFork").
int writeEmptyResourceFork(int fd);
// The file's flags word; true in `immutable` when it may not be changed.
int readFlags(int fd, uint32_t& flags, bool& immutable);

}  // namespace moorwick::storage_feature
