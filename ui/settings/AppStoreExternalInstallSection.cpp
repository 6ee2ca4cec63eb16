#include "ui/settings/AppStoreExternalInstallSection.hpp"

#include "platform/workspace/Workspace.hpp"

namespace moorwick {

void AppStoreExternalInstallSection::openAppStoreSettings() {
    // Nothing to tell the user when no application takes the address: the
    // guidance stays on screen with its instructions.
    (void)workspace::openURL(settingsAddress);
}

}  // namespace moorwick
