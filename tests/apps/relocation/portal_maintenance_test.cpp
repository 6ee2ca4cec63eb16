// Portal maintenance: which portals stand behind a row of the local list,
// the records kept after moves and deletions, and the rebuild of stale stubs
// during a scan, which stands aside for any portal change since the scan.
#include "apps/lists/AppListScanState.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;
using Entry = AppPortalMaintenance::Entry;

namespace {

AppItem item(const std::string& path, bool folder = false) {
    AppItem a;
    a.name = path.substr(path.rfind('/') + 1);
    a.path = path;
    a.status = "本地";
    a.isFolder = folder;
    if (folder) a.containerKind = AppContainerKind::appSuiteFolder;
    return a;
}

struct Maintenance {
    PortalFixture f;
    AppSearchRecordStore records{f.dir / "Support/app-search-records.json"};
    AppMigrationService service = f.service();

    const AppSearchRecord* find(const std::vector<AppSearchRecord>& list, const std::string& local) {
        for (const auto& r : list)
            if (r.localPath == local) return &r;
        return nullptr;
    }
};

}  // namespace

TEST(PortalMaintenance, EntriesAreThePortalsBehindARow) {
    Maintenance m;
    auto& f = m.f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    m.service.createMacOSStubPortal(f.local + "/Editor.app", app, false);
    EXPECT_EQ(AppPortalMaintenance::entries(f.local + "/Editor.app"),
              (std::vector<Entry>{{f.local + "/Editor.app", app}}));

    // A link whose destination is relative is read against its own folder.
    makeLink(f.local + "/Relative.app", "../External/Editor.app");
    EXPECT_EQ(AppPortalMaintenance::entries(f.local + "/Relative.app"),
              (std::vector<Entry>{{f.local + "/Relative.app", app}}));

    // A stub whose target file holds a relative path falls back to the signing engine's answer.
    const std::string odd = f.local + "/Odd.app";
    m.service.createMacOSStubPortal(odd, app, false);
    writeFile(odd + "/Contents/Resources/real_app_path.txt", "External/Editor.app");
    auto oddEntries = AppPortalMaintenance::entries(odd);
    for (const auto& e : oddEntries) EXPECT_NE(e.externalPath, "External/Editor.app");

    // A plain folder holding portals is no portal; a mirror lists its stubs.
    makeDirectories(f.local + "/Plain");
    m.service.createMacOSStubPortal(f.local + "/Plain/Inner.app", app, false);
    EXPECT_TRUE(AppPortalMaintenance::entries(f.local + "/Plain").empty());
    const std::string suite = f.local + "/Orbit Suite";
    f.makeApp(suite, "Orbit Writer.app", "com.example.writer");
    ASSERT_TRUE(m.service.moveAndLink(item(suite, true), f.external + "/Orbit Suite", {}).isSwitchComplete);
    EXPECT_EQ(AppPortalMaintenance::entries(suite),
              (std::vector<Entry>{{suite + "/Orbit Writer.app", f.external + "/Orbit Suite/Orbit Writer.app"}}));

    // Nothing for what is no portal, or a portal pointing at itself.
    EXPECT_TRUE(AppPortalMaintenance::entries(app).empty());
    makeLink(f.local + "/Self.app", "Self.app");
    EXPECT_TRUE(AppPortalMaintenance::entries(f.local + "/Self.app").empty());
}

