/*
 * Supplies the functions and shared objects through which the settings page reaches the rest of
 * the program. The standard() sets wrap the program's own services in lambdas that look up the
 * shared instance when called, so making a set does not yet touch the instance. completed() fills
 * the gaps of a partly filled set with these and is to be called before sections use the set,
 * since they call its members unchecked.
 */
#include "ui/settings/SettingsPageServices.hpp"

#include "agents/AppLibraryAgentSync.hpp"
#include "core/agents/AutoResignInstaller.hpp"
#include "core/diagnostics/DiagnosticPackageExport.hpp"
#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/LogMaintenance.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/workspace/Workspace.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/branding/AppIconManager.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "updates/UpdateChecker.hpp"

#include <QFileDialog>

namespace moorwick {

SettingsLogServices SettingsLogServices::standard() {
    SettingsLogServices s;
    // The logger knows the path of the file, while the page shows and chooses folders:
    // "/a/b/log.txt" gives "/a/b". setLogPath below takes the full file path again.
    s.logDirectory = [] { return path_components::parent(AppLogger::shared().logFilePath()); };
    s.isUsingCustomLogPath = [] { return AppLogger::shared().settings().isUsingCustomLogPath(); };
    // The log section calls this through run, away from the interface, so it must not touch
    // widgets. The same holds for retryAutoResignCleanup, whose exceptions the section catches and
    // logs.
    s.logSizeText = [] { return AppLogger::shared().maintenance().getLogSizeString(); };
    s.setLoggingEnabled = [](bool on) { AppLogger::shared().maintenance().setLoggingEnabled(on); };
    s.setLogPath = [](const std::string& file) { AppLogger::shared().maintenance().setLogPath(file); };
    s.resetLogPathToDefault = [] { AppLogger::shared().maintenance().resetLogPathToDefault(); };
    s.openLogInFinder = [] { AppLogger::shared().maintenance().openLogInFinder(); };
    s.exportDiagnostics = [] { DiagnosticPackageExport::shared().exportDiagnosticPackageInteractively(); };
    s.confirmAndClearLog = [](std::function<void()> onCleared) {
        AppLogger::shared().maintenance().confirmAndClearLog(std::move(onCleared));
    };
    s.retryAutoResignCleanup = [] { AutoResignInstaller::refreshInstalledScriptIfNeeded(); };
    // Blocks until the panel is closed. Cancelling and an empty selection both give nullopt, so
    // the caller has one case to test for "no folder".
    s.chooseFolder = [](const std::string& start) -> std::optional<std::string> {
        QFileDialog panel(nullptr, QString(), QString::fromStdString(start));
        panel.setFileMode(QFileDialog::Directory);
        panel.setOption(QFileDialog::ShowDirsOnly, true);
        panel.setLabelText(QFileDialog::Accept, QString::fromStdString(localized("选择日志保存位置")));
        prepareFolderPanel(panel);
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
        return panel.selectedFiles().front().toStdString();
    };
    return s;
}

SettingsUpdateServices SettingsUpdateServices::standard() {
    SettingsUpdateServices s;
    s.check = [] { return UpdateChecker::shared().checkForUpdatesResult(UpdateChannel::official); };
    s.openWebsite = [] { workspace::openURL(DocumentationLink::baseURL()); };
    s.openDocumentation = [] { workspace::openURL(DocumentationLink::homeURL(DocumentationLink::currentLanguage())); };
    // The order of the pair matters to callers: the release version comes first, the build version
    // second.
    s.bundleVersions = [] {
        return std::make_pair(main_bundle::infoString("CFBundleShortVersionString"),
                              main_bundle::infoString("CFBundleVersion"));
    };
    s.bundlePath = [] { return main_bundle::path(); };
    return s;
}

SettingsNamingServices SettingsNamingServices::standard() {
    SettingsNamingServices s;
    // The program puts its own data-folder mover in (app/); this one has the movers' defaults.
    auto service = [] {
        return ExternalDirectoryConsolidationService(user_paths::home(), ContainerMountStore::shared(),
                                                     std::make_shared<DataDirMover>(DataDirMover::Configuration{}));
    };
    s.inspect = [service](const std::string& root) { return service().inspect(root, UserDefaults::standard()); };
    s.consolidate = [service](const ExternalDirectoryConsolidationService::ConsolidationPlan& plan,
                              const ExternalDirectoryConsolidationService::ProgressHandler& progress) {
        return service().consolidate(plan, UserDefaults::standard(), progress);
    };
    return s;
}

// Works on a copy and leaves the original as it was. The pointers filled in refer to shared
// instances that the set does not own.
SettingsPageServices SettingsPageServices::completed() const {
    // Only what is missing is taken from the program, so that a test's own
    // set never makes the shared instances.
    SettingsPageServices s = *this;
    if (!s.defaults) s.defaults = &UserDefaults::standard();
    if (!s.agentSync) s.agentSync = &AppLibraryAgentSync::shared();
    if (!s.appStoreInstall) s.appStoreInstall = &AppStoreExternalInstallSettings::shared();
    if (!s.operationState) s.operationState = &AppOperationState::shared();
    if (!s.permissionReadiness) s.permissionReadiness = &PermissionReadiness::shared();
    if (!s.notifications) s.notifications = &MigrationNotificationService::shared();
    if (!s.icons) s.icons = &AppIconManager::shared();
    if (!s.taskCenter) s.taskCenter = &MigrationTaskCenter::shared();
    if (!s.readinessViews) s.readinessViews = ReadinessCheckView::Services::live();
    if (!s.systemVersion) s.systemVersion = [] { return system_facts::operatingSystemVersion(); };
    // A log set that is already there is taken as it is: single empty functions inside it are not
    // filled in. The same goes for naming.
    if (!s.log) s.log = SettingsLogServices::standard();
    if (!s.update) s.update = SettingsUpdateServices::standard();
    // Done for a set passed in as well as for the standard one, so the views may be partly filled.
    // It must come after the line above, which makes sure that update has a value.
    s.update->views = s.update->views.completed();
    if (!s.naming) s.naming = SettingsNamingServices::standard();
    // Passing another run lets the caller decide how background work is carried out, for example
    // at once and in order in a test.
    if (!s.run) s.run = runInBackground;
    return s;
}

}  // namespace moorwick
