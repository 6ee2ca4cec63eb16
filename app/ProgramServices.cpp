#include "app/ProgramServices.hpp"

#include "apps/relocation/RelocationIntegration.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "integration/dock/DockShortcutService.hpp"
#include "integration/homebrew/SystemHomebrewCaskRouting.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "privileged/FullDiskAccessGuide.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "tasks/ApplicationTransferMaintenance.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "ui/settings/DiagnosticExportDialog.hpp"
#include "volumes/DiskEjectionController.hpp"

namespace moorwick::program_services {

void installRelocationIntegration() {
    RelocationIntegration integration = RelocationIntegration::current();
    integration.redirectDockShortcuts = [](const std::string& from, const std::string& to, bool requiringBundleIdentity) {
        return DockShortcutService::shared().redirectShortcuts(from, to, requiringBundleIdentity);
    };
    integration.homebrewRouting = SystemHomebrewCaskRouting::system();
    integration.dockNeedsRedirect = [](const std::string& from, const std::string& to) {
        return DockShortcutService::shared().needsRedirect(from, to, true);
    };
    integration.ensureLibraryReadme = [](const std::string& library) {
        ExternalDirectoryReadmeService::ensureReadmeIfNeeded(library,
                                                             ExternalDirectoryReadmeService::DirectoryKind::searchExcludedApps());
    };
    RelocationIntegration::install(std::move(integration));
}

void installInterfaceHooks() {
    installDiagnosticsInterface();
    FullDiskAccessGuide::shared().setPanelFactory(makePermissionGuidePanel);
    // Transfers an earlier run left unfinished are settled by the relocation
    // service with its defaults; the task list shows what became of them.
    ApplicationTransferMaintenance::install(
        [] { return AppMigrationService(); }, &MigrationTaskCenter::shared(),
        [] { return MainWindowState::storedExternalDrive(UserDefaults::standard()); }, &AppSearchRecordStore::shared());
    // Data folders an earlier run left half moved by link are finished or put
    // back from their journal records in the same pass; each record gets a
    // mover of its own, as a move from the window would.
    DataTransferMaintenance::install(ContainerMountStore::shared(), [] { return std::make_unique<DataDirMover>(); });
}

ContentViewServices window(std::function<void(const std::string& appearance)> applyAppearance) {
    ContentViewServices s;
    s.taskCenter = &MigrationTaskCenter::shared();
    s.operationState = &AppOperationState::shared();
    s.defaults = &UserDefaults::standard();
    s.permissionReadiness = &PermissionReadiness::shared();
    s.listCache = &AppListCacheStore::shared();
    s.sizeCache = &AppSizeCacheStore::shared();
    s.searchRecords = &AppSearchRecordStore::shared();
    s.appStoreInstall = &AppStoreExternalInstallSettings::shared();
    s.readmeUpkeep = [](const std::string& folder) {
        ExternalDirectoryReadmeService::ensureReadmesForExistingDirectories(folder, UserDefaults::standard());
    };
    s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
    s.watchesFolders = true;
    s.storage.ejection = &DiskEjectionController::shared();
    s.maintenance = &OperationMaintenance::shared();
    s.legacyPermissionCheck = [] { return LegacyPermissionResetter::shared().evaluateAndResetOnLaunchIfNeeded(); };
    s.openPermissionSettings = [](LegacyPermissionResetter::PermissionKind kind, std::function<void()> dismiss) {
        FullDiskAccessGuide::shared().openSettings(kind == LegacyPermissionResetter::PermissionKind::appManagement
                                                       ? FullDiskAccessGuide::Action::appManagement
                                                       : FullDiskAccessGuide::Action::fullDiskAccess,
                                                   dismiss);
    };
    s.applyAppearance = std::move(applyAppearance);
    return s;
}

}  // namespace moorwick::program_services
