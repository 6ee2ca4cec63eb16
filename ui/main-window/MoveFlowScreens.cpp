// Sample screens of the questions before a move that no run in the sandbox
// world can ask. App Management withheld: the world keeps no privacy
// database, so the permission is never found denied there. A drive that
// keeps no hard links, on the way out and back: the world's exFAT and FAT
// drives refuse a hard link with "operation not permitted", which the
// capability probe counts as a probe that failed, not as a feature missing
// (a Mac's exFAT answers "not supported"), so neither question comes up.
// Every other question before a move, what a move shows while it runs and
// after it ended, come from real moves (MoveRunScreens.cpp).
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
    catalog.add({"move-out-2-app-management", [] { return sheet(protectedAppsRequest({}, true, {})); }, true, {}});
    catalog.add({"move-out-3-storage-limitation", [] {
                     return sheet(storageLimitationRequest(withoutLinksAndForks(), moveLibrary, {}, {}));
                 },
                 true, {}});
    catalog.add({"move-back-1-degraded", [] {
                     auto moved = moveSample("Sparkly Notes", std::string(moveLibrary) + "/Moorwick.noindex", app_status::linked,
                                         212'000'000);
                     return sheet(degradedRestoreRequest({moved}, moved.path, withoutLinksAndForks(), {}, {}));
                 },
                 true, {}});
}
