#pragma once
// A fault matrix's external drive in the world it runs in: the sandbox tool
// that plugs it in, pulls it and cuts its power, and the flush that puts on
// the drive what was written before a cut.
#include "platform/volumes/VolumeFacts.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::bench {

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the world's sandbox tool with `arguments` (quoted as a shell reads
// them); true when it succeeded.
inline bool host(const std::string& arguments) {
    const char* tool = std::getenv("MOORWICK_HOST");
    return tool && std::system((quoted(tool) + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool worldHasDisks() {
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    return sandbox && std::string(sandbox) == "1" && std::getenv("MOORWICK_HOST") &&
           ::access("/dev/loop-control", F_OK) == 0;
}

// Flushes every mounted volume of the world's disks and nothing else: what
// was written before a kill is on the drive when its power goes. A flush of
// the whole machine would wait for every other process's writes, and for
// good on a file system that stopped answering. What could not be flushed
// goes into `notes`.
inline void flushWorldDisks(std::vector<std::string>& notes) {
    std::set<dev_t> flushed;
    for (const auto& mount : volume_facts::mountTable()) {
        if (mount.source.rfind("/dev/disk", 0) != 0) continue;
        const std::string& at = mount.mountPoint;
        const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            notes.push_back("cannot open " + at + " to flush it");
        } else if (flushed.insert(st.st_dev).second && ::syncfs(fd) != 0) {
            notes.push_back("cannot flush " + at);
        }
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace moorwick::bench
