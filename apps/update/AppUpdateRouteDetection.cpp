/*
 * Finds out how an application updates itself from its identifier and the contents of its bundle.
 * detectMechanism runs its checks in a fixed order and returns at the first match, so moving a
 * check changes the result for applications that satisfy several. Two identifier tables, built on
 * first use, serve the middle checks, and updaterCounts confirms that an updater named in the
 * first one is really there. The result is a mechanism and not yet a route, because the Tauri case
 * also depends on where the application lies.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppBodyMigrationPolicy.hpp"
#include "apps/model/AppUpdateRoute.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "stub-launcher/shared/TauriUpdateSupport.hpp"
#include "platform/portable/PathEntry.hpp"

#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

// Used both as a table value and in detectMechanism's comparison, which tells this updater from
// the others by its path.
constexpr const char* squirrelShipIt = "Frameworks/Squirrel.framework/Resources/ShipIt";

// Updaters that work wherever their application lies, by bundle identifier:
// the updater executable's path under "Contents".
const std::map<std::string, std::string>& independentUpdateExecutables() {
    static const std::map<std::string, std::string> table = [] {
        // Sparkle's helper lies either in an Autoupdate.app or directly in the version folder. An
        // entry names one layout; if the bundle has the other, updaterCounts fails and detection
        // goes on to the later checks.
        const std::string sparkleAutoupdateApp =
            "Frameworks/Sparkle.framework/Versions/Current/Resources/Autoupdate.app/Contents/MacOS/Autoupdate";
        const std::string sparkleAutoupdate = "Frameworks/Sparkle.framework/Versions/Current/Autoupdate";
        const std::string araelium =
            "Frameworks/AraeliumUpdate.framework/Resources/AGUpdateInstaller.app/Contents/MacOS/AGUpdateInstaller";
        const std::string mozilla = "MacOS/updater.app/Contents/MacOS/org.mozilla.updater";
        return std::map<std::string, std::string>{
            {"com.netease.163music", sparkleAutoupdateApp},
            {"org.m0k.transmission", sparkleAutoupdateApp},
            {"com.coteditor.CotEditor", sparkleAutoupdate},
            {"com.colliderli.iina", sparkleAutoupdate},
            {"com.aone.keka", sparkleAutoupdate},
            {"uk.co.bzwrd.macperfmonitor", sparkleAutoupdate},
            {"com.portkiller.app", sparkleAutoupdate},
            {"com.qoder.app", squirrelShipIt},
            {"ai.opencode.desktop", squirrelShipIt},
            {"com.araelium.dmgcanvas", araelium},
            {"com.araeliumgroup.querious", araelium},
            {"com.araeliumgroup.screenflick", araelium},
            {"org.mozilla.firefox", mozilla},
            {"org.mozilla.thunderbird", mozilla},
            {"com.google.Chrome",
             "Frameworks/Google Chrome Framework.framework/Versions/Current/Helpers/GoogleUpdater.app/Contents/MacOS/"
             "GoogleUpdater"},
            {"dev.zed.Zed", "MacOS/zed"},
            {"com.jetbrains.toolbox", "MacOS/jetbrains-toolbox"},
            {"com.tencent.qq", "MacOS/QQ"},
            {"com.tencent.QQMusicMac", "MacOS/QQMusic"},
        };
    }();
    return table;
}

// Applications whose route is known without looking for a framework.
const std::map<std::string, AppUpdateRoute>& verifiedApplications() {
    // com.netease.163music is also in the table above, so its entry here is reached only when that
    // updater doesn't count.
    static const std::map<std::string, AppUpdateRoute> table{
        {"com.netease.163music", AppUpdateRoute::sparkle()},
        {"com.tencent.workbuddy.mac", AppUpdateRoute::shipIt()},
        {"com.deepseek.dsh", AppUpdateRoute::shipIt()},
    };
    return table;
}

using path_target::exists;

// The updater counts only as a regular executable file inside "Contents".
bool updaterCounts(const std::string& contents, const std::string& relative) {
    // Both sides are resolved, so links such as Versions/Current don't disturb the prefix
    // comparison, while a link leading out of the bundle fails it.
    const std::string candidate = path_components::resolvingSymlinks(contents + "/" + relative);
    const std::string root = path_components::resolvingSymlinks(contents);
    // The added slash keeps a sibling out: "/A.app/Contents2/x" doesn't lie in "/A.app/Contents".
    if (candidate.empty() || root.empty() || candidate.rfind(root + "/", 0) != 0) return false;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

AppUpdateRoute::Mechanism AppUpdateRoute::detectMechanism(const ResolvedAppIdentity& identity) {
    const std::string& id = identity.bundleIdentifier;
    // The policy comes before anything found in the bundle, so a localOnly application gets this
    // route even with a store receipt or an updater of its own.
    if (appBodyMigrationPolicy(id) == AppBodyMigrationPolicy::localOnly) return Mechanism::known(moorwick());
    const std::string contents = identity.realAppPath + "/Contents";
    // The store route carries the folder that holds the application: "/Applications" for
    // "/Applications/A.app".
    if (exists(contents + "/_MASReceipt/receipt"))
        return Mechanism::known(appStore(volume_facts::standardizedPath(path_components::parent(identity.realAppPath))));
    const auto& independent = independentUpdateExecutables();
    // Being listed isn't enough; a missing or non-executable updater lets the search continue with
    // the frameworks.
    if (auto it = independent.find(id); it != independent.end() && updaterCounts(contents, it->second))
        return Mechanism::known(it->second == squirrelShipIt ? nativeShipIt() : AppUpdateRoute::independent());
    const auto& verified = verifiedApplications();
    if (auto it = verified.find(id); it != verified.end()) return Mechanism::known(it->second);
    // Squirrel is looked for before Sparkle, so a bundle holding both gets shipIt.
    if (exists(contents + "/Frameworks/Squirrel.framework")) return Mechanism::known(shipIt());
    if (exists(contents + "/Frameworks/Sparkle.framework")) return Mechanism::known(sparkle());
    auto tauri = TauriUpdateSupport::mode(identity.realAppPath);
    // The one result without a settled route; it is worked out later for the row.
    if (tauri == TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory) return Mechanism::tauriSameVolume();
    if (tauri == TauriUpdateSupport::Mode::native) return Mechanism::known(AppUpdateRoute::independent());
    // The mechanism counts as known although its route is unknown, so the route is passed on
    // without the Tauri checks.
    return Mechanism::known(unknown());
}

}  // namespace moorwick
