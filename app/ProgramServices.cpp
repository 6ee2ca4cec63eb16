#include "app/ProgramServices.hpp"

#include "agents/AppLibraryAgentSync.hpp"
#include "agents/ContainerMountAgentInstaller.hpp"
#include "updates/AppUpdateController.hpp"
#include "updates/UpdateChecker.hpp"

#include "apps/relocation/RelocationIntegration.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "integration/dock/DockShortcutService.hpp"
#include "integration/homebrew/SystemHomebrewCaskRouting.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "integration/shortcuts/AppDataShortcutService.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "privileged/FullDiskAccessGuide.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/custom-dirs/CustomDirsView.hpp"
#include "tasks/ApplicationTransferMaintenance.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/EjectionBusyState.hpp"
#include "tasks/SignatureBackupMaintenance.hpp"
#include "signing/CodeSigner.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/main-window/DataDirsPage.hpp"
#include "ui/tasks/MigrationTaskList.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "ui/about/AboutWindow.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/whats-new/WhatsNewSheet.hpp"
#include "platform/system/UserPaths.hpp"
#include "integration/layout/ExternalDirectoryConsolidationService.hpp"

#include <QPointer>
#include "ui/settings/DiagnosticExportDialog.hpp"
#include "updates/shipit/ShipItTaskObserver.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

namespace moorwick::program_services {

namespace {

// The volume members of a retained lineage, for the data-folder mover.
class RetainedVolumes : public DataDirMover::RetainedMountService {
public:
    explicit RetainedVolumes(std::unique_ptr<ContainerVolumeMigrator> migrator) : migrator_(std::move(migrator)) {}
    void cleanupRetainedTransfer(const std::string& operationID) override {
        migrator_->cleanupRetainedTransfer(operationID);
    }
    void requireActiveData(const DataTransferRecord& transfer) override {
        migrator_->requireActiveData(transfer, std::nullopt);
    }

private:
    std::unique_ptr<ContainerVolumeMigrator> migrator_;
};

}  // namespace

std::unique_ptr<ContainerVolumeMigrator> dataVolumeMigrator(bool interactive, ContainerMountStore* store) {
    return std::make_unique<ContainerVolumeMigrator>(dataVolumeMigratorConfiguration(interactive, store));
}

ContainerVolumeMigrator::Configuration dataVolumeMigratorConfiguration(bool interactive, ContainerMountStore* store) {
    ContainerVolumeMigrator::Configuration c;
    c.store = store ? store : &ContainerMountStore::shared();
    // Without a person in front of it the program never asks for rights.
    c.disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180, DiskUtility::InventorySource{},
                                           interactive ? DiskUtility::defaultAdministratorRunner()
                                                       : DiskUtility::AdministratorRunner{});
    c.allowsAdministratorPrompt = interactive;
    // The data folder's shortcut on the external drive follows the volume.
    c.updateDataShortcut = [](const ContainerMountRecord& record, bool removing) {
        AppDataShortcutService::update(record, removing, UserDefaults::standard());
    };
    return c;
}

std::unique_ptr<DataDirMover> dataFolderMover(bool allowsAdministratorPrompt, ContainerMountStore* store) {
    DataDirMover::Configuration c;
    c.store = store ? store : &ContainerMountStore::shared();
    c.allowsAdministratorPrompt = allowsAdministratorPrompt;
    c.makeMountService = [allowsAdministratorPrompt, store = c.store] {
        return std::make_shared<RetainedVolumes>(dataVolumeMigrator(allowsAdministratorPrompt, store));
    };
    // The moved folder's place on the external drive explains itself.
    c.ensureReadme = [](DataDirType type, const std::string& destination, const std::string& local, bool slot) {
        if (auto target = ExternalDirectoryReadmeService::firstLevelTarget(type, destination, local, slot))
            ExternalDirectoryReadmeService::ensureReadmeIfNeeded(target->directory, target->kind);
    };
    return std::make_unique<DataDirMover>(std::move(c));
}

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
    // A stub of an application in the library image names this program as
    // the helper that brings the image back before the launch.
    PortalImageLaunchMetadata::install(library_image::PortalImageLaunchPreparation::computation());
}

