#pragma once
// The sheet that asks the user to grant system permissions again after the
// program's signing identity changed (the earlier build's grants no longer
// apply): which permissions, in a fixed order, and where its one action leads.
#include "core/shared/WarningSheetRequest.hpp"
#include "privileged/LegacyPermissionResetter.hpp"

#include <functional>

namespace moorwick {

struct LegacyPermissionPromptActions {
    // Opens the settings pane of one permission; `dismiss` closes the sheet.
    std::function<void(LegacyPermissionResetter::PermissionKind permission)> openSettings;
    // Opens the readiness check (both permissions, or none named).
    std::function<void()> openReadinessCheck;
};

WarningSheetRequest makeLegacyPermissionResetRequest(const LegacyPermissionResetter::ResetPrompt& prompt,
                                                     LegacyPermissionPromptActions actions);

}  // namespace moorwick
