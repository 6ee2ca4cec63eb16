// Both list scans over a real external disk of the world: the local
// Applications folder with every kind of portal, and the external library
// with the local portals that lead into it.
#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/TaskContext.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace moorwick;
using namespace moorwick::test;
namespace status = app_status;

namespace {

const std::string diskName = "Scan Disk";

// One disk serves the whole suite, while `dir`, `local` and `library` are set up anew for each
// test. Bundles written into one test's library stay on the disk, so separation rests on every
// test scanning a library folder of its own. Anything put on the volume outside that folder is
// visible to the tests that follow.
class LibraryScans : public ::testing::Test {
protected:
    // Attaches the disk once for all tests. Where disks can't be attached, `volume` stays empty,
    // and `SetUp` takes that as the sign to skip.
    static void SetUpTestSuite() {
        if (worldCanAttachDisks()) volume = attachWorldDisk(diskName);
    }
    void SetUp() override {
        // The skip has to come before any path is built: with an empty `volume` the library would
        // become "/Library 1", a folder at the root of the startup disk.
        if (volume.empty()) GTEST_SKIP() << "no world disks here";
        local = dir / "Applications";
        // The number is raised before use, so the first test gets "Library 1" and the next
        // "Library 2".
        library = volume + "/Library " + std::to_string(++serial);
        makeDirectories(local);
        makeDirectories(library);
    }

    static inline std::string volume;
    // Static because googletest makes a new fixture object for each test; a plain member would
    // start at 0 again and hand every test the same "Library 1".
    static inline int serial = 0;
    TempDir dir;
    std::string local, library;

    // Indexes rows by name for lookup. Two rows with one name collapse into the later one, and
    // list order is lost, so tests of order or of copies use the vector itself. Indexing the map
    // with an unlisted name adds an empty row, which is why presence is checked with `count`.
    std::map<std::string, AppItem> byName(const std::vector<AppItem>& rows) {
        std::map<std::string, AppItem> out;
        for (const auto& r : rows) out[r.name] = r;
        return out;
    }
    std::vector<AppItem> scanLocal(AppScanner& scanner, AppScanner::ProgressFunction progress = {},
                                   std::vector<AppRunningState::RunningApplication> running = {}) {
        return scanner.scanLocalApps(local, {}, library, running, std::move(progress));
    }
};

// The probe given here answers "not ad hoc" for any path, so results don't hang on how the test
// bundles are signed. The inspections are an empty set rather than `nullopt`, which leaves
// recording switched on.
AppScanner quietScanner() {
    return AppScanner(std::nullopt, AppScanner::UpdateInspections{},
                      [](const std::string&) { return std::optional<bool>(false); });
}

}  // namespace

