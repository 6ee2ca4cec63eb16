/*
 * Builds the set of flows behind the window's move buttons; the three moves each submit one task
 * center job per application. A flow returns as soon as its jobs are submitted. The relocation
 * runs later inside the operation closure, which holds its own copies of the application, the
 * paths and the service factory and so depends on nothing of the caller's. Deleting a link and
 * repairing the Dock go to the service directly and finish before the call returns.
 */
#include "ui/main-window/AppMoveFlows.hpp"

#include "apps/relocation/AppMigrationService.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {

namespace {

MigrationResources resourcesOf(const AppItem& app) {
    const std::string bundle = app.bundleURL ? *app.bundleURL : app.path;
    return MigrationResources::application(move_actions::claimPaths(app), bundle);
}

// The resources come from the paths the application claims, so each job of a batch is submitted
// with its own claim.
void submit(MigrationTaskCenter& center, const std::string& titlePrefix, const AppItem& app,
            MigrationJob::Operation operation) {
    center.submit(localized(titlePrefix) + app.displayName(), MigrationCategory::apps, resourcesOf(app), false,
                  std::nullopt, {}, std::move(operation));
}

}  // namespace

MainWindowFlows relocationFlows(MigrationTaskCenter& taskCenter,
                                std::function<std::vector<std::string>()> extraLocalFolders,
                                std::function<AppMigrationService::Options()> options, std::string localAppsURL) {
    MainWindowFlows flows;
    MigrationTaskCenter* center = &taskCenter;
    // A factory, not a shared service: every call makes a fresh one and reads the options at that
    // moment, so a queued job works with the options in force when it starts.
    auto service = [options] { return options ? AppMigrationService(options()) : AppMigrationService(); };
    // An application at /Applications/Foo.app moved to /Volumes/Disk/Apps gets the target
    // /Volumes/Disk/Apps/Foo.app.
    flows.moveOut = [center, service](const std::vector<AppItem>& apps, const std::string& destination, bool) {
        for (const auto& app : apps) {
            // The application keeps its file name inside the chosen folder.
            const std::string target = path_components::appending(destination, path_components::lastComponent(app.path));
            submit(*center, "迁移应用 · ", app, [app, target, service](DataTransferProgress&) -> std::optional<std::string> {
                AppMigrationService::MoveOutOptions moveOptions;
                auto result = service().moveAndLink(app, target, moveOptions);
                return result.pendingMessage();
            });
        }
    };
    flows.moveBack = [center, extraLocalFolders, localAppsURL, service](const std::vector<AppItem>& apps) {
        // Asked once, on the caller's thread, before any job is submitted: the whole batch sees
        // the same folders, and no job calls back for them.
        auto extra = extraLocalFolders ? extraLocalFolders() : std::vector<std::string>{};
        for (const auto& app : apps) {
            submit(*center, "还原应用 · ", app,
                   [app, extra, localAppsURL, service](DataTransferProgress&) -> std::optional<std::string> {
                       AppMigrationService relocation = service();
                       // The destination is worked out when the job runs, not when it is
                       // submitted.
                       auto destination = relocation.localDestinationForRestore(app, localAppsURL, extra);
                       auto result = relocation.moveBack(app, destination);
                       return result.transferResult.pendingMessage();
                   });
        }
    };
    flows.linkIn = [center, localAppsURL, service](const std::vector<AppItem>& apps, bool) {
        for (const auto& app : apps) {
            submit(*center, "链接回本地 · ", app,
                   [app, localAppsURL, service](DataTransferProgress&) -> std::optional<std::string> {
                service().linkAppWhenReady(
                    app, path_components::appending(localAppsURL, path_components::lastComponent(app.path)));
                return std::nullopt;
            });
        }
    };
    flows.deleteLink = [service](const AppItem& app) { service().deleteLink(app); };
    flows.repairDock = [service](const AppItem& app) { return service().repairDockShortcuts(app); };
    return flows;
}

}  // namespace moorwick