void installDataShortcutUpdates() {
    ContainerVolumeMigrator::setDefaultDataShortcutUpdate([](const ContainerMountRecord& record, bool removing) {
        AppDataShortcutService::update(record, removing, UserDefaults::standard());
    });
}

void installAgentHooks() {
    ContainerVolumeMigrator::setDefaultAgentSynchronization(
        [](ContainerMountStore& store) { agents::ContainerMountAgentInstaller::installIfNeeded(store); });
    // The agent's own migrator, too, refreshes the shortcuts of the volumes it mounts.
    installDataShortcutUpdates();
    // On the interface thread, where the self-update calls it.
    AppUpdateController::setUpdateAgentResumption([] { AppLibraryAgentSync::shared().selectionDidChange(); });
}

void installInterfaceHooks() {
    installDiagnosticsInterface();
    // Ejections run as the application's one operation, their results back on the interface thread.
    DiskEjectionController::Environment ejection;
    ejection.busy = ejectionBusyState(AppOperationState::shared());
    ejection.post = runOnMainThread;
    DiskEjectionController::setDefaultEnvironment(std::move(ejection));
    FullDiskAccessGuide::shared().setPanelFactory(makePermissionGuidePanel);
    // Transfers an earlier run left unfinished are settled by the relocation
    // service with its defaults; the task list shows what became of them.
    ApplicationTransferMaintenance::install(
        [] { return AppMigrationService(); }, &MigrationTaskCenter::shared(),
        [] { return MainWindowState::storedExternalDrive(UserDefaults::standard()); }, &AppSearchRecordStore::shared());
    // Data folders and volumes an earlier run left half moved are finished
    // or put back from their journal records in the same pass; each run gets
    // movers of its own, as a move from the window would.
    DataTransferMaintenance::Services data;
    data.store = &ContainerMountStore::shared();
    data.makeMigrator = [](bool interactive) { return dataVolumeMigrator(interactive); };
    data.makeMover = [](bool allowsAdministratorPrompt) { return dataFolderMover(allowsAdministratorPrompt); };
    // A job cut short by the end of the last run then says what became of its work.
    data.taskCenter = &MigrationTaskCenter::shared();
    DataTransferMaintenance::install(std::move(data));
    // Last, the signing journal, the backups and pending deletions, with a
    // signer made as the window's.
    SignatureBackupMaintenance::install(&codeSigner);
    // The update guardian's takeovers appear in the task list as observed
    // jobs; the observer's refreshes and rollback actions run on the
    // interface thread.
    ShipItTaskObserver::setMainQueue([](std::function<void()> step) { runOnMainThread(std::move(step)); });
    ShipItTaskObserver::shared().start();
}

std::unique_ptr<signing::CodeSigner> codeSigner() {
    signing::CodeSigner::Configuration c;
    c.transferStore = &AppTransferStore::shared();
    return std::make_unique<signing::CodeSigner>(std::move(c));
}

SettingsPageServices settingsPage(ContentView& window) {
    SettingsPageServices s;
    s.defaults = window.services().defaults;
    s.taskCenter = window.services().taskCenter;
    s.operationState = window.services().operationState;
    s.permissionReadiness = window.services().permissionReadiness;
    s.appStoreInstall = window.services().appStoreInstall;
    QPointer<ContentView> w(&window);
    s.canOpenSearchExclusion = [w] { return w && w->state().externalDrivePath.has_value(); };
    s.onOpenSearchExclusion = [w] {
        if (w) w->presentSearchExclusion();
    };
    // The consolidation moves linked folders with the program's data-folder mover.
    SettingsNamingServices naming;
    auto service = [] {
        return ExternalDirectoryConsolidationService(user_paths::home(), ContainerMountStore::shared(),
                                                     std::shared_ptr<DataDirMover>(dataFolderMover(true)));
    };
    naming.inspect = [service](const std::string& root) { return service().inspect(root, UserDefaults::standard()); };
    naming.consolidate = [service](const ExternalDirectoryConsolidationService::ConsolidationPlan& plan,
                                   const ExternalDirectoryConsolidationService::ProgressHandler& progress) {
        return service().consolidate(plan, UserDefaults::standard(), progress);
    };
    s.naming = std::move(naming);
    SettingsUpdateServices update = SettingsUpdateServices::standard();
    update.makeBoundarySheet = [](QWidget* parent) -> QWidget* { return new BoundaryConsensusDialog(parent); };
    update.makeWhatsNewSheet = [](QWidget* parent) -> QWidget* { return new WhatsNewDialog(parent); };
    update.presentAbout = [] { AboutWindowController::shared().present(); };
    s.update = std::move(update);
    return s;
}

