#pragma once
// What the settings page and its sections reach: the stored settings, the
// shared objects they show (background agents, App Store installation,
// busy state, readiness, notifications, the program's icon, the task
// center), the log and its diagnostics, the self-update, the folder names
// and their consolidation, and the ways out to other windows. The program's
// shared instances unless a test or a sample screen gives its own.
#include "integration/layout/ExternalDirectoryConsolidationService.hpp"
#include "platform/system/SystemFacts.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/update/UpdateViews.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace moorwick {

class AppIconManager;
class AppLibraryAgentSync;
class AppOperationState;
class AppStoreExternalInstallSettings;
class MigrationNotificationService;
class MigrationTaskCenter;
class PermissionReadiness;
class UserDefaults;

struct SettingsLogServices {
    // The folder that holds the current log file, and whether it is not the default one.
    std::function<std::string()> logDirectory;
    std::function<bool()> isUsingCustomLogPath;
    // The formatted total size of the log files (off the interface thread).
    std::function<std::string()> logSizeText;
    std::function<void(bool)> setLoggingEnabled;
    std::function<void(const std::string& logFile)> setLogPath;
    std::function<void()> resetLogPathToDefault;
    std::function<void()> openLogInFinder;
    std::function<void()> exportDiagnostics;
    std::function<void(std::function<void()> onCleared)> confirmAndClearLog;
    // The legacy login re-signing job's removal again (off the interface
    // thread); throws its failure, which it has stored.
    std::function<void()> retryAutoResignCleanup;
    // A folder chosen by the user (none: cancelled), starting in `start`.
    std::function<std::optional<std::string>(const std::string& start)> chooseFolder;
    static SettingsLogServices standard();
};

struct SettingsUpdateServices {
    UpdateViewServices views;
    // The maker's own feed asked once (off the interface thread).
    std::function<UpdateCheckResult()> check;
    std::function<void()> openWebsite;
    std::function<void()> openDocumentation;
    // The other windows the links open; a link without one is not offered.
    std::function<QWidget*(QWidget* parent)> makeWhatsNewSheet;
    std::function<void()> presentAbout;
    std::function<QWidget*(QWidget* parent)> makeBoundarySheet;
    // "Version x (y)" of the running bundle, and its path.
    std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()> bundleVersions;
    std::function<std::string()> bundlePath;
    static SettingsUpdateServices standard();
};

struct SettingsNamingServices {
    // Off the interface thread: what is left under earlier names, and carrying a plan out.
    std::function<ExternalDirectoryConsolidationService::ConsolidationPlan(const std::string& externalRoot)> inspect;
    std::function<ExternalDirectoryConsolidationService::ConsolidationReport(
        const ExternalDirectoryConsolidationService::ConsolidationPlan& plan,
        const ExternalDirectoryConsolidationService::ProgressHandler& progress)>
        consolidate;
    static SettingsNamingServices standard();
};

struct SettingsPageServices {
    UserDefaults* defaults = nullptr;
    AppLibraryAgentSync* agentSync = nullptr;
    AppStoreExternalInstallSettings* appStoreInstall = nullptr;
    AppOperationState* operationState = nullptr;
    PermissionReadiness* permissionReadiness = nullptr;
    MigrationNotificationService* notifications = nullptr;
    AppIconManager* icons = nullptr;
    MigrationTaskCenter* taskCenter = nullptr;
    // The page's readiness model; none: the page makes its own.
    std::shared_ptr<ReadinessCheckModel> readiness;
    std::optional<ReadinessCheckView::Services> readinessViews;
    std::function<system_facts::OSVersion()> systemVersion;
    std::optional<SettingsLogServices> log;
    std::optional<SettingsUpdateServices> update;
    std::optional<SettingsNamingServices> naming;
    BackgroundRunner run;
    // Whether an external folder is chosen, and what shows the search exclusion sheet.
    std::function<bool()> canOpenSearchExclusion;
    std::function<void()> onOpenSearchExclusion;

    // Every member that is not given, the program's.
    SettingsPageServices completed() const;
};

}  // namespace moorwick
