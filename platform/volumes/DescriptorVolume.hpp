#pragma once
// The mount flags of the volume that holds an open descriptor (the
// descriptor's own mount, read without any path lookup), as VolumeFacts.hpp
// defines them. Asked before every write of a tree copy, so the answer is
// cached per mount and refreshed whenever the mount table or the disk
// registry (which carries the ignore-ownership state) changes.
#include <cstdint>
#include <optional>
#include <string>

namespace moorwick::volume_facts {

// Returns 0 and sets `flags` (mount_flag bits); -1 with errno on failure.
int mountFlagsOfDescriptor(int fd, uint32_t& flags);

// The two halves of the same question, for callers that keep the answers per
// mount for the length of one long operation: the mount an open descriptor is
// on (one status read), and the flags of a mount by its id.
int mountOfDescriptor(int fd, uint64_t& mountID);
int mountFlagsOfMount(uint64_t mountID, uint32_t& flags);

// The type of the file system an open descriptor is on, as a Mac names it
// (MountEntry::fileSystemType: "apfs", "exfat", "msdos", ...); none, with
// errno, when its mount is not found.
std::optional<std::string> fileSystemTypeOfDescriptor(int fd);

}  // namespace moorwick::volume_facts