std::map<MainTab, std::function<QWidget*(ContentView& window, QWidget* parent)>> pages() {
    std::map<MainTab, std::function<QWidget*(ContentView& window, QWidget* parent)>> p;
    // The custom folder page moves pairs with the program's movers: the
    // external drive's read-me files and data shortcuts follow them.
    p[MainTab::customDirs] = [](ContentView&, QWidget* parent) -> QWidget* {
        CustomDirsModel::Services custom;
        custom.jobs.makeMover = [] { return dataFolderMover(true); };
        custom.jobs.makeMigrator = [] { return dataVolumeMigrator(true); };
        auto* page = new CustomDirsView(CustomDirsModel::Services::live(std::move(custom)), parent);
        page->watchVolumes();
        return page;
    };
    p[MainTab::tasks] = [](ContentView& window, QWidget* parent) -> QWidget* {
        return new MigrationTaskList(window.taskViewServices(), parent);
    };
    p[MainTab::settings] = [](ContentView& window, QWidget* parent) -> QWidget* {
        auto* page = new AppStoreSettingsView(settingsPage(window), std::nullopt, parent);
        // The sidebar can choose another external folder while the settings are shown.
        QObject::connect(&window, &ContentView::externalDriveChanged, page,
                         [page] { page->store().announce(settings_keys::externalDrivePath); });
        return page;
    };
    // The data page: every job of it makes its mover and migrator as the program does.
    p[MainTab::dataDirs] = [](ContentView& window, QWidget* parent) -> QWidget* {
        DataDirsScreen::Services data;
        data.makeMover = [] { return dataFolderMover(true); };
        data.migratorConfiguration = [] { return dataVolumeMigratorConfiguration(true); };
        return new DataDirsPage(window, std::move(data), {}, parent);
    };
    return p;
}

ContentViewServices window(std::function<void(const std::string& appearance)> applyAppearance,
                           BackgroundWork* background) {
    ContentViewServices s;
    s.background = background;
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
    s.searchesReplacedSignatures = true;
    s.signatures.makeSigner = codeSigner;
    s.repairServices = [] {
        SignatureRepairModel::Services r;
        r.makeSigner = codeSigner;
        return r;
    };
    s.storage.ejection = &DiskEjectionController::shared();
    s.agentSelectionChanged = [] { AppLibraryAgentSync::shared().selectionDidChange(); };
    s.maintenance = &OperationMaintenance::shared();
    s.checkForUpdates = [] { return UpdateChecker::shared().checkForUpdatesResult(UpdateChannel::official); };
    s.legacyPermissionCheck = [] { return LegacyPermissionResetter::shared().evaluateAndResetOnLaunchIfNeeded(); };
    s.openPermissionSettings = [](LegacyPermissionResetter::PermissionKind kind, std::function<void()> dismiss) {
        FullDiskAccessGuide::shared().openSettings(kind == LegacyPermissionResetter::PermissionKind::appManagement
                                                       ? FullDiskAccessGuide::Action::appManagement
                                                       : FullDiskAccessGuide::Action::fullDiskAccess,
                                                   dismiss);
    };
    s.applyAppearance = std::move(applyAppearance);
    s.pages = pages();
    return s;
}

}  // namespace moorwick::program_services
