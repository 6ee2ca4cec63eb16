// One application scanned from end to end: every row shows where its data
// lives, whatever the journal, the drive or a stranger's marker says.
#include "apps/model/AppItem.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/WorldDisks.hpp"

#include <algorithm>

namespace moorwick::test {
namespace {

// The identifier ties the pieces together: it is written into the bundle, names the Caches and
// Containers folders, and stands in both journal records.
const char* const notes = "com.example.notes";

// Puts a real bundle on disk and describes it. The item gets only a name and paths here; the
// identifier that the rows are expected to carry is written into the bundle.
AppItem application(ScannerFixture& f) {
    AppItem app;
    app.name = "Notes.app";
    app.path = f.dir / "Applications/Notes.app";
    app.bundlePath = app.path;
    makeBundle(app.path, BundleSpec{notes});
    return app;
}

// The pointer leads into result.items, so it is valid only while the result lives and its items
// stay unchanged; null means that no row has exactly this path.
const DataDirItem* rowAt(const DataDirScanResult& result, const std::string& path) {
    auto found = std::find_if(result.items.begin(), result.items.end(),
                              [&](const DataDirItem& item) { return item.path == path; });
    return found == result.items.end() ? nullptr : &*found;
}

TEST(ApplicationScanStates, LinkedPulledForeignMountedAndLocalFoldersEachShowAsSuch) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    ScannerFixture f;
    const AppItem app = application(f);
    const std::string support = f.library + "/Application Support/Notes";
    const std::string caches = f.library + "/Caches/com.example.notes";
    const std::string container = f.library + "/Containers/com.example.notes";
    const std::string logs = f.library + "/Logs/Notes";

    const std::string volume = attachWorldDisk("Scan Pulled");
    const std::string supportTarget = volume + "/Relocated/Application Support/Notes";
    makeFolder(supportTarget);
    // Marker, symlink and journal record name the same two paths. The marker must be written while
    // the drive is attached, because it lives on the drive.
    writeMarker(supportTarget + "/.moorwick-link-metadata.plist",
                markerFor(support, supportTarget, DataDirType::applicationSupport));
    makeSymlink(support, supportTarget);
    ManagedDataLinkRecord link;
    link.operationID = "AAAAAAAA-0000-4000-8000-00000000000A";
    link.originalPath = support;
    link.destinationPath = supportTarget;
    // Must be captured before the detach below, while the target can still be examined.
    link.destinationIdentity = DataPathIdentity::capture(supportTarget);
    link.appName = "Notes";
    link.bundleIdentifier = notes;
    link.dataDirType = "Application Support";
    link.createdAt = plist::dateFromSeconds(1700000000);
    // From here the symlink dangles and its marker is out of reach, so the journal record is what
    // can still show that the link is managed.
    detachWorldDisk("Scan Pulled");

    // A marker in another program's name makes no link the program's own.
    const std::string cachesTarget = f.dir / "elsewhere/com.example.notes";
    makeFolder(cachesTarget);
    // The marker starts out with the right paths and type, and only managedBy is changed, so that
    // field alone decides the outcome. The target is local and stays reachable.
    auto foreign = markerFor(caches, cachesTarget, DataDirType::caches);
    foreign.managedBy = "com.example.cleaner";
    writeMarker(cachesTarget + "/.moorwick-link-metadata.plist", foreign);
    makeSymlink(caches, cachesTarget);

    // An ordinary empty folder at the recorded mount point, while the record's external root lies
    // on the pulled drive: the scan has to report a missing volume here, not a local folder.
    makeFolder(container);
    ContainerMountRecord mount;
    mount.appName = "Notes";
    mount.bundleIdentifier = notes;
    mount.dataDirType = "Containers";
    mount.mountPointPath = container;
    mount.volumeUUID = "11111111-2222-4333-8444-555555555555";
    mount.volumeName = "Moorwick-notes";
    mount.externalRootPath = volume + "/Relocated";
    mount.createdAt = plist::dateFromSeconds(1700000000);
    mount.isEncrypted = false;

    makeFolder(logs);

    ContainerMountStore::Document document;
    document.mounts = {mount};
    document.managedLinks = {link};
    f.writeJournal(document);

    DataDirScanner scanner(f.options());
    const DataDirScanResult result = scanner.scanLibraryDirsWithDiagnostics(app, volume + "/Relocated");
    ASSERT_FALSE(result.identityIssue.has_value());
    struct Expected {
        std::string path;
        const char* status;
        std::optional<std::string> destination;
    } expected[] = {
        {support, DataDirStatus::linked, supportTarget},
        {caches, DataDirStatus::existingSymlink, cachesTarget},
        {container, DataDirStatus::volumeMissing, std::nullopt},
        {logs, DataDirStatus::local, std::nullopt},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const DataDirItem* row = rowAt(result, e.path);
        // A failed ASSERT leaves the whole test, so the lookups after the loop can dereference
        // their rows without a check of their own.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->status, e.status);
        EXPECT_EQ(row->linkedDestination, e.destination);
        EXPECT_EQ(row->associatedBundleIdentifier, notes);
    }
    EXPECT_TRUE(rowAt(result, support)->hasManagedLinkRecord);
    EXPECT_TRUE(rowAt(result, support)->canRestore()) << "the pulled drive's link can be restored once it returns";
    EXPECT_FALSE(rowAt(result, caches)->canRestore());
    EXPECT_EQ(result.pausedMountDirectories.count(container), 1u);
}

TEST(ApplicationScanStates, ADamagedJournalIsAReadIssueOfTheScan) {
    ScannerFixture f;
    const AppItem app = application(f);
    makeFolder(f.library + "/Logs/Notes");
    makeFolder(f.library + "/Containers/com.example.notes/Data");
    // The text begins with the signature of a binary property list but holds no valid one, so the
    // journal exists and can be opened yet cannot be parsed.
    writeFile(f.journal, "bplist00 torn in the middle");
    DataDirScanner scanner(f.options());
    const DataDirScanResult result = scanner.scanLibraryDirsWithDiagnostics(app, std::nullopt);
    ASSERT_NE(rowAt(result, f.library + "/Logs/Notes"), nullptr) << "the folders are still found";
    auto journalIssue = std::find_if(result.readIssues.begin(), result.readIssues.end(),
                                     [&](const DataDirReadIssue& issue) { return issue.url() == f.journal; });
    ASSERT_NE(journalIssue, result.readIssues.end()) << "an unreadable journal never reads as one without records";
    EXPECT_FALSE(journalIssue->errorDescription().empty());
    // A damaged journal must stay distinct from the expected pause of a mount, which is not a
    // fault in the records.
    EXPECT_FALSE(journalIssue->isExpectedMountPause());
    // The journal may record a volume or a link there: the container is not offered for a move.
    const DataDirItem* container = rowAt(result, f.library + "/Containers/com.example.notes");
    ASSERT_NE(container, nullptr);
    EXPECT_FALSE(container->isMigratable);
    ASSERT_TRUE(container->pathPolicy.has_value());
    EXPECT_EQ(container->pathPolicy->reason, DataPathPolicy::Reason::runtimeConflict);
}

}  // namespace
}  // namespace moorwick::test