TEST(PortalMaintenance, MovesAndDeletionsAreRecorded) {
    Maintenance m;
    auto& f = m.f;
    const std::string suite = f.local + "/Orbit Suite";
    const std::string moved = f.external + "/Orbit Suite";
    f.makeApp(suite, "Orbit Writer.app", "com.example.writer");
    f.makeApp(suite, "Orbit Sheets.app", "com.example.sheets");
    ASSERT_TRUE(m.service.moveAndLink(item(suite, true), moved, {}).isSwitchComplete);
    AppPortalMaintenance::recordCompletedTransfer(AppListTransfer::MovedOut{item(suite, true), moved, false}, m.records);
    auto list = m.records.loadRecords();
    ASSERT_EQ(list.size(), 2u);
    const AppSearchRecord* writer = m.find(list, suite + "/Orbit Writer.app");
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->externalPath, moved + "/Orbit Writer.app");
    EXPECT_EQ(writer->targetBundleIdentifier, "com.example.writer");
    EXPECT_TRUE(writer->expectsLocalEntry);

    // Deleting the suite's portal: every application in it is no longer expected.
    AppPortalMaintenance::recordDeletion(suite, m.records);
    for (const auto& r : m.records.loadRecords()) EXPECT_FALSE(r.expectsLocalEntry) << r.localPath;

    // Back with the external copy kept: each application is restored, its copy remaining.
    auto back = m.service.moveBack(item(moved, true), suite);
    ASSERT_TRUE(back.transferResult.isSwitchComplete);
    AppPortalMaintenance::recordCompletedTransfer(
        AppListTransfer::MovedBack{item(moved, true), suite, true, back.retiredLocalPortalPaths}, m.records);
    list = m.records.loadRecords();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& r : list) {
        EXPECT_EQ(r.lifecycle, AppSearchLifecycle::restored) << r.localPath;
        EXPECT_EQ(r.remainingExternal, true) << r.localPath;
        EXPECT_TRUE(r.expectsLocalEntry) << r.localPath;
    }
}

TEST(PortalMaintenance, AScanRebuildsStaleStubsOnlyWhenNoChangeCameBetween) {
    Maintenance m;
    auto& f = m.f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor", "1.0", "100");
    const std::string stub = f.local + "/Editor.app";
    m.service.createMacOSStubPortal(stub, app, false);
    std::vector<std::string> posted;
    const uint64_t token = NotificationCenter::defaultCenter().addObserver(
        AppPortalMaintenance::presentationDidChange,
        NotificationCenter::ObjectObserver([&](const std::string&, const std::string& object) { posted.push_back(object); }));
    auto& coordinator = AppMigrationService::mutationCoordinator();

    std::filesystem::remove_all(app);
    f.makeApp(f.external, "Editor.app", "com.example.editor", "1.1", "110");
    // A change since the scan began: nothing rebuilt; skipped only when forced.
    const uint64_t stale = coordinator.currentGeneration();
    coordinator.beginSynchronously();
    coordinator.end();
    EXPECT_EQ(AppPortalMaintenance::refreshEntries(stub, stale, false, m.records, &m.service),
              (AppPortalMaintenance::RefreshCounts{0, 0}));
    EXPECT_EQ(AppPortalMaintenance::refreshEntries(stub, stale, true, m.records, &m.service),
              (AppPortalMaintenance::RefreshCounts{0, 1}));
    EXPECT_EQ(readPlist(stub + "/Contents/Info.plist").string("CFBundleShortVersionString"), "1.0");

    const uint64_t current = coordinator.currentGeneration();
    EXPECT_EQ(AppPortalMaintenance::refreshEntries(stub, current, false, m.records, &m.service),
              (AppPortalMaintenance::RefreshCounts{1, 0}));
    EXPECT_EQ(readPlist(stub + "/Contents/Info.plist").string("CFBundleShortVersionString"), "1.1");
    EXPECT_EQ(posted, std::vector<std::string>{stub});
    EXPECT_FALSE(coordinator.isOccupied());

    // A record naming another copy keeps the stub untouched.
    const std::string other = f.makeApp(f.external, "Other Editor.app", "com.example.editor");
    m.records.record("Editor", stub, other, true, true);
    EXPECT_FALSE(AppPortalMaintenance::matchesRememberedTarget({stub, app}, m.records));
    EXPECT_EQ(AppPortalMaintenance::refreshEntries(stub, current, false, m.records, &m.service),
              (AppPortalMaintenance::RefreshCounts{0, 1}));
    NotificationCenter::defaultCenter().removeObserver(token);
}
