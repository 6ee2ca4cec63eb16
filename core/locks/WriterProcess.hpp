#pragma once
// One process that holds files open under an inspected place, as the writer
// detection lists it for the screens: its number, name, a few of its open
// paths, the application (or process) that started it, and its start time
// when listed, so that a later signal never reaches a process that merely
// reuses the number.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct WriterProcess {
    int32_t pid = 0;
    std::string name;
    std::vector<std::string> paths;
    std::optional<int32_t> parentPID;
    std::optional<std::string> parentName;
    bool parentIsApplication = false;
    // The start time that `ps` printed when the process was listed (the
    // parent's for the parent), absent when it could not be read.
    std::optional<std::string> startTime;
    std::optional<std::string> parentStartTime;

    bool operator==(const WriterProcess&) const = default;
    // "<name> (<pid>)", or "PID <pid>" when the name is empty.
    std::string displayName() const {
        if (name.empty()) return "PID " + std::to_string(pid);
        return name + " (" + std::to_string(pid) + ")";
    }
};

}  // namespace moorwick
