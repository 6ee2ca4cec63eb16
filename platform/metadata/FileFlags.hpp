#pragma once
// The file flags the program tests, with the values a Mac gives them (so the
// flag words read the same in logs and records). Linux keeps the equivalent
// immutable and append-only attributes as inode flags; they are mapped onto
// the user and system flag bits that the program checks.
#include <cstdint>

namespace moorwick::file_flags {

inline constexpr uint32_t userImmutable = 0x00000002;   // UF_IMMUTABLE
inline constexpr uint32_t userAppend = 0x00000004;      // UF_APPEND
inline constexpr uint32_t compressed = 0x00000020;      // UF_COMPRESSED
inline constexpr uint32_t systemImmutable = 0x00020000; // SF_IMMUTABLE
inline constexpr uint32_t systemAppend = 0x00040000;    // SF_APPEND
inline constexpr uint32_t anyImmutableOrAppend = 0x00060006;

// The flags of an open descriptor. Returns 0 and sets `flags` on success;
// -1 with errno on failure. A file system without inode flags reports none.
int get(int fd, uint32_t& flags);

// Sets the immutable and append flags of an open descriptor to those in
// `flags` (either the user or the system bit stands for the one inode flag);
// every other inode flag is kept. Setting or clearing them needs the right to
// do so (EPERM otherwise); a file system without inode flags fails with
// ENOTSUP unless nothing is asked of it.
int set(int fd, uint32_t flags);

}  // namespace moorwick::file_flags