TEST_F(LibraryScans, LocalScanTellsEveryKindOfEntryApart) {
    // The local copy is newer than the library's, 2.0 against 1.9, and that makes the row
    // pendingMoveOut.
    makeBundle(local + "/Plain.app", {"com.example.plain", "2.0"});
    makeBundle(library + "/Plain.app", {"com.example.plain", "1.9"});
    // 2.0 and 2.0.0 count as the same version, so nothing waits to be moved and the row stays
    // local.
    makeBundle(local + "/Same.app", {"com.example.same", "2.0"});
    makeBundle(library + "/Same.app", {"com.example.same", "2.0.0"});
    // A version with a letter in it doesn't count as newer here: 2.0b1 stays local even against
    // 1.0.
    makeBundle(local + "/Beta.app", {"com.example.beta", "2.0b1"});
    makeBundle(library + "/Beta.app", {"com.example.beta", "1.0"});
    // Without identifiers the two copies can pair only by name, and the names differ in case and
    // in the ö. The expected pendingMoveOut, for 3.0 over 1.0, shows that the match overlooks
    // both.
    makeBundle(local + "/NoId.app", {"", "3.0"});
    makeBundle(library + "/Nöid.app", {"", "1.0"});
    makeBundle(library + "/LinkedReal.app", {"com.example.linked"});
    makeLink(local + "/Linked.app", library + "/LinkedReal.app");
    // The whole volume is absent, not just the application, so the row is unavailable rather than
    // orphaned.
    makeLink(local + "/Orphan.app", "/Volumes/Gone Disk/Orphan.app");
    makeBundle(dir / "Elsewhere/Nearby.app", {"com.example.nearby"});
    // This link resolves, but to a folder outside the external library, so it counts as local and
    // not as linked.
    makeLink(local + "/Nearby.app", dir / "Elsewhere/Nearby.app");
    makeBundle(library + "/StubReal.app", {"com.example.stubbed"});
    makeStubPortal(local + "/Stubbed.app", library + "/StubReal.app", "com.example.stubbed.portal");
    // A stub that names no target can't be called linked or unavailable; it is listed as a plain
    // local application.
    makeStubPortal(local + "/Empty Stub.app", "", "com.example.empty");
    // Apostrophes stand in both the portal's and the target's names. The row is linked only if the
    // target's path is recovered whole from the script.
    makeBundle(library + "/It's Real.app", {"com.example.quote"});
    makeScriptStubPortal(local + "/It's Mine.app", library + "/It's Real.app", "com.example.quote.moorwick.stub");
    // Folder rows depend on how many applications lie directly inside: Suite has two and becomes a
    // suite, Container has one and becomes a container. OnlySub holds its application one folder
    // further down and gives no row.
    makeBundle(local + "/Suite/One.app", {"com.example.one"});
    makeBundle(local + "/Suite/Two.app", {"com.example.two"});
    makeBundle(local + "/Container/Inner.app", {"com.example.inner"});
    makeBundle(local + "/OnlySub/Deeper/X.app", {"com.example.deeper"});
    // The same application lies bare and inside a folder. The folder's row wins, so "DupFolder" is
    // expected and "Dup.app" is not.
    makeBundle(local + "/Dup.app", {"com.example.dup"});
    makeBundle(local + "/DupFolder/Dup.app", {"com.example.dup"});
    makeBundle(local + "/Mine/Moorwick.app", {"com.quorlen.Moorwick"});
    makeBundle(local + "/Mine/Helper.app", {"com.example.helper"});
    // An Info.plist nested deeper than any list may be: listed, never read.
    makeBundle(local + "/Deep.app", {"com.example.deep"});
    // Only opening tags are written, 200000 of 7 characters each, about 1.4 million bytes. A
    // reader that called itself once per level would need as many stack frames. The bundle is made
    // first because this text replaces the Info.plist it came with.
    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    writeFile(local + "/Deep.app/Contents/Info.plist", deep + "</plist>");

    AppScanner scanner = quietScanner();
    auto rows = byName(scanLocal(scanner));
    struct Expect {
        const char* name;
        const char* status;
        AppContainerKind kind;
        int64_t appCount;
    } expected[] = {
        {"Plain.app", status::pendingMoveOut, AppContainerKind::standaloneApp, 0},
        {"Same.app", status::local, AppContainerKind::standaloneApp, 0},
        {"Beta.app", status::local, AppContainerKind::standaloneApp, 0},
        {"NoId.app", status::pendingMoveOut, AppContainerKind::standaloneApp, 0},
        {"Linked.app", status::linked, AppContainerKind::standaloneApp, 0},
        {"Orphan.app", status::unavailable, AppContainerKind::standaloneApp, 0},
        {"Nearby.app", status::local, AppContainerKind::standaloneApp, 0},
        {"Stubbed.app", status::linked, AppContainerKind::standaloneApp, 0},
        {"Empty Stub.app", status::local, AppContainerKind::standaloneApp, 0},
        {"It's Mine.app", status::linked, AppContainerKind::standaloneApp, 0},
        {"Suite", status::local, AppContainerKind::appSuiteFolder, 2},
        {"Container", status::local, AppContainerKind::singleAppContainer, 1},
        {"DupFolder", status::local, AppContainerKind::singleAppContainer, 1},
        {"Mine", status::local, AppContainerKind::appSuiteFolder, 2},
        {"Deep.app", status::local, AppContainerKind::standaloneApp, 0},
    };
    for (const auto& e : expected) {
        // Must stop the test when a row is missing: the lookup below would insert an empty row
        // under that name, and the size check after the loop would then count it.
        ASSERT_TRUE(rows.count(e.name)) << e.name << " is not listed";
        const AppItem& row = rows[e.name];
        EXPECT_EQ(row.status, e.status) << e.name;
        EXPECT_EQ(row.containerKind, e.kind) << e.name;
        EXPECT_EQ(row.appCount, e.appCount) << e.name;
    }
    // Fifteen names are expected, and together with the loop above this proves that no further row
    // exists.
    EXPECT_EQ(rows.size(), std::size(expected)) << "the bare Dup.app merges into its container, OnlySub is no row";
    // A suite has no single bundle to point to, while a container's row points to the one
    // application inside it.
    EXPECT_FALSE(rows["Suite"].bundlePath);
    EXPECT_EQ(rows["Container"].bundlePath, local + "/Container/Inner.app");
    EXPECT_EQ(rows["Mine"].bodyMigrationPolicy, AppBodyMigrationPolicy::localOnly);
    EXPECT_EQ(rows["Suite"].bodyMigrationPolicy, AppBodyMigrationPolicy::standard);
    EXPECT_EQ(rows["Plain.app"].version, "2.0");

    // Order can be checked only on the returned vector, since the map sorts by name.
    auto list = scanLocal(scanner);
    size_t firstUnlinked = 0;
    while (firstUnlinked < list.size() && list[firstUnlinked].status == status::linked) ++firstUnlinked;
    // The three are Linked.app, Stubbed.app and It's Mine.app: a link, a stub and a script stub
    // count alike.
    EXPECT_EQ(firstUnlinked, 3u) << "linked rows come first";
    // Compares neighbours within the linked group and within the rest. The pair that straddles the
    // border is left out, because names start over there.
    for (size_t i = 1; i < list.size(); ++i)
        if ((list[i - 1].status == status::linked) == (list[i].status == status::linked))
            EXPECT_LE(list[i - 1].displayName(), list[i].displayName()) << "then by display name";
}

