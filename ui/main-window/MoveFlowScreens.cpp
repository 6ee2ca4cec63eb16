// Sample screens of the moves, step by step: each question of a move out and
// a move back, the progress while a move runs, and the lists afterwards.
#include "apps/model/AppStatus.hpp"
#include "apps/transfer/AppTransferVolumeLoss.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/ProgressOverlay.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/sidebar/StorageSamples.hpp"
#include "ui/main-window/MoveRequests.hpp"

#include <QApplication>

#include <condition_variable>
#include <mutex>

namespace moorwick {
namespace {

const char* library = "/Volumes/Moorwick External/Moorwick Library";

AppItem sample(const std::string& name, const std::string& folder, const std::string& status, int64_t bytes) {
    AppItem a;
    a.name = name + ".app";
    a.path = folder + "/" + name + ".app";
    a.bundleURL = a.path;
    a.status = status;
    if (bytes > 0) {
        a.sizeBytes = bytes;
        a.size = LocalizedByteCountFormatter::string(bytes);
    }
    a.bundleIsLocked = false;
    return a;
}

QWidget* sheet(const WarningSheetRequest& request) { return new WarningSheet(request, [] {}); }

StorageCapabilities withoutLinksAndForks() {
    StorageCapabilities c;
    c.supportsACL = true;
    c.supportsPermissions = true;
    return c;
}

// A task center of its own for each sample window (kept for the process:
// the window and its jobs' workers use it until the tool ends).
MigrationTaskCenter* sampleCenter() {
    const std::string folder = user_paths::temporary() + "/moorwick-screens-" + uuid_text::random();
    user_paths::createDirectories(folder);
    return new MigrationTaskCenter(
        MigrationTaskHistoryStore(folder + "/history.json"), new AppOperationState(),
        [lock = folder + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
}

// A job that copies until its sample window goes, having reported where it is.
void runningMove(MigrationTaskCenter& center, const std::string& title, QObject* window) {
    struct Release {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    auto release = std::make_shared<Release>();
    QObject::connect(window, &QObject::destroyed, [release] {
        {
            std::lock_guard lock(release->mutex);
            release->released = true;
        }
        release->changed.notify_all();
    });
    MigrationResources resources({std::string(library) + "/Moorwick.noindex/Sparkly Notes.app"});
    center.submit(title, MigrationCategory::apps, resources, false, std::nullopt, {},
                  [release](DataTransferProgress& progress) {
                      FileCopyProgress copied;
                      copied.copiedBytes = 87'000'000;
                      copied.totalBytes = 212'000'000;
                      copied.currentFile = "Contents/Frameworks/Sparkle.framework/Versions/B/Sparkle";
                      progress.update(copied);
                      std::unique_lock lock(release->mutex);
                      release->changed.wait(lock, [&] { return release->released; });
                      return std::optional<std::string>();
                  });
}

// A job that ends at once, successfully or with `failure`.
void endedMove(MigrationTaskCenter& center, const std::string& title, std::optional<std::string> failure) {
    MigrationResources resources({std::string(library) + "/Moorwick.noindex/" + uuid_text::random()});
    center.submit(title, MigrationCategory::apps, resources, false, std::nullopt, {},
                  [failure](DataTransferProgress&) -> std::optional<std::string> {
                      if (failure) throw Error(error_domain::posix, 5, *failure);
                      return std::nullopt;
                  });
}

ContentView* sampleWindow(MigrationTaskCenter* center) {
    ContentViewServices services;
    services.storage = storage_samples::sources();
    services.taskCenter = center;
    // The sample drive is there unless its folder names the pulled one.
    services.externalFolderPresent = [](const std::string& folder) { return folder.find("Pulled Disk") == std::string::npos; };
    return new ContentView(services);
}

// The window after a move: the moved application is a portal here and lives
// on the drive; with `withProgress`, a move still runs for it and the card
// shows what the running job reports.
ContentView* windowAfter(bool movedOut, bool withProgress) {
    MigrationTaskCenter* center = withProgress ? sampleCenter() : nullptr;
    auto* view = sampleWindow(center);
    MainWindowState& s = view->state();
    s.externalDriveURL = library;
    const std::string noindex = std::string(library) + "/Moorwick.noindex";
    auto notes = sample("Sparkly Notes", "/Applications", movedOut ? app_status::linked : app_status::local,
                        movedOut ? 2'300 : 212'000'000);
    if (movedOut) notes.bundleURL = noindex + "/Sparkly Notes.app";
    auto pad = sample("TextPad", "/Applications", app_status::local, 48'200'000);
    s.localApps = {notes, pad};
    if (movedOut) s.externalApps = {sample("Sparkly Notes", noindex, app_status::linked, 212'000'000)};
    view->render();
    view->resize(1120, 640);
    if (withProgress) {
        runningMove(*center, localized(movedOut ? "还原应用" : "迁移应用") + " · Sparkly Notes.app", view);
        view->moveProgress().follow({center->jobs().front()->id});
    }
    return view;
}

// The drive was pulled during a move: the move's result says so, the
// drive's applications are unavailable and its pane says why it is empty;
// with `settled`, the drive came back and the interrupted move was finished.
ContentView* windowWithDrivePulled(bool settled) {
    MigrationTaskCenter* center = sampleCenter();
    auto* view = sampleWindow(center);
    MainWindowState& s = view->state();
    s.externalDriveURL = settled ? std::string(library) : std::string("/Volumes/Pulled Disk/Moorwick Library");
    auto relocated = sample("Relocated Notes", "/Applications", settled ? app_status::linked : app_status::unavailable,
                            2'100);
    auto notes = sample("Sparkly Notes", "/Applications", settled ? app_status::linked : app_status::local,
                        settled ? 2'300 : 212'000'000);
    s.localApps = {notes, relocated};
    if (settled)
        s.externalApps = {sample("Sparkly Notes", std::string(library) + "/Moorwick.noindex", app_status::linked,
                                 212'000'000),
                          sample("Relocated Notes", library, app_status::linked, 96'000'000)};
    view->render();
    view->resize(1120, 640);
    std::vector<std::string> ids;
    if (!settled) {
        endedMove(*center, localized("迁移应用") + " · Sparkly Notes.app",
                  localized(app_transfer_volume_loss::disconnectedText));
    } else {
        center->updateObserved("sample", localized("迁移应用") + " · Sparkly Notes.app",
                               MigrationResources({std::string(library)}), MigrationJob::Status::completed,
                               localized("上次中断的操作已在启动时完成。"), MigrationJob::ObservedResult::recovered, {});
    }
    for (const auto& job : center->jobs()) ids.push_back(job->id);
    view->moveProgress().follow(ids);
    return view;
}

void settle(QWidget* window) {
    // The card follows the sample's jobs until they have reported.
    if (auto* view = qobject_cast<ContentView*>(window)) {
        for (int i = 0; i < 400 && view->moveProgress().isFollowing(); ++i) {
            view->refreshMoveProgress();
            if (view->progressCard() && view->progressCard()->values().copiedBytes > 0) break;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        view->refreshMoveProgress();
    }
    AppIconLoader::shared().drain();
    storage_samples::waitForReadings(window);
    QApplication::processEvents();
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;
using namespace moorwick::move_requests;

MOORWICK_SCREENS(MoveFlowScreens) {
    const auto notes = sample("Sparkly Notes", "/Applications", app_status::local, 212'000'000);
    const auto pad = sample("TextPad", "/Applications", app_status::local, 48'200'000);
    catalog.add({"move-out-1-own-bundle", [pad] {
                     auto own = sample("Moorwick", "/Applications", app_status::local, 0);
                     return sheet(*ownBundleNotice(
                         {own, pad}, true, [](const AppItem& app) { return app.name == "Moorwick.app"; },
                         [](std::vector<AppItem>) {}));
                 },
                 true, {}});
    catalog.add({"move-out-2-protected", [notes, pad] {
                     return sheet(protectedAppsRequest({notes, pad}, false, {}));
                 },
                 true, {}});
    catalog.add({"move-out-2-app-management", [] { return sheet(protectedAppsRequest({}, true, {})); }, true, {}});
    catalog.add({"move-out-3-storage-limitation", [] {
                     return sheet(storageLimitationRequest(withoutLinksAndForks(), library, {}, {}));
                 },
                 true, {}});
    catalog.add({"move-out-4-risk", [notes, pad] {
                     auto request = migrationRiskRequest(
                         {notes, pad},
                         [](const AppItem& app) {
                             return app.name == "TextPad.app"
                                        ? std::vector<std::string>{app.path + "/Contents/Library/LoginItems/Helper.app"}
                                        : std::vector<std::string>{};
                         },
                         [](std::vector<AppItem>, std::set<std::string>) {});
                     return sheet(*request);
                 },
                 true, {}});
    catalog.add({"move-out-5-update-protection", [] {
                     UpdateProtectionSelection selection;
                     selection.id = "sample";
                     selection.names = "Sparkly Notes.app";
                     selection.routes = {{AppUpdateRoute::sparkle(), false}};
                     selection.onChoice = [](bool) {};
                     return sheet(updateProtectionRequest(selection, {}));
                 },
                 true, {}});
    catalog.add({"move-out-6-replacement", [] {
                     return sheet(replacementRequest(
                         {"Sparkly Notes.app\n/Applications/Sparkly Notes.app\n→ " + std::string(library) +
                          "/Moorwick.noindex/Sparkly Notes.app"},
                         {}));
                 },
                 true, {}});
    catalog.add({"move-out-7-progress", [] { return windowAfter(false, true); }, true, settle});
    catalog.add({"move-out-8-result", [] { return windowAfter(true, false); }, true, settle});
    catalog.add({"move-back-1-degraded", [] {
                     auto moved = sample("Sparkly Notes", std::string(library) + "/Moorwick.noindex", app_status::linked,
                                         212'000'000);
                     return sheet(degradedRestoreRequest({moved}, moved.path, withoutLinksAndForks(), {}, {}));
                 },
                 true, {}});
    catalog.add({"move-back-2-progress", [] { return windowAfter(true, true); }, true, settle});
    catalog.add({"move-back-3-result", [] { return windowAfter(false, false); }, true, settle});
    catalog.add({"move-out-9-drive-pulled", [] { return windowWithDrivePulled(false); }, true, settle});
    catalog.add({"move-out-10-drive-returned", [] { return windowWithDrivePulled(true); }, true, settle});
}
