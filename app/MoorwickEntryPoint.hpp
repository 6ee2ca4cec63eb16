#pragma once
// The program is one executable with several roles. The role is chosen from
// the command line before anything of the graphical application exists.
#include <string>
#include <vector>

namespace moorwick {

enum class ProcessRole {
    updateAgent,
    mountAgent,
    privilegedAppTransfer,
    privilegedDataCleanup,
    inspectLibraryImage,
    mountLibraryShare,
    prepareImageLaunch,
    graphicalApplication,
};

namespace entry_point {
// "--update-agent" anywhere (argument 0 included) wins, then "--mount-agent"
// anywhere; the helper literals count only as argument 1; comparisons are exact.
ProcessRole roleFor(const std::vector<std::string>& arguments);
// The program's own services that the lower layers of a role reach through
// hooks (the system integration, the launch agents, the data shortcuts), as
// far as that role uses them. Once, before the role runs.
void installServicesFor(ProcessRole role);
// Runs the role and returns the process's exit status.
int main(int argc, char** argv);
}  // namespace entry_point

}  // namespace moorwick
