#pragma once
// The disk maintenance agent: the per-user launch agent that runs the program
// with --mount-agent at login, whenever /Volumes changes and, while a library
// image is selected, every 60 seconds, to remount the recorded data volumes
// and the library image. Installed while data volumes, an unfinished volume
// migration or a library image need it and its switch is on; removed
// otherwise. The launchctl tools and the checks of where the program runs
// from, which the update guardian's installer shares, are core's
// LaunchAgentTools; this adds the agent's installation and its run.
#include "agents/ContainerRemountLoop.hpp"
#include "core/agents/LaunchAgentTools.hpp"
#include "platform/plist/PropertyList.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class UserDefaults;

namespace agents {

// What the disk maintenance agent's installation works with; each absent
// member is the program's own (tests give theirs).
struct AgentInstallEnvironment {
    UserDefaults* defaults = nullptr;              // the standard user defaults
    std::optional<std::string> currentExecutable;  // the program's executable
    std::optional<std::string> homeDirectory;      // the user's home folder
    std::optional<std::string> definitionPath;     // ~/Library/LaunchAgents/<label>.plist
    moorwick::LaunchAgentTools::Run run;  // runLaunchctl
    std::optional<std::vector<std::string>> processArguments;
};

// What one run of the agent is made of; the program's own by default.
struct AgentRunContext {
    UserDefaults* defaults = nullptr;
    ContainerMountStore* store = nullptr;
    std::string volumesFolder = "/Volumes";
    ContainerRemountLoop::Policy policy;
    std::function<std::unique_ptr<ContainerVolumeMigrator>()> makeMigrator;
    // The library image recovery, run under the lock once the pauses were
    // read; absent: the program's background recovery of the selected image.
    std::function<void()> recoverImage;
    std::optional<std::string> lockFile;    // the operation lock's file
    std::function<void()> writerAdmission;  // the lock's admission check
    std::optional<std::string> definitionPath;
    moorwick::LaunchAgentTools::Run run;
};

class ContainerMountAgentInstaller : public moorwick::LaunchAgentTools {
public:
    static constexpr const char* bundleIdentifier = "com.quorlen.Moorwick";
    static constexpr int imageRecoveryInterval = 60;

    using Environment = AgentInstallEnvironment;

    // --- installation ---------------------------------------------------------
    // Never fails: a failure is logged. Does nothing in the agent itself.
    static void installIfNeeded(ContainerMountStore& store, const Environment& environment = {});
    // Installs when the switch is on and the agent is required, removes it
    // otherwise. Throws the journal's, launchctl's or the file system's error.
    static void synchronizeConfiguration(ContainerMountStore& store, const Environment& environment = {});
    // A library image is selected, or the journal holds a data volume or an
    // unfinished volume migration. `imageSelected` absent: asked of the defaults.
    static bool requiresAgent(ContainerMountStore& store, std::optional<bool> imageSelected = std::nullopt,
                              UserDefaults* defaults = nullptr);
    static void install(const Environment& environment = {});
    static plist::Value launchAgentPayload(const std::string& executablePath,
                                           const std::optional<std::string>& signatureIdentity, bool recoverImages);

    // --- the agent's run ------------------------------------------------------
    // The process's whole life in the --mount-agent role; ends it with status 0.
    [[noreturn]] static void runAgentAndExit();

    using AgentRun = AgentRunContext;

    // The agent's work: watches the folder, runs the remount loop, recovers
    // the library image once when the loop did not, and reports.
    static ContainerRemountLoop::Result runAgent(const AgentRun& run = {});

    // One remount attempt under the operation lock, taken without blocking
    // within `lockTimeout` seconds.
    static ContainerRemountLoop::Attempt remountAttempt(ContainerVolumeMigrator& migrator, double lockTimeout,
                                                        const AgentRun& run = {});
    // The remount, then (once per run, when a pending volume lies in the
    // library image's folder) the image's recovery and a second remount.
    static ContainerRemountLoop::Attempt remountRecoveringLibraryImage(
        const std::optional<std::string>& libraryRoot, bool& imageRecovered,
        const std::function<ContainerRemountLoop::Attempt()>& remount, const std::function<void()>& recoverImage);
    static void recoverSelectedLibraryImage(const AgentRun& run = {});
    static void reportAgentResult(const ContainerRemountLoop::Result& result);
};

}  // namespace agents

}  // namespace moorwick