TEST_F(LibraryScans, ProgressArrivesAtOnceThenInBatchesAndCancellationEmptiesTheList) {
    for (int i = 0; i < 5; ++i) makeBundle(local + "/App" + std::to_string(i) + ".app", {"com.example.app" + std::to_string(i)});
    AppScanner scanner = quietScanner();
    std::vector<size_t> batches;
    std::map<std::string, AppItem> seen;
    // Batches are gathered by key, so a row delivered twice counts once and `seen` reaches 5 only
    // if each application arrived.
    auto rows = scanLocal(scanner, [&](const std::map<std::string, AppItem>& batch) {
        batches.push_back(batch.size());
        seen.insert(batch.begin(), batch.end());
    });
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.front(), 1u) << "the first row is published at once";
    EXPECT_EQ(seen.size(), 5u) << "every row reaches the window, the rest in the final call";
    EXPECT_EQ(rows.size(), 5u);

    // The running application is given by path alone, without an identifier, and must mark
    // App3.app and none of its siblings.
    auto running = scanLocal(scanner, {}, {{local + "/App3.app", std::nullopt}});
    for (const auto& row : running) EXPECT_EQ(row.isRunning, row.name == "App3.app") << row.name;

    // `current()` is shared state of the running task. It is saved here and put back below, or the
    // scans after it would start out cancelled. The checks between are EXPECTs, so a failed one
    // still reaches the restore.
    TaskContext saved = TaskContext::current();
    TaskContext::current().cancellation = TaskCancellation::make();
    TaskContext::current().cancellation->cancel();
    EXPECT_TRUE(scanLocal(scanner).empty());
    EXPECT_TRUE(scanner.scanExternalApps(library, local, AppScanner::ExternalGrouping::byIdentity, {}, {}).empty());
    TaskContext::current() = saved;

    // Runs after the context is restored; otherwise the empty list could come from the
    // cancellation instead of the missing folder.
    EXPECT_TRUE(scanner.scanLocalApps(dir / "Missing", {}, std::nullopt, {}).empty()) << "a missing folder lists nothing";
}

