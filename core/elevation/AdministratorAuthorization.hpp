#pragma once
// Runs one shell command line with administrator rights through the system's
// script runner, which shows the administrator password dialog and then runs
// the command as root. While it runs, the runner collects both output streams,
// watches the ready marker and the progress file the privileged side writes,
// and passes a cancellation of the calling job on through the cancel marker.
#include "core/process/ShellCommandResult.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class AdministratorAuthorization {
public:
    struct Options {
        double passwordWaitTimeout = 180;
        double postAuthorizationCancelGrace = 3;
        std::optional<std::string> readyMarkerPath;
        std::optional<std::string> cancelMarkerPath;
        std::function<void()> onAuthorized;
        std::optional<std::string> progressPath;
        std::function<void(const std::string&)> onProgress;
        bool requestsUserAttention = true;
    };

    using Launcher = std::function<std::pair<std::string, std::vector<std::string>>(const std::string& command)>;

    explicit AdministratorAuthorization(Launcher launcher = defaultLauncher,
                                        std::function<void()> requestAttention = defaultRequestAttention);

    static AdministratorAuthorization& shared();

    // The command travels only as the script's first run argument, never inside
    // the script's source, so it needs no quoting for the script language.
    static std::pair<std::string, std::vector<std::string>> defaultLauncher(const std::string& command);
    // Asks the interface, when one is installed, for a single bounce of the
    // program's icon; returns at once.
    static void defaultRequestAttention();
    // The interface installs what requesting attention means for it.
    static void setAttentionRequester(std::function<void()> requester);

    // Blocks until the command ends or is given up. Throws
    // DiskUtilityFailure::administratorPromptCancelled when the user dismissed
    // the password dialog, the cancellation error when the job was cancelled.
    ShellCommandResult run(const std::string& command, const Options& options) const;

private:
    Launcher launcher_;
    std::function<void()> requestAttention_;
};

}  // namespace moorwick
