#pragma once
// What one run of an external program produced.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

// A process that may outlive the run that started it. The start time tells the
// process apart from a later one that reuses the pid.
struct ShellCommandProcessReference {
    int32_t processIdentifier = 0;
    std::optional<uint64_t> startSeconds;
    std::optional<uint64_t> startMicroseconds;

    bool operator==(const ShellCommandProcessReference&) const = default;

    // Stored keys: "processIdentifier", and "startSeconds"/"startMicroseconds"
    // only when present. Decoding ignores other keys and throws
    // moorwick::Error (cocoa fileReadCorruptFile) on a missing or mistyped pid
    // or a mistyped start field.
    plist::Value encoded() const;
    static ShellCommandProcessReference decode(const plist::Value& value);
};

struct ShellCommandResult {
    // The exit code, or the number of the signal that ended the child; -1 when
    // the child was still running when waiting stopped, or was never started.
    int32_t status = -1;
    std::string standardOutput;
    std::string standardError;
    bool timedOut = false;
    bool outputWasTruncated = false;
    std::optional<ShellCommandProcessReference> runningProcess;
    // How the child ended, kept apart: exactly one is present once it has ended.
    std::optional<int> exitCode;
    std::optional<int> terminationSignal;

    // The outputs as UTF-8, every invalid sequence replaced by U+FFFD.
    std::string stdoutText() const;
    std::string stderrText() const;
};

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string decodeUTF8Lossy(const std::string& bytes);

// The end of a child could not be confirmed after its job was cancelled.
class ShellCommandUnconfirmedTermination : public Error {
public:
    explicit ShellCommandUnconfirmedTermination(ShellCommandProcessReference process);
    const ShellCommandProcessReference& process() const { return process_; }
    static constexpr const char* domain = "ShellCommandUnconfirmedTermination";

private:
    ShellCommandProcessReference process_;
};

}  // namespace moorwick
