#pragma once
// Opening the files the program keeps its state in (settings, the log and its
// summaries, redaction maps, lock files). Such a file is a regular file of its
// own: a link, folder, pipe or device standing at its path is refused with an
// error that names the path, and no open ever blocks, so a pipe planted at a
// store's path can never hang the program.
#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick::store_file {

// The error for anything but a regular file at a store's path.
Error notRegularFile(const std::string& path);

// Opens a store for reading without following a final link; nothing when no
// file exists. Throws moorwick::Error for every other failure.
std::optional<UniqueFd> openForReading(const std::string& path);

// The whole content of a store; nothing when no file exists. A read error
// (EACCES, EIO) is an error, never an empty store.
std::optional<std::string> read(const std::string& path);

// Reads from `offset` to the end of an open file.
std::string readFrom(int fd, int64_t offset, const std::string& path);

// An exclusive flock on a lock file, held until destruction. The file is
// created when missing; one that cannot be opened or locked is an error,
// never "no lock".
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& path, unsigned mode = 0600);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    UniqueFd file_;
};

}  // namespace moorwick::store_file
