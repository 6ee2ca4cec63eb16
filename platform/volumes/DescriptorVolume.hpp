#pragma once
// The mount flags of the volume that holds an open descriptor (the
// descriptor's own mount, read without any path lookup), as VolumeFacts.hpp
// defines them. Asked before every write of a tree copy, so the answer is
// cached per mount and refreshed whenever the mount table or the disk
// registry (which carries the ignore-ownership state) changes.
#include <cstdint>

namespace moorwick::volume_facts {

// Returns 0 and sets `flags` (mount_flag bits); -1 with errno on failure.
int mountFlagsOfDescriptor(int fd, uint32_t& flags);

}  // namespace moorwick::volume_facts
