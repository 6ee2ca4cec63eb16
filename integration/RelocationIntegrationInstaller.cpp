/*
 * Fills the hooks of the relocation integration with closures over the shared Dock service, the
 * Homebrew routing and the readme service, then installs the finished value in one step.
 */
#include "integration/RelocationIntegrationInstaller.hpp"

#include "apps/relocation/RelocationIntegration.hpp"
#include "integration/dock/DockShortcutService.hpp"
#include "integration/homebrew/SystemHomebrewCaskRouting.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"

namespace moorwick {

void installRelocationIntegration() {
    // Works on a local copy, so hooks not assigned below keep the value they already have, and the
    // new set goes in only once it is complete.
    RelocationIntegration integration = RelocationIntegration::current();
    integration.redirectDockShortcuts = [](const std::string& from, const std::string& to, bool requiringBundleIdentity) {
        return DockShortcutService::shared().redirectShortcuts(from, to, requiringBundleIdentity);
    };
    integration.homebrewRouting = SystemHomebrewCaskRouting::system();
    // The identity requirement is fixed to true here, whereas the redirect above takes it from its
    // caller.
    integration.dockNeedsRedirect = [](const std::string& from, const std::string& to) {
        return DockShortcutService::shared().needsRedirect(from, to, true);
    };
    integration.ensureLibraryReadme = [](const std::string& library) {
        ExternalDirectoryReadmeService::ensureReadmeIfNeeded(library,
                                                             ExternalDirectoryReadmeService::DirectoryKind::searchExcludedApps());
    };
    RelocationIntegration::install(std::move(integration));
}

}  // namespace moorwick
