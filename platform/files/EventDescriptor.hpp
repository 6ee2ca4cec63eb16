#pragma once
// A descriptor that holds on to a file-system object without the right to
// read it (a Mac opens such descriptors "for events only"): it can be opened
// on a folder whose mode is 000, stat'ed, used as the base of *at() calls and
// have its mode changed.
#include <sys/types.h>

#include <string>

namespace moorwick::event_descriptor {

// openat(dirfd, path) of a directory for events, never following a final link.
// Returns -1 with errno set on failure.
int openDirectory(int dirfd, const char* path);
// Changes the mode of the object behind an event descriptor. -1 with errno.
int changeMode(int fd, mode_t mode);

// The path the system currently knows for the object behind a descriptor.
// Returns false with errno set on failure.
bool currentPath(int fd, std::string& path);

}  // namespace moorwick::event_descriptor
