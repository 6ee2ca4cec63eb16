// Sample screens of the moves, step by step: each question of a move out and
// a move back, the progress while a move runs, and the lists afterwards.
#include "apps/model/AppStatus.hpp"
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

// The window after a move: the moved application is a portal here and lives
// on the drive; a move is still running for another one.
ContentView* windowAfter(bool movedOut, bool withProgress) {
    ContentViewServices services;
    services.storage = storage_samples::sources();
    auto* view = new ContentView(services);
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
        ProgressOverlayValues values;
        values.title = localized(movedOut ? "还原应用" : "迁移应用");
        values.appName = "Sparkly Notes.app";
        values.current = 1;
        values.total = 1;
        values.copiedBytes = 87'000'000;
        values.totalBytes = 212'000'000;
        values.currentFile = "Contents/Frameworks/Sparkle.framework/Versions/B/Sparkle";
        view->setProgress(values);
    }
    return view;
}

void settle(QWidget* window) {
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
}
