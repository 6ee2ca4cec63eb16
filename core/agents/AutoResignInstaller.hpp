#pragma once
// The legacy login re-signing agent (com.quorlen.Moorwick.re-sign, a launch
// agent that ran Moorwick-ReSign.sh at every login) is only ever taken away:
// its script is made a no-op first, its job unloaded and waited for until it
// and every process it started have ended, and only then are the property
// list and the script deleted. Code signing must not start while the old
// job may still run: any doubt ends in backgroundTaskStillRunning, with both
// files left in place and the script already harmless.
#include "core/process/ShellCommandRunning.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace moorwick {

class UserDefaults;

class AutoResignInstaller {
public:
    static constexpr const char* label = "com.quorlen.Moorwick.re-sign";
    static constexpr const char* agentRelativePath = "Library/LaunchAgents/com.quorlen.Moorwick.re-sign.plist";
    static constexpr const char* scriptName = "Moorwick-ReSign.sh";
    static constexpr const char* autoResignAtLoginKey = "autoResignAtLogin";
    static constexpr const char* systemPolicyErrorKey = "autoResignSystemPolicyError";
    // What replaces the script before anything else happens: it does nothing.
    static constexpr const char* replacementScript =
        "#!/bin/bash\n# Login re-signing has been disabled by Moorwick.\nexit 0\n";
    static constexpr double stopTimeLimit = 15;

    class InstallError;
    using StopTask = std::function<void()>;
    using ProcessGroupIsRunning = std::function<bool(int32_t group)>;

    // The two files for a home folder.
    static std::string agentPlistPath(const std::string& home);
    static std::string scriptPath(const std::string& home);

    // The removal for the user, with the system's launchctl, the default
    // process-group probe and a limit of 15 seconds; nothing in a test run.
    static void refreshInstalledScriptIfNeeded();
    // The same for `home`'s files with the standard user defaults, in any
    // run (the code signer's own check before it signs).
    static void removeLegacyAgent(const std::string& home);
    // The removal itself; `macOSMajorVersion` is not consulted: the agent
    // goes on every version. Throws the stop's error or a removal's error,
    // which is also kept under autoResignSystemPolicyError.
    static void disableIfUnsupported(int macOSMajorVersion, UserDefaults& defaults, const std::string& agentPlist,
                                     const std::string& script, const StopTask& stopTask);
    // Through the one shared stopper: a second caller joins the stop under
    // way and gets its outcome.
    static void stopBackgroundTask(ShellCommandRunning& runner, const ProcessGroupIsRunning& processGroupIsRunning,
                                   double timeout);
    // Unloads the job with launchctl and waits for its process group to end.
    static void stopLoadedTask(ShellCommandRunning& runner, const ProcessGroupIsRunning& processGroupIsRunning,
                               double timeout);
    // Removes the item; one that is not there is no failure.
    static void removeIfPresent(const std::string& path);
    // Signal 0 to the group: running unless it answers that there is no such group.
    static bool processGroupIsRunning(int32_t group);
};

class AutoResignInstaller::InstallError : public Error {
public:
    enum class Case { unsupportedSystem, scriptNotFound, launchAgentLoadFailed, backgroundTaskStillRunning };
    static constexpr const char* domain = "Moorwick.AutoResignInstaller.InstallError";
    explicit InstallError(Case c);
    Case failureCase() const { return case_; }
    static const char* sourceText(Case c);
    bool operator==(const InstallError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace moorwick
