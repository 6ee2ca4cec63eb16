#pragma once
// Every failure of a disk command as the caller sees it.
#include "platform/portable/Error.hpp"

#include <string>

namespace moorwick {

class DiskUtilityFailure : public Error {
public:
    enum class Case { commandFailed = 0, timedOut, unexpectedOutput, administratorPromptCancelled, privilegeRequired };
    static constexpr const char* domain = "DiskUtility.Failure";

    static DiskUtilityFailure commandFailed(const std::string& command, const std::string& output);
    static DiskUtilityFailure timedOut(const std::string& command);
    static DiskUtilityFailure unexpectedOutput(const std::string& command, const std::string& output);
    static DiskUtilityFailure administratorPromptCancelled(const std::string& command);
    static DiskUtilityFailure privilegeRequired(const std::string& command);

    Case failureCase() const { return case_; }
    const std::string& command() const { return command_; }
    // The output as stored (for commandFailed, before readableOutput).
    const std::string& output() const { return output_; }

    // The disk utility's own error message when the output is its error
    // property list; otherwise the output exactly as given.
    static std::string readableOutput(const std::string& output);

private:
    DiskUtilityFailure(Case c, std::string sourceText, std::vector<std::string> arguments, std::string command,
                       std::string output);
    Case case_;
    std::string command_;
    std::string output_;
};

// Whether an Error is a DiskUtilityFailure of the given case.
bool isDiskUtilityFailure(const Error& error, DiskUtilityFailure::Case c);

}  // namespace moorwick
