#pragma once
// The one way the program starts an external program: by absolute path with an
// argument vector (never through a shell), an optional small standard input and
// a time-out. Services hold it injected so that tests can stand in for it.
#include "core/process/ShellCommandResult.hpp"

#include <string>
#include <vector>

namespace moorwick {

class ShellCommandRunning {
public:
    virtual ~ShellCommandRunning() = default;

    // Blocks the calling thread; honours the cancellation bound to it.
    virtual ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                                   double timeout) = 0;
    virtual ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                                   const std::string& standardInput, double timeout) = 0;
};

}  // namespace moorwick
