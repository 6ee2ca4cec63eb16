#pragma once
// The moves the main window starts: each selected application becomes one
// job of the task center that runs the relocation service, so that the
// window stays responsive and the job can be watched, paused and recovered.
#include "apps/relocation/AppMigrationService.hpp"
#include "ui/main-window/ContentView.hpp"

namespace moorwick {

class MigrationTaskCenter;

// Flows over the relocation service and the given task center.
// `extraLocalFolders` gives the further folders a moved-back application may
// return to.
// `options` makes the service's options for each job (the program's own
// stores when absent).
MainWindowFlows relocationFlows(MigrationTaskCenter& taskCenter,
                                std::function<std::vector<std::string>()> extraLocalFolders,
                                std::function<AppMigrationService::Options()> options = {},
                                std::string localAppsURL = MainWindowState::localAppsURL);

}  // namespace moorwick
