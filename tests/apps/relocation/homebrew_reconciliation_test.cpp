// Homebrew reconciliation on a local scan: casks that are gone are forgotten,
// and only relocated cask applications whose portal still names the recorded
// application on the recorded, mounted volume are registered; the pass
// stands aside while a portal change runs or ran since the scan.
#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Stands in for Homebrew: a test sets stored, uninstalled and inventoryFails before a pass and
// reads registered and inventoryReads after it.
struct RecordingRouting : HomebrewCaskRouting {
    std::vector<Registration> stored;
    std::set<std::string> uninstalled;
    std::vector<std::pair<std::string, std::string>> registered;
    int inventoryReads = 0;
    bool inventoryFails = false;

    std::vector<Registration> registrations() override { return stored; }
    // Answers by the local path alone and leaves stored untouched.
    bool retireUninstalled(const Registration& r) override { return uninstalled.count(r.local) > 0; }
    std::vector<HomebrewCaskInstallation> inventory() override {
        // Counted before the failure is thrown, so failed reads show up in the number as well.
        ++inventoryReads;
        if (inventoryFails) throw Error("Test", 1, "Caskroom unreadable");
        return {{"editor", "1.0", "Editor.app"}};
    }
    void registerPair(const std::string& local, const std::string& external, const Installations& installations) override {
        // Asks for the inventory before noting the pair, so a failed read leaves by exception and
        // the pair is never listed as registered.
        installations();
        registered.emplace_back(local, external);
    }
    void verifyRestoreSource(const std::string&, const std::string&) override {}
    void restore(const std::string&, const std::string&) override {}
};

// The fixture must stay the first member, because the path of the records is built from its
// folder. The routing is shared, so its notes outlive each short-lived service.
struct Reconcile {
    PortalFixture f;
    std::shared_ptr<RecordingRouting> routing = std::make_shared<RecordingRouting>();
    AppSearchRecordStore records{f.dir / "Support/app-search-records.json"};

    AppMigrationService service() {
        auto o = f.options();
        // Replaces the fixture's null routing, which would leave these tests nothing to observe.
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>(routing);
        return AppMigrationService(o);
    }
    // A stub portal for an application on the external folder, recorded.
    std::pair<std::string, std::string> portal(const std::string& name, const std::string& identifier) {
        // The application is created on the external side directly, without a move; the stub and
        // the record then both name that same path.
        const std::string app = f.makeApp(f.external, name, identifier);
        const std::string stub = f.local + "/" + name;
        f.service().createMacOSStubPortal(stub, app, false);
        records.record(name, stub, app, true, true);
        return {stub, app};
    }
};

}  // namespace

TEST(HomebrewReconciliation, OnlyRecordsWhosePortalStillMatchesAreRegistered) {
    Reconcile r;
    // Registration depends on the recorded volume, so the test is skipped where the volume cannot
    // be identified.
    if (!volume_facts::volumeUUID(r.f.external)) GTEST_SKIP() << "the test folder's volume has no UUID";
    auto [editor, editorApp] = r.portal("Editor.app", "com.example.editor");
    auto [viewer, viewerApp] = r.portal("Viewer.app", "com.example.viewer");
    auto [gone, goneApp] = r.portal("Gone.app", "com.example.gone");
    auto [replaced, replacedApp] = r.portal("Replaced.app", "com.example.replaced");
    auto [restored, restoredApp] = r.portal("Restored.app", "com.example.restored");
    // Two records are ruled out by their own state: this one is marked as restored, and Viewer is
    // no longer expected to be present.
    r.records.markRestored(restored, false);
    r.records.setExpectedPresence(viewer, false);
    // The portal now belongs to another application.
    std::filesystem::remove_all(replaced);
    // The record still names Replaced.app, while the stub at its local path now leads to
    // Another.app, so the two no longer match.
    r.f.service().createMacOSStubPortal(replaced, r.f.makeApp(r.f.external, "Another.app", "com.example.another"), false);
    // Editor is already in the stored list and is still registered again below; Gone is in it too,
    // but its cask counts as uninstalled, so it is retired instead.
    r.routing->stored = {{gone, goneApp}, {editor, editorApp}};
    r.routing->uninstalled = {gone};

    auto retired = r.service().reconcileHomebrew(r.records, std::nullopt);
    EXPECT_EQ(retired, std::set<std::string>{gone});
    EXPECT_EQ(r.routing->registered, (std::vector<std::pair<std::string, std::string>>{{editor, editorApp}}));
    EXPECT_EQ(r.routing->inventoryReads, 1);
}

TEST(HomebrewReconciliation, AFailedInventoryIsNotKeptAndABusyOrStaleScanDoesNothing) {
    Reconcile r;
    if (!volume_facts::volumeUUID(r.f.external)) GTEST_SKIP() << "the test folder's volume has no UUID";
    r.portal("Editor.app", "com.example.editor");
    r.portal("Viewer.app", "com.example.viewer");
    r.routing->inventoryFails = true;
    // The failure does not escape the pass, which ends normally with nothing retired.
    EXPECT_TRUE(r.service().reconcileHomebrew(r.records, std::nullopt).empty());
    EXPECT_EQ(r.routing->inventoryReads, 2) << "each registration that asks reads again after a failure";
    EXPECT_TRUE(r.routing->registered.empty());

    r.routing->inventoryFails = false;
    // Starts the count afresh, so the zero expected below covers just the busy and the outdated
    // pass.
    r.routing->inventoryReads = 0;
    auto& coordinator = AppMigrationService::mutationCoordinator();
    // Taken before the change begins. Once the change has ended, the coordinator has moved past
    // this number, which marks the scan as outdated; std::nullopt, as used above, names no scan
    // and lets the pass go ahead.
    const uint64_t scanned = coordinator.currentGeneration();
    coordinator.beginSynchronously();
    EXPECT_TRUE(r.service().reconcileHomebrew(r.records, scanned).empty()) << "a change is running";
    // Without this the coordinator would stay busy, and the passes below would be held back for
    // that reason and not for the old number.
    coordinator.end();
    EXPECT_TRUE(r.service().reconcileHomebrew(r.records, scanned).empty()) << "a change happened since the scan";
    EXPECT_EQ(r.routing->inventoryReads, 0);
    EXPECT_TRUE(r.routing->registered.empty());

    // No record file is an empty list, not a failure.
    AppSearchRecordStore none{r.f.dir / "Nowhere/app-search-records.json"};
    r.routing->uninstalled = {};
    EXPECT_TRUE(r.service().reconcileHomebrew(none, coordinator.currentGeneration()).empty());
    // The result lists retired casks, not registered ones, so it is empty although this pass
    // registers both portals. The empty record store before it added nothing to the two.
    EXPECT_EQ(r.service().reconcileHomebrew(r.records, coordinator.currentGeneration()).size(), 0u);
    EXPECT_EQ(r.routing->registered.size(), 2u);
}
