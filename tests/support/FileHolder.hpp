#pragma once
// A process of its own that holds a file or a folder as programs do, and
// writes through what it holds when told: a descriptor open for appending, a
// shared writable mapping whose descriptor was closed, either of them taken
// in a user and mount namespace of its own through a bind mount (as
// sandboxed and containerised programs reach files), a descriptor in flight
// over a unix socket (sent and closed by its opener, received only when it
// writes: in no process's table meanwhile), a working folder or a folder
// descriptor inside a folder, or a program it runs.
#include <chrono>
#include <string>

#include <sys/types.h>

namespace moorwick::test {

class FileHolder {
public:
    enum class Kind {
        descriptor,
        mapping,
        boundDescriptor,
        boundMapping,
        inFlight,
        workingFolder,
        folderDescriptor,
        runs,
    };
    static const char* name(Kind kind);

    // `path`: the file held (a folder for workingFolder and folderDescriptor,
    // a program for runs, started with the argument "600"). A bound kind
    // reaches it through `bindFolder` (a folder at or above `path`) mounted
    // at `bindAt` (an existing folder) in its own namespace. A mapping maps
    // the whole file, which must not be empty.
    FileHolder(Kind kind, const std::string& path, const std::string& bindFolder = {}, const std::string& bindAt = {});
    // Ends the process and reaps it.
    ~FileHolder();
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    bool valid() const { return pid_ > 0 && ready_; }
    pid_t pid() const { return pid_; }
    Kind kind() const { return kind_; }
    // Writes `text` through what it holds: appended to the file by a
    // descriptor, stored over its first bytes (then the next ones) by a
    // mapping, appended to "held.txt" in a folder held. True once written;
    // false when the write failed (a folder gone from under its holder).
    bool write(const std::string& text);
    // Lets go of what it holds and ends; true once it did.
    bool release();

private:
    bool command(char op, const std::string& text);

    Kind kind_;
    pid_t pid_ = -1;
    int channel_ = -1;
    bool ready_ = false;
    static constexpr std::chrono::seconds kReplyLimit{60};
};

// Whether a regular file below `root` (links not followed) holds `text`:
// where a holder's write went.
bool fileBelowHolds(const std::string& root, const std::string& text);

}  // namespace moorwick::test
