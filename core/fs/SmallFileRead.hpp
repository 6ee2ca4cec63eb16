#pragma once
// Reading a small file the program only looks at (property lists, portal
// target files, launcher scripts): links are followed as any reader of the
// file would, but only a regular file is read, never a FIFO or device that
// could block or stream forever, and never more than a bound.
#include <cstddef>
#include <optional>
#include <string>

namespace moorwick::small_file {

inline constexpr size_t defaultLimit = 16u << 20;

// The whole content; nullopt with errno set when the path cannot be opened,
// is not a regular file (EINVAL), is larger than `maxBytes` (EFBIG) or a read fails.
std::optional<std::string> read(const std::string& path, size_t maxBytes = defaultLimit);

// The same, for a file that must be there: any failure is thrown as the
// POSIX error naming the path.
std::string readRequired(const std::string& path, size_t maxBytes = defaultLimit);

}  // namespace moorwick::small_file
