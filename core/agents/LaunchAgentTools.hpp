#pragma once
// The program's launch-agent tools, shared by its two per-user agents (the
// disk maintenance agent and the update guardian): running /bin/launchctl in
// the user's GUI domain, the install-and-reload sequence, removing and
// suspending a job, finding the process of a loaded job, reading the
// executable an installed definition runs and the signing identity of an
// executable, and the checks of where the program runs from (an
// Applications folder, a translocated copy, a temporary or build folder).
//
// The disk maintenance agent itself (its installation and its run) is the
// `agents::ContainerMountAgentInstaller` built on this.
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class LaunchAgentTools {
public:
    static constexpr const char* label = "com.quorlen.Moorwick.container-mount";
    static constexpr const char* definitionRelativePath = "Library/LaunchAgents/com.quorlen.Moorwick.container-mount.plist";
    static constexpr const char* agentArgument = "--mount-agent";
    static constexpr const char* launchctlPath = "/bin/launchctl";
    // The status of `launchctl print` for a job that is not loaded.
    static constexpr int notLoadedStatus = 113;

    class InstallError;

    // The arguments of one launchctl run to its exit status (-1: not started).
    using Run = std::function<int(const std::vector<std::string>& arguments)>;
    using Write = std::function<void()>;
    using WaitForExit = std::function<void(int32_t pid)>;

    // "gui/<uid>" of the real user id, and "<domain>/<label>".
    static std::string userDomain();
    static std::string serviceTarget(const std::string& label);
    // ~/Library/LaunchAgents/com.quorlen.Moorwick.container-mount.plist
    static std::string definitionPath();

    // Enables the job and, unless it is loaded with the current definition,
    // boots it out, waits for its previous process, writes the definition and
    // loads it again. True when it was (re)loaded. Throws InstallError or the
    // writer's error.
    static bool configureAgent(bool definitionMatches, const Write& writeDefinition, const Run& run,
                               const std::string& serviceLabel,
                               const std::optional<std::string>& definitionPath = std::nullopt,
                               bool forceReload = false, std::optional<int32_t> previousPID = std::nullopt,
                               const WaitForExit& waitForExit = {});
    // Writes a job's definition durably, making its folder when missing. A
    // link in the definition's place is replaced, not written through:
    // launchd refuses a link anyway, and a replacement is the way back to a
    // loadable job. Anything else but a regular file there is an error.
    static void writeDefinition(const std::string& definitionPath, const std::string& bytes);
    // The largest definition read back; a larger file counts as none.
    static constexpr size_t largestDefinitionBytes = 1 << 20;

    // Unloads the job, then deletes its definition; nothing is deleted when
    // the unloading fails.
    static void removeAgent(const std::string& serviceLabel, const std::string& definitionPath, const Run& run = {});
    // Unloads the job and keeps its definition: true when it was loaded and
    // now is not, false when it was not loaded. Throws InstallError.
    static bool suspendAgent(const std::string& serviceLabel, const Run& run = {});

    // How long one launchctl run may take. Its callers may hold the
    // operation lock, so a launchd that does not answer must not hold them
    // for ever; a bootout may wait for its job's ExitTimeOut (20 seconds by
    // default) before it answers.
    static constexpr double launchctlTimeLimit = 60;

    static int runLaunchctl(const std::vector<std::string>& arguments);
    // Runs `program` with the arguments (what it prints to `onOutput`, when
    // given) for at most `timeLimit` seconds: its exit status; -1 when it
    // could not be started or was stopped at the limit.
    static int runWithinLimit(const std::vector<std::string>& arguments, const std::string& program, double timeLimit,
                              const std::function<void(const char* bytes, size_t length)>& onOutput = {});
    static std::optional<int32_t> runningServicePID(const std::string& serviceLabel);
    static std::optional<int32_t> parseServicePID(const std::string& printed);
    static std::optional<std::string> recordedExecutablePath(const std::string& definitionBytes);
    // Lower-case hexadecimal code identity (the code directory hash) of a
    // signed executable, or none.
    static std::optional<std::string> executableSignatureIdentity(const std::string& executablePath);
    // Waits up to 3 seconds for the process to be gone.
    static void waitForProcessExit(int32_t pid);

    // The standardized bundle path begins with "/Applications/" or with the
    // home folder's "Applications" folder and a slash. The caller resolves
    // symbolic links in both arguments first.
    static bool isInApplicationsFolder(const std::string& bundlePath, const std::string& homeDirectory);
    // Whether the running program's bundle, links resolved, lies in an
    // Applications folder of the user's (false when it runs from no bundle).
    static bool runsFromApplicationsFolder();
    static bool isTranslocated(const std::string& path);
    // A temporary folder, a translocated copy or a build folder, judged on
    // the standardized path and on it with `resolveSymlinks` applied.
    static bool isTemporaryLocation(const std::string& path,
                                    const std::function<std::string(const std::string&)>& resolveSymlinks);
};

class LaunchAgentTools::InstallError : public Error {
public:
    enum class Case { launchAgentLoadFailed, temporaryLocation };
    static constexpr const char* domain = "Moorwick.LaunchAgentTools.InstallError";
    explicit InstallError(Case c);
    Case failureCase() const { return case_; }
    static const char* sourceText(Case c);
    bool operator==(const InstallError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace moorwick
