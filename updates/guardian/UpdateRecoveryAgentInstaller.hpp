#pragma once
// The update guardian's launch agent (com.quorlen.Moorwick.update-guardian,
// running the program with --update-agent): written and brought in line
// with launchd when the guardian is wanted, unloaded and deleted when it is
// not. The background agent synchronization calls it with the switch of the
// guardian; the views ask it whether a ready guardian runs.
#include "core/agents/LaunchAgentTools.hpp"
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class UpdateRecoveryAgentInstaller {
public:
    static constexpr const char* label = "com.quorlen.Moorwick.update-guardian";
    static constexpr const char* agentArgument = "--update-agent";
    static constexpr const char* definitionRelativePath =
        "Library/LaunchAgents/com.quorlen.Moorwick.update-guardian.plist";

    // ~/Library/LaunchAgents/com.quorlen.Moorwick.update-guardian.plist
    static std::string definitionPath();

    // What the synchronization may be given instead of its defaults.
    struct Helpers {
        // The executable the guardian is to run, chosen from the running one
        // and the one an installed definition records.
        std::function<std::optional<std::string>(const std::string& running,
                                                 const std::optional<std::string>& recorded)>
            selectExecutable;
        std::function<std::optional<std::string>(const std::string& executable)> signatureIdentity;
        std::function<std::optional<int32_t>(const std::string& label)> runningServicePID;
        // Whether the guardian process runs the executable the definition names.
        std::function<bool(int32_t pid, const std::string& executable)> runningProcessIsCurrent;
        LaunchAgentTools::WaitForExit waitForExit;
        LaunchAgentTools::Run run;
    };

    // Enabled: writes the definition when it differs and brings launchd in
    // line, restarting a guardian whose executable differs. Disabled: unloads
    // the job and deletes the definition. Throws on any failed step.
    // `chosenDefinitionPath` absent: definitionPath(); `running` absent: the
    // program's own executable.
    static void synchronizeConfiguration(bool enabled, const std::optional<std::string>& chosenDefinitionPath = std::nullopt,
                                         const std::optional<std::string>& running = std::nullopt,
                                         const Helpers& helpers = {});

    // The executable the guardian is to run: the running one or the recorded
    // one, each only when it is an executable file outside temporary and
    // build folders; a copy in an Applications folder is preferred.
    static std::optional<std::string> selectExecutable(const std::string& running,
                                                       const std::optional<std::string>& recorded);
    // The definition for one executable and its signing identity.
    static plist::Value launchAgentPayload(const std::string& executablePath,
                                           const std::optional<std::string>& signatureIdentity);

    // The process of a running guardian whose readiness record matches it;
    // none when it is disabled, not running or not ready. Never throws.
    static std::optional<int32_t> readyGuardianPID();
};

}  // namespace moorwick
