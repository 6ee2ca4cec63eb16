#pragma once
// What the program says when an operation needs it to run from an
// Applications folder and it does not: the guidance that leads the user to
// move it there. (The refusal services raise is AppInstallationLocationFailure.)
#include "core/shared/WarningSheetRequest.hpp"

#include <functional>

namespace moorwick::AppInstallationLocation {

// The guidance request; its action defaults to openApplicationsFolder.
WarningSheetRequest makeGuidanceRequest(std::function<void()> onOpenApplications = {});
// Shows /Applications in the desktop's file browser, where the user drags
// the program in; false when no file browser could be started.
bool openApplicationsFolder();
// Whether the running program counts as installed: its bundle, links
// resolved, lies in /Applications or in the user's Applications folder.
bool isInstalled();

}  // namespace moorwick::AppInstallationLocation
