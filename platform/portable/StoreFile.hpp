#pragma once
// Opening the files the program keeps its state in (settings, the log and its
// summaries, redaction maps, lock files). Such a file is a regular file of its
// own: a link, folder, pipe or device standing at its path is refused with an
// error that names the path, and no open ever blocks, so a pipe planted at a
// store's path can never hang the program.
#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moorwick::store_file {

// The error for anything but a regular file at a store's path.
Error notRegularFile(const std::string& path);

// Opens a store for reading without following a final link; nothing when no
// file exists. Throws moorwick::Error for every other failure.
std::optional<UniqueFd> openForReading(const std::string& path);

// What a store asks of its reads beyond the default.
struct ReadOptions {
    // A file larger than this (when not 0), before or while it is read, is
    // refused with EFBIG naming the path.
    size_t maxBytes = 0;
    // After the read the path must still name the file read, at the size
    // read: a file replaced or written meanwhile is refused, never taken
    // for the store's content.
    bool unchangedWhileRead = false;
    // The store's own words for a path that is no regular file, or that
    // changed while it was read; the defaults when empty.
    std::function<Error(const std::string& path)> notRegular;
    std::function<Error(const std::string& path)> changed;
    // Given the file opened and found regular (and not too large), before
    // its first byte is read: a reader that keeps what it read takes a lease
    // on it here.
    std::function<void(int fd)> beforeReading;
};

// The error for a store file that changed while it was read.
Error changedWhileRead(const std::string& path);

// The whole content of a store; nothing when no file exists. A read error
// (EACCES, EIO) is an error, never an empty store.
std::optional<std::string> read(const std::string& path);
std::optional<std::string> read(const std::string& path, const ReadOptions& options);

// Reads from `offset` to the end of an open file.
std::string readFrom(int fd, int64_t offset, const std::string& path);

// An exclusive flock on a lock file, held until destruction. The file is
// created when missing; one that cannot be opened or locked is an error,
// never "no lock". Its holders keep it for one short change; one that keeps
// it past `waitLimit` seconds (a stopped or hung process) makes the wait an
// error (EWOULDBLOCK naming the path), since the waiter may hold other locks.
class ExclusiveLock {
public:
    static constexpr double defaultWaitLimit = 30;
    explicit ExclusiveLock(const std::string& path, unsigned mode = 0600, double waitLimit = defaultWaitLimit);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    UniqueFd file_;
};

}  // namespace moorwick::store_file
