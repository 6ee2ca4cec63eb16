#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "updates/guardian/GuardianReadiness.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using InstallError = LaunchAgentTools::InstallError;

std::string realLocation(const std::string& path) { return path_components::resolvingSymlinks(path); }

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path the guardian may run from: absolute, an executable file, and
// neither itself nor its resolved form in a temporary or build location.
std::optional<std::string> usable(const std::optional<std::string>& path) {
    if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
    const std::string standardized = volume_facts::standardizedPath(*path);
    if (LaunchAgentTools::isTemporaryLocation(standardized, realLocation)) return std::nullopt;
    if (!isExecutableFile(standardized)) return std::nullopt;
    return standardized;
}

std::optional<std::string> readDefinition(const std::string& path) {
    try {
        return store_file::read(path, {.maxBytes = LaunchAgentTools::largestDefinitionBytes});
    } catch (const Error&) {
        return std::nullopt;  // no readable definition: it counts as changed
    }
}

}  // namespace

std::string UpdateRecoveryAgentInstaller::definitionPath() {
    return path_components::appending(user_paths::home(), definitionRelativePath);
}

std::optional<std::string> UpdateRecoveryAgentInstaller::selectExecutable(const std::string& running,
                                                                          const std::optional<std::string>& recorded) {
    const auto recordedCandidate = usable(recorded);
    const auto runningCandidate = usable(running);
    if (!runningCandidate) return recordedCandidate;
    if (!recordedCandidate) return runningCandidate;
    // A working copy in an Applications folder keeps the definition; one in
    // an Applications folder takes over from a copy outside.
    const std::string home = realLocation(user_paths::home()).empty() ? user_paths::home() : realLocation(user_paths::home());
    const bool runningInApplications = LaunchAgentTools::isInApplicationsFolder(*runningCandidate, home);
    const bool recordedInApplications = LaunchAgentTools::isInApplicationsFolder(*recordedCandidate, home);
    return runningInApplications && !recordedInApplications ? runningCandidate : recordedCandidate;
}

plist::Value UpdateRecoveryAgentInstaller::launchAgentPayload(const std::string& executablePath,
                                                              const std::optional<std::string>& signatureIdentity) {
    plist::Dictionary d{
        {"Label", plist::Value(label)},
        {"ProgramArguments", plist::Value(plist::Array{plist::Value(executablePath), plist::Value(agentArgument)})},
        {"AssociatedBundleIdentifiers", plist::Value(plist::Array{plist::Value("com.quorlen.Moorwick")})},
        {"RunAtLoad", plist::Value(true)},
        {"KeepAlive", plist::Value(plist::Dictionary{{"SuccessfulExit", plist::Value(false)}})},
        {"LimitLoadToSessionType", plist::Value(plist::Array{plist::Value("Aqua")})},
    };
    struct stat st {};
    if (::lstat(executablePath.c_str(), &st) == 0)
        d["MoorwickExecutableIdentity"] = plist::Value(std::to_string(static_cast<int64_t>(st.st_dev)) + ":" +
                                                       std::to_string(static_cast<uint64_t>(st.st_ino)));
    if (signatureIdentity) d["MoorwickSignatureIdentity"] = plist::Value(*signatureIdentity);
    return plist::Value(d);
}

void UpdateRecoveryAgentInstaller::synchronizeConfiguration(bool enabled, const std::optional<std::string>& chosenDefinitionPath,
                                                            const std::optional<std::string>& running,
                                                            const Helpers& helpers) {
    const std::string definition = chosenDefinitionPath.value_or(definitionPath());
    const LaunchAgentTools::Run run =
        helpers.run ? helpers.run : LaunchAgentTools::Run(LaunchAgentTools::runLaunchctl);
    if (!enabled) {
        LaunchAgentTools::removeAgent(label, definition, run);
        return;
    }
    const std::string runningExecutable = running.value_or(currentExecutablePath());
    const auto existing = readDefinition(definition);
    const auto recorded = existing ? LaunchAgentTools::recordedExecutablePath(*existing) : std::nullopt;
    const auto path = helpers.selectExecutable ? helpers.selectExecutable(runningExecutable, recorded)
                                               : selectExecutable(runningExecutable, recorded);
    if (!path) throw InstallError(InstallError::Case::temporaryLocation);
    const auto signature = helpers.signatureIdentity ? helpers.signatureIdentity(*path)
                                                     : LaunchAgentTools::executableSignatureIdentity(*path);
    const std::string bytes = launchAgentPayload(*path, signature).serialize(plist::Format::xml);

    const auto pid = helpers.runningServicePID ? helpers.runningServicePID(label)
                                               : LaunchAgentTools::runningServicePID(label);
    bool stale = false;
    if (pid) {
        stale = helpers.runningProcessIsCurrent
                    ? !helpers.runningProcessIsCurrent(*pid, *path)
                    : !WriterAdmission::isProcessCompliantWriter(*pid, *path, user_paths::applicationSupport());
        if (stale)
            AppLogger::shared().logContext("检测到旧版后台更新守护进程，准备重启同步",
                                           {{"stale_pid", std::to_string(*pid)}, {"expected_executable", *path}}, LogLevel::warn);
    }
    const bool changed = !existing || *existing != bytes;
    const std::string target = LaunchAgentTools::serviceTarget(label);
    if (run({"enable", target}) != 0) throw InstallError(InstallError::Case::launchAgentLoadFailed);
    if (!stale && !changed && run({"print", target}) == 0) {
        // Loaded with this very definition: only a job whose process is gone is started again.
        if (!pid && run({"kickstart", target}) != 0) throw InstallError(InstallError::Case::launchAgentLoadFailed);
        return;
    }
    (void)run({"bootout", target});  // a job that was not loaded is what the next steps want anyway
    if (pid) {
        if (helpers.waitForExit) helpers.waitForExit(*pid);
        else LaunchAgentTools::waitForProcessExit(*pid);
    }
    LaunchAgentTools::writeDefinition(definition, bytes);
    if (run({"bootstrap", LaunchAgentTools::userDomain(), definition}) != 0 && run({"load", definition}) != 0)
        throw InstallError(InstallError::Case::launchAgentLoadFailed);
    if (run({"print", target}) != 0) throw InstallError(InstallError::Case::launchAgentLoadFailed);
}

std::optional<int32_t> UpdateRecoveryAgentInstaller::readyGuardianPID() {
    try {
        if (!BackgroundAgentPreferences::updateGuardianEnabled(UserDefaults::standard())) return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;  // unreadable settings: no guardian can be confirmed
    }
    const std::string executable = currentExecutablePath();
    if (executable.empty()) return std::nullopt;
    auto pid = LaunchAgentTools::runningServicePID(label);
    if (!pid) return std::nullopt;
    if (!GuardianReadiness::matches(*pid, executable, user_paths::applicationSupport())) return std::nullopt;
    return pid;
}

}  // namespace moorwick
