/*
 * Runs one relocation and describes it in text. After the checkpoint, run branches on the
 * direction: a move back and a link-in finish inside the switch, while a move out continues below
 * it. Each path calls the service first, then hands the finished relocation to the callback, then
 * sets the outcome on the progress object, so an exception from the service skips both. The title
 * also carries the direction, which directionOfTitle reads back from its key.
 */
#include "apps/relocation/AppTransferJob.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TransferOutcome.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/system/UserPaths.hpp"

#include <unistd.h>

namespace moorwick {

bool AppMigrationService::storeApplicationsMayLiveOutside() {
    // Version 15.0 gives false; 15.1 and 16.0 give true.
    const auto version = system_facts::operatingSystemVersion();
    return version.major > 15 || (version.major == 15 && version.minor > 0);
}

// Picks the applications that come from the App Store or belong to root. When the process itself
// runs as root, the ownership test drops out and only App Store applications remain. An item whose
// status cannot be read does not count as owned by root.
std::vector<AppItem> AppMigrationService::protectedApplications(const std::vector<AppItem>& apps) {
    const bool superuser = ::geteuid() == 0;
    std::vector<AppItem> out;
    for (const auto& app : apps) {
        NodeStatus status;
        const bool ownedByRoot = !superuser && NodeStatus::ofPath(app.path, status) == 0 && status.uid == 0;
        if (app.isAppStoreApp || ownedByRoot) out.push_back(app);
    }
    return out;
}

// The keys must stay identical to the literals in directionOfTitle, or the direction can no longer
// be read back from a title.
DisplayText AppTransferJob::title() const {
    const char* action = direction == Direction::moveBack ? textKey("还原应用")
                         : direction == Direction::linkIn ? textKey("链接回本地")
                                                          : textKey("迁移应用");
    return DisplayText::translated(action) + DisplayText(" · " + app.displayName());
}

std::optional<AppTransferJob::Direction> AppTransferJob::directionOfTitle(const DisplayText& title) {
    // The comparison below needs the key of a leading translated piece; a title that is empty or
    // opens with another kind of piece names no direction.
    if (title.pieces().empty() || title.pieces().front().kind != DisplayText::Piece::Kind::translated) return std::nullopt;
    const std::string& action = title.pieces().front().text;
    if (action == "还原应用") return Direction::moveBack;
    if (action == "链接回本地") return Direction::linkIn;
    if (action == "迁移应用") return Direction::moveOut;
    return std::nullopt;
}

// A link-in ignores the byte count, since the application stays on the external storage.
std::string AppTransferJob::outcome(int64_t bytes) const {
    switch (direction) {
        case Direction::moveOut: return transfer_outcome::movedOut(destination, bytes);
        case Direction::moveBack: return transfer_outcome::movedBack(destination, bytes);
        case Direction::linkIn: return localizedFormat("已链接到「%@」，应用本身仍在外置存储上。", {transfer_outcome::shown(destination)});
    }
    return {};
}

std::string AppTransferJob::appBundlePath() const { return app.bundlePath.value_or(app.path); }

// Without a bundle path of its own, the row's path appears twice in this list.
std::vector<std::string> AppTransferJob::claimedPaths() const { return {app.path, appBundlePath(), destination}; }

std::optional<std::string> AppTransferJob::run(const AppMigrationService& service, DataTransferProgress& progress,
                                               const std::function<bool(const std::string&)>& isRunning,
                                               const Transferred& transferred) const {
    progress.setDirectory(app.path, false);
    // Holds the worker while the job is paused before it starts; throws once it is cancelled.
    MigrationExecution::checkpoint();
    auto report = [&progress](const FileCopyProgress& copied) { progress.update(copied); };
    switch (direction) {
        case Direction::moveBack: {
            auto result = service.moveBack(app, destination, report);
            if (transferred)
                transferred(AppListTransfer(AppListTransfer::MovedBack{app, destination, result.externalSourceRemains,
                                                                       result.retiredLocalPortalPaths}));
            progress.setOutcome(outcome(transfer_outcome::carriedBytes(progress, app.sizeBytes)));
            return result.transferResult.pendingMessage();
        }
        case Direction::linkIn: {
            // For a link-in, app.path is the copy on the drive and destination the local place,
            // which is why the lock below goes on app.path.
            service.linkAppWhenReady(app, destination);
            // Protection reports its own failures; the portal stands either way.
            if (lockExternal && AppMigrationService::needsUpdateProtection(app)) service.lockExternalApp(app.path);
            if (transferred) transferred(AppListTransfer(AppListTransfer::LinkedIn{app, destination}));
            progress.setOutcome(outcome(0));
            return std::nullopt;
        }
        case Direction::moveOut: break;
    }
    // From 15.1 on, an App Store application goes to a folder of its own on the drive.
    const bool storeOutside = app.isAppStoreApp && AppMigrationService::storeApplicationsMayLiveOutside();
    // The parent folder is made before the service is asked to move anything into it; for other
    // applications nothing is created here.
    if (storeOutside) user_paths::createDirectories(path_components::parent(destination));
    AppMigrationService::MoveOutOptions options;
    // Asked only after the checkpoint, so that time spent paused there cannot make the answer
    // stale. Without a callback the application counts as not running.
    options.isRunning = isRunning ? isRunning(appBundlePath()) : false;
    options.wholeBundlePortal = wholeBundlePortal;
    options.lockExternal = lockExternal;
    options.acceptedRiskBundles = acceptedRiskBundles;
    options.replacementChoice = replacementChoice;
    options.progressHandler = report;
    auto result = service.moveAndLink(app, destination, options);
    if (transferred)
        transferred(AppListTransfer(AppListTransfer::MovedOut{app, destination, !wholeBundlePortal && storeOutside}));
    progress.setOutcome(outcome(transfer_outcome::carriedBytes(progress, app.sizeBytes)));
    return result.pendingMessage();
}

}  // namespace moorwick
