#pragma once
// Hashing a file's bytes where they lie, through a read-only mapping of its
// pages, instead of copying each buffer out of the page cache first: for a
// reader that looks at every byte once, that copy costs about as much
// processor time as the hash itself does on this hardware.
//
// A page that cannot be delivered while it is hashed (the file shortened
// meanwhile, a pulled drive) ends the reading as a failure instead of
// ending the process: the fault is caught only while this thread hashes a
// window it mapped, anything else goes to the handler that was in place.
#include "platform/portable/Sha256.hpp"

#include <cstdint>

namespace moorwick::mapped_reading {

// Adds the bytes [offset, offset + length) of the open file `fd` to `hash`,
// in order. False (errno set) when a window cannot be mapped or one of its
// pages faults: `hash` then holds a partial, unknown prefix and must not be
// used. A range that runs past the file's end faults at the end.
bool hashRange(int fd, int64_t offset, int64_t length, Sha256& hash);

// The bytes hashed through mappings since the process began: reading that
// the kernel's count of bytes returned by read calls does not see.
int64_t bytesHashed();

}  // namespace moorwick::mapped_reading
