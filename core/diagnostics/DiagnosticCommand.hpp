#pragma once
// One system command with a time-out and an output cap, for the drive facts
// and the archiving step of the diagnostics package.
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace moorwick {

// Where the diagnostics find their commands (tests point them at stand-ins).
struct DiagnosticCommands {
    std::string diskutil = "/usr/sbin/diskutil";
    std::string systemProfiler = "/usr/sbin/system_profiler";
    std::string ditto = "/usr/bin/ditto";
};

// The three ways a diagnostic command fails besides not starting.
class DiagnosticCommandError : public Error {
public:
    enum class Kind { unsuccessfulExit, timedOut, outputLimitExceeded };
    static constexpr const char* domain = "Moorwick.DiagnosticCommandError";

    static DiagnosticCommandError unsuccessfulExit(int status);
    static DiagnosticCommandError timedOut();
    static DiagnosticCommandError outputLimitExceeded();

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    bool operator==(const DiagnosticCommandError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

private:
    DiagnosticCommandError(Kind kind, int status, std::string text, std::vector<std::string> args = {});
    Kind kind_;
    int status_;
};

class DiagnosticCommand {
public:
    // The command's standard output; throws DiagnosticCommandError, or
    // moorwick::Error when it cannot start.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeoutSeconds, int64_t maximumOutputBytes);
};

}  // namespace moorwick
