/*
 * Builds small application bundles in a temporary folder and checks which update route is chosen
 * for them, whether that route is available, and what ends up on an application's row. A path is
 * resolved to an identity, the identity to a mechanism, and the mechanism to a route, either
 * directly or through the inspection calls that fill a row. The checks within a test share its
 * folder and often alter a bundle between two detections, so their order matters.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/model/AppStatus.hpp"
#include "stub-launcher/shared/TauriUpdateSupport.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppUpdateRoute::Kind;

namespace {

class UpdateRouteTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string at(const std::string& name) { return dir / name; }
    // Resolving can yield nothing, which is recorded as a non-fatal failure: the ASSERT macros
    // need a void function, and this one must return a value. The test then runs on with an empty
    // identity, so later failures for the same path may merely follow from this one.
    ResolvedAppIdentity identity(const std::string& path) {
        auto r = AppIdentityResolver::resolve(path);
        auto i = AppIdentityResolver::identity(r);
        if (!i) ADD_FAILURE() << path;
        return i ? *i : ResolvedAppIdentity{};
    }
    // Makes the parent folders first, cutting the path at its last slash: for
    // ".../Outside/Autoupdate" it creates ".../Outside". The path must contain a slash, or the
    // whole name would become a folder.
    void touch(const std::string& path, unsigned mode = 0644) {
        makeDirectories(path.substr(0, path.rfind('/')));
        writeFile(path, "x", mode);
    }
    // Resolves the identity again on each call, so a bundle changed since the last call is not
    // judged by an identity kept from before.
    AppUpdateRoute::Mechanism detect(const std::string& path) { return AppUpdateRoute::detectMechanism(identity(path)); }
};

// Relative to the bundle's root and without a leading slash, so callers put "Music.app/" or the
// like in front.
const std::string autoupdate =
    "Contents/Frameworks/Sparkle.framework/Versions/Current/Resources/Autoupdate.app/Contents/MacOS/Autoupdate";

}  // namespace

TEST_F(UpdateRouteTest, DetectionRulesInOrder) {
    makeBundle(at("Both.app"), {"com.example.both"});
    // With both frameworks present the result is shipIt, so Squirrel takes precedence over
    // Sparkle. Empty framework folders are enough for this.
    makeDirectories(at("Both.app/Contents/Frameworks/Squirrel.framework"));
    makeDirectories(at("Both.app/Contents/Frameworks/Sparkle.framework"));
    EXPECT_EQ(detect(at("Both.app")).route().kind(), Kind::shipIt);

    makeBundle(at("Store.app"), {"com.example.store"});
    touch(at("Store.app/Contents/_MASReceipt/receipt"));
    makeDirectories(at("Store.app/Contents/Frameworks/Sparkle.framework"));
    // The receipt outranks the Sparkle framework beside it. Comparing whole routes also checks the
    // folder the route carries, here the one that holds the bundle.
    EXPECT_EQ(detect(at("Store.app")).route(), AppUpdateRoute::appStore(dir.path()));

    makeBundle(at("Music.app"), {"com.netease.163music"});
    EXPECT_EQ(detect(at("Music.app")).route().kind(), Kind::sparkle) << "from the table of verified applications";
    // An executable updater inside the same bundle turns the table's answer from sparkle into
    // independent; taking the execute permission away below turns it back.
    touch(at("Music.app/" + autoupdate), 0755);
    EXPECT_EQ(detect(at("Music.app")).route().kind(), Kind::independent);
    ::chmod(at("Music.app/" + autoupdate).c_str(), 0644);
    EXPECT_EQ(detect(at("Music.app")).route().kind(), Kind::sparkle) << "an updater without execute permission";

    makeBundle(at("Escaping.app"), {"org.m0k.transmission"});
    touch(at("Outside/Autoupdate"), 0755);
    // The link's parent folders have to exist first; the other updaters get theirs from touch. The
    // link's target is executable, so only its place outside the bundle can disqualify it.
    makeDirectories(at("Escaping.app/Contents/Frameworks/Sparkle.framework/Versions/Current/Resources/Autoupdate.app/Contents/MacOS"));
    makeLink(at("Escaping.app/" + autoupdate), at("Outside/Autoupdate"));
    EXPECT_EQ(detect(at("Escaping.app")).route().kind(), Kind::sparkle) << "an updater linked out of Contents";

    makeBundle(at("Qoder.app"), {"com.qoder.app"});
    touch(at("Qoder.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt"), 0755);
    EXPECT_EQ(detect(at("Qoder.app")).route().kind(), Kind::nativeShipIt);

    makeBundle(at("Self.app"), {"com.quorlen.Moorwick"});
    // The framework is there to show that the program's own identifier wins over a Sparkle marker.
    makeDirectories(at("Self.app/Contents/Frameworks/Sparkle.framework"));
    EXPECT_EQ(detect(at("Self.app")).route().kind(), Kind::moorwick);

    makeBundle(at("Plain.app"), {"com.example.plain"});
    EXPECT_EQ(detect(at("Plain.app")).route().kind(), Kind::unknown);
}

TEST_F(UpdateRouteTest, TauriMarkersDecideTheMechanism) {
    struct Case {
        const char* version;
        std::optional<TauriUpdateSupport::Mode> mode;
    } cases[] = {{"2.10.0", TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory},
                 {"2.13.1", TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory},
                 {"2.13.2", TauriUpdateSupport::Mode::native},
                 {"2.20.1", TauriUpdateSupport::Mode::native},
                 {"2.9.9", std::nullopt},
                 {"1.12.0", std::nullopt},
                 {"2.10", std::nullopt},
                 {"2.10.0-beta", std::nullopt}};
    for (const auto& c : cases) {
        // The explicit length 24 keeps the leading NUL, at which a plain C string would end: NUL,
        // "x", "/" and the 21 characters of the plugin prefix.
        std::string bytes = std::string("\0x/tauri-plugin-updater-", 24) + c.version + "/src/updater.rs\0";
        // Versions compare by number, not as text: 2.9.9 lies below 2.10.0 although it sorts after
        // it. The mode changes between 2.13.1 and 2.13.2, and anything but three plain numbers
        // gives no mode.
        EXPECT_EQ(TauriUpdateSupport::pluginMode(bytes), c.mode) << c.version;
    }
    const std::string same = "/tauri-plugin-updater-2.11.0/src/updater.rs";
    const std::string native = "/tauri-plugin-updater-2.14.0/src/updater.rs";
    // Repeated markers are fine as long as they agree on the mode.
    EXPECT_EQ(TauriUpdateSupport::pluginMode(same + same), TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory);
    EXPECT_EQ(TauriUpdateSupport::pluginMode(same + native), std::nullopt) << "two modes in one file";
    EXPECT_EQ(TauriUpdateSupport::pluginMode("/tauri-plugin-updater-2.11.0/lib.rs" + native),
              TauriUpdateSupport::Mode::native)
        << "a marker whose slash starts another file is skipped";

    BundleSpec spec{"com.example.tauri"};
    spec.extraKeys = {{"CSResourcesFileMapped", true}, {"LSRequiresCarbon", true}};
    makeBundle(at("Tauri.app"), spec);
    // The literal is split after \x7f because the E of "ELF" is a hex digit and would be read as
    // part of the escape.
    writeFile(at("Tauri.app/Contents/MacOS/main"), std::string("\x7f" "ELF", 4) + same, 0755);
    EXPECT_EQ(detect(at("Tauri.app")).kind(), AppUpdateRoute::Mechanism::Kind::tauriSameVolume);
    // The other key and the executable's marker stay as they were, so the changed result comes
    // from this value's type alone.
    spec.extraKeys["CSResourcesFileMapped"] = "true";
    makeBundle(at("Text.app"), spec);
    writeFile(at("Text.app/Contents/MacOS/main"), std::string("\x7f" "ELF", 4) + same, 0755);
    EXPECT_EQ(detect(at("Text.app")).route().kind(), Kind::unknown) << "a string where the Boolean true belongs";
}

TEST_F(UpdateRouteTest, AvailabilityOfEachRoute) {
    using G = UpdateRecommendationContext::Guardian;
    UpdateRecommendationContext ready{G::ready, std::nullopt};
    UpdateRecommendationContext disabled{G::disabled, std::nullopt};
    EXPECT_EQ(AppUpdateRoute::nativeShipIt().availability(disabled, false), UpdateAvailability::inApp);
    EXPECT_EQ(AppUpdateRoute::shipIt().availability(disabled, false), UpdateAvailability::guardianDisabled);
    EXPECT_EQ(AppUpdateRoute::shipIt().availability(ready, false), UpdateAvailability::inAppWithGuardian);
    auto store = AppUpdateRoute::appStore("/Applications");
    EXPECT_EQ(store.availability(ready, true), UpdateAvailability::unconfirmed) << "no store folder in force";
    UpdateRecommendationContext external{G::ready, std::string("/Volumes/X/Applications")};
    // The route's folder differs from the one in force, so the last argument decides; when the two
    // folders match, as in the last check, false is enough.
    EXPECT_EQ(store.availability(external, false), UpdateAvailability::unconfirmed);
    EXPECT_EQ(store.availability(external, true), UpdateAvailability::appStore);
    EXPECT_EQ(AppUpdateRoute::appStore("/Volumes/X/Applications").availability(external, false),
              UpdateAvailability::appStore);
}

TEST_F(UpdateRouteTest, InspectionKeyAndPreviewFollowTheBundleOnDisk) {
    makeBundle(at("Sparkly.app"), {"com.example.sparkly", "5.0"});
    makeDirectories(at("Sparkly.app/Contents/Frameworks/Sparkle.framework"));
    auto id = identity(at("Sparkly.app"));
    auto info = BundleFileStatus::read(id.realAppPath);
    auto key = AppUpdateInspection::Key::make(id, info);
    ASSERT_TRUE(key);
    EXPECT_FALSE(AppUpdateInspection::Key::make(id, std::nullopt));

    AppItem row;
    row.name = "Sparkly.app";
    row.path = at("Sparkly.app");
    row.bundlePath = row.path;
    row.status = app_status::local;
    row.appCount = 1;
    AppUpdateInspection inspection{*key, AppUpdateRoute::detectMechanism(id), std::nullopt, std::nullopt, false, false,
                                   false};
    auto preview = inspection.verifiedPreview(row);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->updateRoute.kind(), Kind::sparkle);
    EXPECT_TRUE(preview->needsLock);
    EXPECT_EQ(preview->bundleIsLocked, false);
    EXPECT_EQ(preview->containerKind, AppContainerKind::singleAppContainer) << "a cached container row keeps its kind";

    AppUpdateInspection stale = inspection;
    // Tested while the bundle is still untouched, so the differing revision alone must reject the
    // preview.
    stale.key.revision = 2;
    EXPECT_FALSE(stale.verifiedPreview(row));
    // The same version copied anew: a new inode.
    ASSERT_EQ(shell("cp -a '" + at("Sparkly.app") + "' '" + at("Copy.app") + "' && rm -rf '" + at("Sparkly.app") +
                    "' && mv '" + at("Copy.app") + "' '" + at("Sparkly.app") + "'"),
              0);
    // Path and version are unchanged, and cp -a keeps the times. The copy was made before the
    // original was removed, so the two existed together and cannot share an inode.
    EXPECT_FALSE(inspection.verifiedPreview(row));

    makeBundle(at("NoVersion.app"), {"com.example.nov", std::nullopt, std::nullopt});
    auto bare = identity(at("NoVersion.app"));
    EXPECT_FALSE(AppUpdateInspection::Key::make(bare, BundleFileStatus::read(bare.realAppPath)));
    // A build number alone is enough for a key, whose version then stays empty; with neither, as
    // above, there is no key.
    makeBundle(at("BuildOnly.app"), {"com.example.build", std::nullopt, "7"});
    auto build = AppUpdateInspection::Key::make(identity(at("BuildOnly.app")),
                                                BundleFileStatus::read(identity(at("BuildOnly.app")).realAppPath));
    ASSERT_TRUE(build);
    EXPECT_FALSE(build->version);
}

TEST_F(UpdateRouteTest, ApplyWritesRoutePolicyAndLockNeed) {
    makeBundle(at("Music.app"), {"com.netease.163music"});
    AppItem row;
    row.path = at("Music.app");
    row.status = app_status::local;
    auto id = identity(at("Music.app"));
    AppUpdateInspection::apply(AppUpdateRoute::Mechanism::known(AppUpdateRoute::sparkle()), row, id, std::nullopt,
                               row.path, std::nullopt);
    EXPECT_FALSE(row.needsLock);
    EXPECT_FALSE(row.bundleIsLocked) << "no status: the lock state stays unknown";
    // Set by hand so that the next check proves apply clears the flag rather than leaving it
    // alone.
    row.needsLock = true;
    AppUpdateInspection::apply(AppUpdateRoute::Mechanism::known(AppUpdateRoute::independent()), row, id,
                               BundleFileStatus{1, 2, 0x2}, row.path, std::nullopt);
    EXPECT_FALSE(row.needsLock) << "the two listed applications never need the lock";
    EXPECT_EQ(row.bundleIsLocked, true);

    makeBundle(at("Tauri.app"), {"com.example.tauri"});
    AppItem tauri;
    tauri.path = at("Tauri.app");
    tauri.status = app_status::local;
    auto tid = identity(at("Tauri.app"));
    // The mechanism is passed in directly, so this bundle needs no plugin marker; apply turns it
    // into a concrete route.
    AppUpdateInspection::apply(AppUpdateRoute::Mechanism::tauriSameVolume(), tauri, tid, std::nullopt, tauri.path,
                               std::nullopt);
    EXPECT_EQ(tauri.updateRoute.kind(), Kind::independent) << "in place on the local disk";
    // The link and its target lie in the same temporary folder, hence on one volume, which is what
    // the last expectation relies on.
    makeLink(at("Linked.app"), at("Tauri.app"));
    tauri.status = app_status::pendingMoveOut;
    AppUpdateInspection::apply(AppUpdateRoute::Mechanism::tauriSameVolume(), tauri, tid, std::nullopt, at("Linked.app"),
                               std::nullopt);
    EXPECT_EQ(tauri.updateRoute.kind(), Kind::independent)
        << "the temporary folder's volume is the application's in this world";
}
