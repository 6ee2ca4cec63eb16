#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"

namespace moorwick {

std::string UpdateRecoveryAgentInstaller::definitionPath() {
    return path_components::appending(user_paths::home(), definitionRelativePath);
}

// This build has no update guardian to run: installing one is refused in so
// many words, and taking one away (an earlier build's) is done for real.
void UpdateRecoveryAgentInstaller::synchronizeConfiguration(bool enabled, const std::optional<std::string>& definitionURL,
                                                            const std::optional<std::string>& running,
                                                            const Helpers& helpers) {
    (void)running;
    if (enabled) throw Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, "此版本尚未提供应用更新守护。");
    ContainerMountAgentInstaller::removeAgent(label, definitionURL.value_or(definitionPath()), helpers.run);
}

std::optional<int32_t> UpdateRecoveryAgentInstaller::readyGuardianPID() { return std::nullopt; }

}  // namespace moorwick
