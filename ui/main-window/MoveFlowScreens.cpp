// Sample screens of the moves, step by step: each question of a move out and
// of a move back. What a move shows while it runs and after it ended, and
// the questions a real move out asks of the program's own bundle and of a
// self-updating application, come from real moves (MoveRunScreens.cpp).
#include "apps/model/AppStatus.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/MoveRequests.hpp"

namespace moorwick {
namespace {

const char* moveLibrary = "/Volumes/Moorwick External/Moorwick Library";

AppItem moveSample(const std::string& name, const std::string& folder, const std::string& status, int64_t bytes) {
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

}  // namespace
}  // namespace moorwick

using namespace moorwick;
using namespace moorwick::move_requests;

MOORWICK_SCREENS(MoveFlowScreens) {
    const auto notes = moveSample("Sparkly Notes", "/Applications", app_status::local, 212'000'000);
    const auto pad = moveSample("TextPad", "/Applications", app_status::local, 48'200'000);
    catalog.add({"move-out-2-protected", [notes, pad] {
                     return sheet(protectedAppsRequest({notes, pad}, false, {}));
                 },
                 true, {}});
    catalog.add({"move-out-2-app-management", [] { return sheet(protectedAppsRequest({}, true, {})); }, true, {}});
    catalog.add({"move-out-3-storage-limitation", [] {
                     return sheet(storageLimitationRequest(withoutLinksAndForks(), moveLibrary, {}, {}));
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
    catalog.add({"move-out-6-replacement", [] {
                     return sheet(replacementRequest(
                         {"Sparkly Notes.app\n/Applications/Sparkly Notes.app\n→ " + std::string(moveLibrary) +
                          "/Moorwick.noindex/Sparkly Notes.app"},
                         {}));
                 },
                 true, {}});
    catalog.add({"move-back-1-degraded", [] {
                     auto moved = moveSample("Sparkly Notes", std::string(moveLibrary) + "/Moorwick.noindex", app_status::linked,
                                         212'000'000);
                     return sheet(degradedRestoreRequest({moved}, moved.path, withoutLinksAndForks(), {}, {}));
                 },
                 true, {}});
}
