#include "integration/RelocationIntegrationInstaller.hpp"

#include "apps/relocation/RelocationIntegration.hpp"
#include "integration/dock/DockShortcutService.hpp"
#include "integration/homebrew/SystemHomebrewCaskRouting.hpp"

namespace moorwick {

void installRelocationIntegration() {
    RelocationIntegration integration = RelocationIntegration::current();
    integration.redirectDockShortcuts = [](const std::string& from, const std::string& to, bool requiringBundleIdentity) {
        return DockShortcutService::shared().redirectShortcuts(from, to, requiringBundleIdentity);
    };
    integration.homebrewRouting = SystemHomebrewCaskRouting::system();
    RelocationIntegration::install(std::move(integration));
}

}  // namespace moorwick
