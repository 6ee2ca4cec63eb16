// The disk maintenance agent's definition: when it is wanted, which
// executable it runs, and bringing launchd in line with it.
#include "agents/ContainerMountAgentInstaller.hpp"

#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/log/AppLogger.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::agents {

namespace {

using Base = moorwick::LaunchAgentTools;

UserDefaults& defaultsOf(const ContainerMountAgentInstaller::Environment& environment) {
    return environment.defaults ? *environment.defaults : UserDefaults::standard();
}

bool imageSelected(UserDefaults& defaults) { return AppLibraryImageRecovery::selectedRecord(defaults).has_value(); }

std::string resolved(const std::string& path) { return path_components::resolvingExistingSymlinks(path); }

// A usable executable: absolute, in no temporary place (as named or as its
// links lead), and an executable file. The standardized path when usable.
std::optional<std::string> usableExecutable(const std::optional<std::string>& path) {
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    const std::string standardized = volume_facts::standardizedPath(*path);
    if (Base::isTemporaryLocation(standardized, resolved)) return std::nullopt;
    const std::string followed = resolved(standardized);
    if (!followed.empty() && Base::isTemporaryLocation(volume_facts::standardizedPath(followed), resolved))
        return std::nullopt;
    struct stat st {};
    if (::stat(standardized.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(standardized.c_str(), X_OK) != 0)
        return std::nullopt;
    return standardized;
}

// The definition as it lies: none when there is no regular file to read.
std::optional<std::string> existingDefinition(const std::string& path) {
    try {
        return store_file::read(path, {.maxBytes = Base::largestDefinitionBytes});
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

plist::Value ContainerMountAgentInstaller::launchAgentPayload(const std::string& executablePath,
                                                              const std::optional<std::string>& signatureIdentity,
                                                              bool recoverImages) {
    plist::Dictionary payload{
        {"Label", label},
        {"ProgramArguments", plist::Array{executablePath, agentArgument}},
        {"AssociatedBundleIdentifiers", plist::Array{bundleIdentifier}},
        {"RunAtLoad", true},
        {"KeepAlive", plist::Dictionary{{"SuccessfulExit", false}}},
        {"LimitLoadToSessionType", plist::Array{"Aqua"}},
        {"WatchPaths", plist::Array{"/Volumes"}},
    };
    if (signatureIdentity) payload["MoorwickSignatureIdentity"] = *signatureIdentity;
    if (recoverImages) payload["StartInterval"] = imageRecoveryInterval;
    return payload;
}

bool ContainerMountAgentInstaller::requiresAgent(ContainerMountStore& store, std::optional<bool> selected,
                                                 UserDefaults* defaults) {
    if (selected ? *selected : imageSelected(defaults ? *defaults : UserDefaults::standard())) return true;
    if (!store.recordsStrict().empty()) return true;
    for (const auto& transfer : store.transfers())
        if (transfer.mode == DataTransferRecord::Mode::mount) return true;
    return false;
}

void ContainerMountAgentInstaller::synchronizeConfiguration(ContainerMountStore& store, const Environment& environment) {
    UserDefaults& defaults = defaultsOf(environment);
    if (BackgroundAgentPreferences::diskMaintenanceEnabled(defaults) && requiresAgent(store, std::nullopt, &defaults)) {
        install(environment);
        return;
    }
    removeAgent(label, environment.definitionPath.value_or(definitionPath()), environment.run);
}

void ContainerMountAgentInstaller::installIfNeeded(ContainerMountStore& store, const Environment& environment) {
    const auto arguments = environment.processArguments ? *environment.processArguments : processArguments();
    for (const auto& argument : arguments)
        if (argument == agentArgument) return;
    try {
        synchronizeConfiguration(store, environment);
    } catch (const Error& error) {
        LogDetails details{{"error_code", "CONTAINER-MOUNT-AGENT-INSTALL-FAILED"}};
        for (auto& detail : AppLogger::errorDetails(error, "error")) details.push_back(detail);
        AppLogger::shared().logContext("安装容器卷自动挂载代理失败", details, LogLevel::error);
    }
}

void ContainerMountAgentInstaller::install(const Environment& environment) {
    UserDefaults& defaults = defaultsOf(environment);
    const std::string home = environment.homeDirectory.value_or(user_paths::home());
    const std::string definition = environment.definitionPath.value_or(definitionPath());
    const Run run = environment.run ? environment.run : Run(runLaunchctl);

    const std::string current = environment.currentExecutable.value_or(currentExecutablePath());
    const std::optional<std::string> existing = existingDefinition(definition);
    const std::optional<std::string> recorded = existing ? recordedExecutablePath(*existing) : std::nullopt;
    const std::optional<std::string> usableRecorded = usableExecutable(recorded);
    const std::optional<std::string> usableCurrent = usableExecutable(current);

    // A copy in an Applications folder wins over one elsewhere; otherwise an
    // earlier choice that still works is kept, so that a copy run from the
    // Downloads folder or a disk image does not take the agent away from it.
    std::string chosen;
    if (usableCurrent && !usableRecorded) {
        chosen = *usableCurrent;
    } else if (usableCurrent) {
        chosen = isInApplicationsFolder(*usableCurrent, home) && !isInApplicationsFolder(*usableRecorded, home)
                     ? *usableCurrent
                     : *usableRecorded;
    } else if (usableRecorded) {
        chosen = *usableRecorded;
    } else {
        throw InstallError(InstallError::Case::temporaryLocation);
    }

    const std::string bytes =
        launchAgentPayload(chosen, executableSignatureIdentity(chosen), imageSelected(defaults)).serialize(plist::Format::xml);
    const bool current_ = existing && *existing == bytes;
    const bool reloaded =
        configureAgent(current_, [&] { Base::writeDefinition(definition, bytes); }, run, label, definition);
    if (reloaded)
        AppLogger::shared().logContext(
            "容器卷自动挂载代理已安装",
            {{"plist", definition}, {"executable", chosen}, {"previous_executable", recorded.value_or("none")}}, LogLevel::info);
}

}  // namespace moorwick::agents