TEST_F(LibraryScans, ExternalScanMergesLibraryPortalsAndStoreApplications) {
    makeBundle(library + "/Bare.app", {"com.example.bare"});
    makeBundle(library + "/Linked.app", {"com.example.linked"});
    makeLink(local + "/Linked.app", library + "/Linked.app");
    makeBundle(library + "/Renamed.app", {"com.example.renamed"});
    // Portal and application have different names. The row is filed under the library's name,
    // "Renamed.app", not the portal's.
    makeLink(local + "/Other Name.app", library + "/Renamed.app");
    makeBundle(library + "/Box/Boxed.app", {"com.example.boxed"});
    makeBundle(library + "/Pair/A.app", {"com.example.pair.a"});
    makeBundle(library + "/Pair/B.app", {"com.example.pair.b"});
    // Only A of the pair has a portal, which makes the folder's row partiallyLinked instead of
    // linked or unlinked.
    makeLink(local + "/A.app", library + "/Pair/A.app");
    makeDirectories(library + "/Empty");
    makeBundle(library + "/Copy.app", {"com.example.copy"});
    makeBundle(library + "/CopyBox/Copy.app", {"com.example.copy"});
    makeBundle(library + "/Deep/Inner/Deep.app", {"com.example.deep"});
    // The application lies two folders down, and it is the portal that brings it into the list.
    makeStubPortal(local + "/Deep.app", library + "/Deep/Inner/Deep.app", "com.example.deep.portal");
    makeBundle(dir / "Outside/Out.app", {"com.example.out"});
    makeLink(local + "/Out.app", dir / "Outside/Out.app");
    // Lies on the disk but outside the library, so it can be found only by reading the volume's
    // own Applications folder.
    makeBundle(volume + "/Applications/Store.app", {"com.example.store"});

    AppScanner scanner = quietScanner();
    scanner.systemVersion = [] { return system_facts::OSVersion{15, 0, 0}; };
    auto rows = byName(scanner.scanExternalApps(library, local, AppScanner::ExternalGrouping::byIdentity, {}, {}));
    EXPECT_EQ(rows["Bare.app"].status, status::unlinked);
    EXPECT_EQ(rows["Linked.app"].status, status::linked);
    EXPECT_EQ(rows["Renamed.app"].status, status::linked) << "the portal's row replaces the unlinked library row";
    EXPECT_EQ(rows["Box"].containerKind, AppContainerKind::singleAppContainer);
    EXPECT_EQ(rows["Box"].bundlePath, library + "/Box/Boxed.app");
    EXPECT_EQ(rows["Pair"].status, status::partiallyLinked);
    EXPECT_EQ(rows["Pair"].appCount, 2);
    EXPECT_FALSE(rows.count("Empty"));
    EXPECT_EQ(rows["CopyBox"].containerKind, AppContainerKind::singleAppContainer) << "30 beats 10";
    EXPECT_FALSE(rows.count("Copy.app"));
    EXPECT_EQ(rows["Deep.app"].status, status::linked) << "a portal into the library's depths is listed";
    EXPECT_EQ(rows["Deep.app"].path, library + "/Deep/Inner/Deep.app");
    EXPECT_FALSE(rows.count("Out.app")) << "a portal leading outside the library is ignored";
    EXPECT_FALSE(rows.count("Store.app")) << "before 15.1 the volume's Applications folder is not read";

    // Same scanner and same disk as before; the reported system version, 15.1 after 15.0, is all
    // that changes, so Store.app appears because of it alone.
    scanner.systemVersion = [] { return system_facts::OSVersion{15, 1, 0}; };
    rows = byName(scanner.scanExternalApps(library, local, AppScanner::ExternalGrouping::byIdentity, {}, {}));
    ASSERT_TRUE(rows.count("Store.app"));
    EXPECT_TRUE(rows["Store.app"].isMASExternal);
    EXPECT_EQ(rows["Store.app"].path, volume + "/Applications/Store.app");

    // Grouped by path, Copy.app and CopyBox/Copy.app both keep a row, though they share an
    // identifier. The bundle path is searched because the second row is named after its folder.
    auto paths = scanner.scanExternalApps(library, local, AppScanner::ExternalGrouping::byPath, {}, {});
    size_t copies = 0;
    for (const auto& row : paths)
        if (row.bundlePath && row.bundlePath->find("Copy.app") != std::string::npos) ++copies;
    EXPECT_EQ(copies, 2u) << "by path every copy keeps its row";
}

TEST_F(LibraryScans, APulledDriveMakesItsPortalsUnavailableAndAMissingTargetOnAPresentDriveOrphansItsPortal) {
    // Uses a disk of its own, since detaching the suite's shared disk would take it from the other
    // tests.
    const std::string pulledName = "Pulled Disk";
    const std::string pulled = attachWorldDisk(pulledName);
    // The target is never created, while its drive is attached during the first scan.
    makeLink(local + "/Lost.app", pulled + "/Lost.app");
    makeBundle(pulled + "/Real.app", {"com.example.real"});
    makeBundle(pulled + "/Stubbed.app", {"com.example.stubbed"});
    makeLink(local + "/Real.app", pulled + "/Real.app");
    // The last argument records the application's own identifier in the stub, so it can be known
    // without reading the target.
    makeStubPortal(local + "/Stubbed.app", pulled + "/Stubbed.app", "com.example.stubbed.moorwick.stub",
                   std::string("com.example.stubbed"));
    AppScanner scanner = quietScanner();
    auto rows = byName(scanLocal(scanner));
    EXPECT_EQ(rows["Real.app"].status, status::linked);
    EXPECT_EQ(rows["Stubbed.app"].status, status::linked);
    EXPECT_EQ(rows["Lost.app"].status, status::orphanedLink) << "its drive is here, the application is not";

    detachWorldDisk(pulledName);
    // Running is reported by identifier only. With the drive gone the target's Info.plist can't be
    // read, so a match has to come from what the stub itself carries.
    rows = byName(scanLocal(scanner, {}, {{std::nullopt, "com.example.stubbed"}}));
    EXPECT_EQ(rows["Real.app"].status, status::unavailable);
    EXPECT_EQ(rows["Stubbed.app"].status, status::unavailable);
    EXPECT_TRUE(rows["Stubbed.app"].isRunning) << "a stub knows its application while the drive is away";
}
