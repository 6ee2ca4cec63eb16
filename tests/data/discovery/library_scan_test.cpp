// The scan of one application over a small Library of its own: which rows
// it finds in which table row, in which order, with which status and policy.
#include "apps/model/AppItem.hpp"
#include "core/jobs/TaskContext.hpp"
#include "data/discovery/ScanStatusSummary.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"
#include "tests/support/AppBundles.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick::test {
namespace {

// Checks a Library scan from end to end on real folders, links and files in a fixture home. Each
// test builds its own fixture, changes the disk to suit its case, makes a scanner from the
// fixture's options and then looks at the rows that come back. Everything a test puts on disk,
// with link markers and the mount journal, has to be there before the scan call, because the
// result is compared with that state. The expected statuses follow from three inputs: what lies in
// the home, what lies under the external root when one is passed, and what the journal records.
constexpr const char* writerID = "com.example.Writer";

// A home with the application "Writer" installed and its data spread over
// the Library as a sandboxed application leaves it.
struct LibraryFixture : ScannerFixture {
    // These initializers use the base class's paths, which are ready because bases are constructed
    // first; the constructor body below then relies on all three.
    std::string apps = home + "/Applications";
    std::string container = library + "/Containers/" + writerID;
    std::string group = library + "/Group Containers/group.com.example.Writer";

    LibraryFixture() {
        makeBundle(apps + "/Writer.app", BundleSpec{writerID});
        makeFolder(library + "/Application Support/Writer");
        makeFolder(library + "/Application Support/Example/Writer");
        // A decoy, like com.other.Thing under Caches: the first test compares the exact number of
        // rows, so listing either one would fail it.
        makeFolder(library + "/Application Support/Unrelated");
        makeFolder(library + "/Caches/com.example.Writer");
        makeFolder(library + "/Caches/com.other.Thing");
        makeFolder(library + "/Preferences");
        // A file, not a folder. Its name carries the identifier, yet the first test expects no
        // Preferences row for it.
        writeFile(library + "/Preferences/com.example.Writer.plist", "<plist/>");
        makeFolder(library + "/Logs/Writer");
        makeFolder(container + "/Data/Documents/Drafts");
        makeFolder(container + "/Data/Library/Caches/Thumbnails");
        // Projects lies one level below a movable folder. The expected table has a row for Writer
        // but none for Projects, so the walk has to stop at Writer.
        makeFolder(container + "/Data/Library/Application Support/Writer/Projects");
        makeFolder(container + "/Stray");  // beside Data: the system's, never listed
        writeFile(container + "/.com.apple.containermanagerd.metadata.plist", "<plist/>");
        // A group's Library is expected as one movable row with nothing listed below it, whereas
        // the container's Data/Library is fixed and opened up into its subfolders.
        makeFolder(group + "/Library/Caches");
        makeFolder(group + "/Shared");
        makeFolder(home + "/Downloads");
        // The only link in the basic fixture. It leads out of the container to the user's real
        // Downloads folder, which gives its row a status of its own.
        makeSymlink(container + "/Data/Downloads", home + "/Downloads");
    }

    // Only describes the application and creates nothing on disk. A test that passes another name
    // has to make the bundle at that path itself.
    AppItem app(const std::string& name = "Writer") const {
        AppItem item;
        item.name = name;
        item.path = apps + "/" + name + ".app";
        item.bundlePath = item.path;
        return item;
    }
};

// Gives a pointer into the result's own items, so the result must outlive it. Null means no row
// has that path, which is how the tests assert absence.
const DataDirItem* row(const DataDirScanResult& result, const std::string& path) {
    for (const auto& item : result.items)
        if (item.path == path) return &item;
    return nullptr;
}

std::vector<std::string> paths(const DataDirScanResult& result) {
    std::vector<std::string> out;
    for (const auto& item : result.items) out.push_back(item.path);
    return out;
}

// Writes one line per row, in result order, for SCOPED_TRACE, so that a failed comparison shows
// the whole scan and not just one value.
std::string describe(const DataDirScanResult& result) {
    std::string text;
    for (const auto& item : result.items)
        text += item.name + " | " + item.path + " | " + item.status + " | " +
                data_dir_priority::rawValue(item.priority) + (item.isMigratable ? " | movable" : " | fixed") + "\n";
    return text;
}

}  // namespace

TEST(LibraryScan, FindsTheApplicationsFoldersInEveryRowOfTheTableInPriorityAndNameOrder) {
    LibraryFixture f;
    DataDirScanner scanner(f.options());
    const auto result = scanner.scanLibraryDirsWithDiagnostics(f.app(), std::nullopt);
    SCOPED_TRACE(describe(result));
    EXPECT_FALSE(result.identityIssue);
    EXPECT_TRUE(result.readIssues.empty());
    EXPECT_TRUE(result.pausedMountDirectories.empty());

    // Row names start with the localized title of their type. Taking the titles from the same
    // function keeps the expectations independent of the language in use.
    const std::string support = data_dir_type::localizedTitle(DataDirType::applicationSupport) + ": ";
    const std::string containers = data_dir_type::localizedTitle(DataDirType::containers) + ": ";
    const std::string groups = data_dir_type::localizedTitle(DataDirType::groupContainers) + ": ";
    const std::string c = f.container;
    // An empty path means "not compared by position". Both Application Support rows have the same
    // name and priority, so the sort keys do not say which comes first; they are looked up by path
    // after the loop. The other rows show that case is ignored: "com.example.Writer" stands before
    // "Data", although by bytes 'D' (68) would precede 'c' (99).
    struct Row {
        std::string name, path;
        DataDirType type;
        DataDirPriority priority;
        bool movable;
    } expected[] = {
        {support + "Writer", "", DataDirType::applicationSupport, DataDirPriority::critical, true},
        {support + "Writer", "", DataDirType::applicationSupport, DataDirPriority::critical, true},
        {containers + "com.example.Writer", c, DataDirType::containers, DataDirPriority::critical, false},
        {containers + "Data", c + "/Data", DataDirType::containers, DataDirPriority::critical, false},
        {containers + "Data/Documents", c + "/Data/Documents", DataDirType::containers, DataDirPriority::critical, false},
        {containers + "Data/Documents/Drafts", c + "/Data/Documents/Drafts", DataDirType::containers,
         DataDirPriority::critical, true},
        {containers + "Data/Downloads", c + "/Data/Downloads", DataDirType::containers, DataDirPriority::critical,
         false},
        {containers + "Data/Library", c + "/Data/Library", DataDirType::containers, DataDirPriority::critical, false},
        {containers + "Data/Library/Application Support", c + "/Data/Library/Application Support",
         DataDirType::containers, DataDirPriority::critical, false},
        {containers + "Data/Library/Application Support/Writer", c + "/Data/Library/Application Support/Writer",
         DataDirType::containers, DataDirPriority::critical, true},
        {containers + "Data/Library/Caches", c + "/Data/Library/Caches", DataDirType::containers,
         DataDirPriority::critical, false},
        {containers + "Data/Library/Caches/Thumbnails", c + "/Data/Library/Caches/Thumbnails", DataDirType::containers,
         DataDirPriority::critical, true},
        {groups + "group.com.example.Writer", f.group, DataDirType::groupContainers, DataDirPriority::recommended,
         false},
        {groups + "Library", f.group + "/Library", DataDirType::groupContainers, DataDirPriority::recommended, true},
        {groups + "Shared", f.group + "/Shared", DataDirType::groupContainers, DataDirPriority::recommended, true},
        {data_dir_type::localizedTitle(DataDirType::caches) + ": com.example.Writer",
         f.library + "/Caches/com.example.Writer", DataDirType::caches, DataDirPriority::optional, true},
        {data_dir_type::localizedTitle(DataDirType::logs) + ": Writer", f.library + "/Logs/Writer", DataDirType::logs,
         DataDirPriority::optional, true},
    };
    // Must be an ASSERT: the loop indexes expected with positions from result.items and would run
    // past the array if the scan gave more rows.
    ASSERT_EQ(result.items.size(), std::size(expected));
    for (size_t i = 0; i < result.items.size(); ++i) {
        const auto& item = result.items[i];
        SCOPED_TRACE(item.path);
        EXPECT_EQ(item.name, expected[i].name) << i;
        if (!expected[i].path.empty()) EXPECT_EQ(item.path, expected[i].path);
        EXPECT_EQ(item.type, expected[i].type);
        EXPECT_EQ(item.priority, expected[i].priority);
        EXPECT_EQ(item.isMigratable, expected[i].movable);
        EXPECT_EQ(item.associatedAppName, "Writer");
        EXPECT_EQ(item.associatedBundleIdentifier, writerID);
        // Both container types must carry a path policy and ask for mount migration; the other
        // types must have neither. That holds for fixed rows as well as movable ones.
        const bool inContainer = item.type == DataDirType::containers || item.type == DataDirType::groupContainers;
        EXPECT_EQ(item.requiresMountMigration, inContainer);
        EXPECT_EQ(item.pathPolicy.has_value(), inContainer);
        // Downloads is left out here because it is a link; its status is checked on its own below.
        if (item.path != c + "/Data/Downloads") EXPECT_EQ(item.status, DataDirStatus::local);
    }
    // The loop proved that there are two Application Support rows, and these lookups prove which
    // two. A repeated row for one folder would pass the loop but fail here.
    EXPECT_TRUE(row(result, f.library + "/Application Support/Writer"));
    EXPECT_TRUE(row(result, f.library + "/Application Support/Example/Writer")) << "inside a vendor folder";

    const DataDirItem* downloads = row(result, c + "/Data/Downloads");
    ASSERT_TRUE(downloads);
    EXPECT_EQ(downloads->status, DataDirStatus::existingSymlink);
    EXPECT_TRUE(downloads->isUserDirectoryLink());
    EXPECT_EQ(downloads->size, "—") << "a link into the user's own folders is never counted";
    // The row gives the same text for why it cannot be moved and for why its size is missing.
    EXPECT_EQ(downloads->nonMigratableReason, downloads->sizeScopeExplanation());
}

TEST(LibraryScan, RowsOfEqualPriorityAreOrderedByNameIgnoringCase) {
    // No rows give an empty text, not a zero count.
    EXPECT_EQ(scan_log::statusSummary({}), "");
    LibraryFixture f;
    makeBundle(f.apps + "/Notes.app", BundleSpec{"com.example.notes"});
    makeFolder(f.library + "/Application Scripts/Notes-b");
    makeFolder(f.library + "/Application Scripts/notes-A");
    makeFolder(f.library + "/Logs/notes");
    // This one is a folder, so it does get a row, unlike the fixture's Writer plist in the same
    // place.
    makeFolder(f.library + "/Preferences/Notes");
    DataDirScanner scanner(f.options());
    const auto result = scanner.scanLibraryDirsWithDiagnostics(f.app("Notes"), std::nullopt);
    std::vector<std::string> names;
    for (const auto& item : result.items) names.push_back(path_components::lastComponent(item.path));
    // The two Application Scripts rows show the rule: "notes-A" comes before "Notes-b" because a
    // precedes b once case is ignored, while by bytes 'N' (78) would come before 'n' (110). Only
    // last path components are compared here, so "Notes" from Preferences and "notes" from Logs
    // get their places from priority and type title, not from these names.
    EXPECT_EQ(names, (std::vector<std::string>{"Notes", "notes-A", "Notes-b", "notes"}));
    EXPECT_EQ(scan_log::statusSummary(result.items), std::string(DataDirStatus::local) + "=4");
}

TEST(LibraryScan, FoldersWaitingOnTheDriveLinksAndRecordedVolumes) {
    LibraryFixture f;
    // A plain folder in the fixture's directory plays the external drive; it takes that part only
    // because it is passed to the scan as the external root.
    const std::string root = f.dir / "Ext/Relocated";
    // Only on the drive: waits to be linked back; under Group Containers never.
    makeFolder(root + "/Caches/com.example.Writer.Sync");
    // The home folder of this name is still a real one, so its row must stay local and not turn
    // into one that waits for the drive.
    makeFolder(root + "/Library/Caches/com.example.Writer");  // exists at home too
    makeFolder(root + "/Group Containers/group.com.example.Writer.Extra");
    // A link the program made, at its place on the drive; and one left at an older place.
    std::filesystem::remove_all(f.library + "/Logs/Writer");
    makeFolder(root + "/Logs/Writer");
    makeSymlink(f.library + "/Logs/Writer", root + "/Logs/Writer");
    // The marker lies inside the link's target and names the home path, the target and the type,
    // so it has to agree with the link made just above.
    writeMarker(root + "/Logs/Writer/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.library + "/Logs/Writer", root + "/Logs/Writer", DataDirType::logs));
    makeFolder(root + "/Library/HTTPStorages/com.example.Writer");
    makeSymlink(f.library + "/HTTPStorages/com.example.Writer", root + "/Library/HTTPStorages/com.example.Writer");
    writeMarker(root + "/Library/HTTPStorages/com.example.Writer/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.library + "/HTTPStorages/com.example.Writer",
                          root + "/Library/HTTPStorages/com.example.Writer", DataDirType::httpStorages));
    // Volumes the journal records for the application.
    ContainerMountStore::Document journal;
    ContainerMountRecord vault;
    vault.appName = "Writer";
    vault.bundleIdentifier = writerID;
    vault.dataDirType = data_dir_type::rawValue(DataDirType::applicationSupport);
    // No folder is made at this path, so the row expected for it can come only from the journal.
    vault.mountPointPath = f.library + "/Application Support/WriterVault";
    vault.volumeUUID = "11111111-2222-4333-8444-555555555555";
    vault.volumeName = "Moorwick-writer";
    vault.externalRootPath = root;
    vault.createdAt = plist::dateFromSeconds(1700000000);
    // Copied from the valid record so that only the type, mount point and volume identifier
    // differ; the application still matches, which leaves the type as the reason for the missing
    // row.
    ContainerMountRecord unknownKind = vault;
    unknownKind.dataDirType = "container";  // no type of ours: no row
    unknownKind.mountPointPath = f.library + "/Application Support/WriterOld";
    unknownKind.volumeUUID = "66666666-7777-4888-8999-AAAAAAAAAAAA";
    journal.mounts = {vault, unknownKind};
    f.writeJournal(journal);

    DataDirScanner scanner(f.options());
    const auto result = scanner.scanLibraryDirsWithDiagnostics(f.app(), root);
    SCOPED_TRACE(describe(result));

    // The row is filed under the home path where the link would belong, although nothing exists
    // there; the folder on the drive appears as linkedDestination.
    const DataDirItem* waiting = row(result, f.library + "/Caches/com.example.Writer.Sync");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, DataDirStatus::awaitingReconnect);
    EXPECT_EQ(waiting->linkedDestination, root + "/Caches/com.example.Writer.Sync");
    EXPECT_EQ(waiting->type, DataDirType::caches);
    ASSERT_TRUE(row(result, f.library + "/Caches/com.example.Writer"));
    EXPECT_EQ(row(result, f.library + "/Caches/com.example.Writer")->status, DataDirStatus::local);
    EXPECT_FALSE(row(result, f.library + "/Group Containers/group.com.example.Writer.Extra"));

    ASSERT_TRUE(row(result, f.library + "/Logs/Writer"));
    EXPECT_EQ(row(result, f.library + "/Logs/Writer")->status, DataDirStatus::linked);
    ASSERT_TRUE(row(result, f.library + "/HTTPStorages/com.example.Writer"));
    EXPECT_EQ(row(result, f.library + "/HTTPStorages/com.example.Writer")->status, DataDirStatus::needsNormalization)
        << "a link whose target keeps the Library level is not where the program now puts it";

    const DataDirItem* volume = row(result, f.library + "/Application Support/WriterVault");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->status, DataDirStatus::volumeMissing);
    EXPECT_EQ(volume->priority, DataDirPriority::critical);
    EXPECT_FALSE(row(result, f.library + "/Application Support/WriterOld"));
    // The rows go in as missing volume, waiting, linked, but come out as missing volume, linked,
    // waiting. The keys begin with U+5377, U+5DF2 and U+5F85, so sorting them as texts moves the
    // linked count ahead of the waiting one.
    EXPECT_EQ(scan_log::statusSummary({*volume, *waiting, *row(result, f.library + "/Logs/Writer")}),
              "卷丢失=1, 已链接=1, 待接回=1")
        << "status keys sorted as texts";
}

TEST(LibraryScan, WithoutAnExternalRootALinkIsStillJudgedForItsPlace) {
    LibraryFixture f;
    // This root is never passed to the scan. The scan has only the links and their markers from
    // which to tell where the data was put.
    const std::string old = f.dir / "Old";
    std::filesystem::remove_all(f.library + "/Caches/com.example.Writer");
    makeFolder(old + "/Library/Caches/com.example.Writer");
    makeSymlink(f.library + "/Caches/com.example.Writer", old + "/Library/Caches/com.example.Writer");
    writeMarker(old + "/Library/Caches/com.example.Writer/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.library + "/Caches/com.example.Writer", old + "/Library/Caches/com.example.Writer",
                          DataDirType::caches));
    // The counterpart of the Caches link: its target has no Library level between root and type
    // folder, so it must count as linked while the other needs normalization.
    makeFolder(old + "/Logs/Writer");
    std::filesystem::remove_all(f.library + "/Logs/Writer");
    makeSymlink(f.library + "/Logs/Writer", old + "/Logs/Writer");
    writeMarker(old + "/Logs/Writer/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.library + "/Logs/Writer", old + "/Logs/Writer", DataDirType::logs));
    DataDirScanner scanner(f.options());
    const auto result = scanner.scanLibraryDirsWithDiagnostics(f.app(), std::nullopt);
    ASSERT_TRUE(row(result, f.library + "/Caches/com.example.Writer"));
    EXPECT_EQ(row(result, f.library + "/Caches/com.example.Writer")->status, DataDirStatus::needsNormalization);
    ASSERT_TRUE(row(result, f.library + "/Logs/Writer"));
    EXPECT_EQ(row(result, f.library + "/Logs/Writer")->status, DataDirStatus::linked);
}

TEST(LibraryScan, AnApplicationWithoutReadableIdentityIsScannedByNameOnly) {
    LibraryFixture f;
    makeBareBundle(f.apps + "/Broken.app");
    // The same name is placed in two tables to show the difference: Caches accepts a match by
    // name, Containers needs an identifier.
    makeFolder(f.library + "/Containers/Broken");
    makeFolder(f.library + "/Caches/Broken");
    ContainerMountStore::Document journal;
    ContainerMountRecord other;
    other.appName = "Other";
    other.bundleIdentifier = "com.example.other";
    other.dataDirType = data_dir_type::rawValue(DataDirType::caches);
    other.mountPointPath = f.library + "/Caches/OtherVolume";
    other.volumeUUID = "11111111-2222-4333-8444-555555555555";
    other.volumeName = "Moorwick-other";
    other.externalRootPath = "/Volumes/External";
    other.createdAt = plist::dateFromSeconds(1700000000);
    ContainerMountRecord unnamed = other;
    // The scanned application has no identifier either. Two absent identifiers must not count as a
    // match, or this volume would be listed under Broken.
    unnamed.bundleIdentifier.reset();
    unnamed.dataDirType = data_dir_type::rawValue(DataDirType::containers);
    unnamed.mountPointPath = f.library + "/Containers/com.example.third/Data/Documents";
    unnamed.volumeUUID = "21111111-2222-4333-8444-555555555555";
    journal.mounts = {other, unnamed};
    f.writeJournal(journal);

    DataDirScanner scanner(f.options());
    const auto result = scanner.scanLibraryDirsWithDiagnostics(f.app("Broken"), std::nullopt);
    EXPECT_FALSE(row(result, unnamed.mountPointPath)) << "a record naming no application is not this one's either";
    ASSERT_TRUE(result.identityIssue);
    EXPECT_TRUE(row(result, f.library + "/Caches/Broken")) << "the name still matches";
    EXPECT_FALSE(row(result, f.library + "/Containers/Broken")) << "no identifier, no container";
    EXPECT_FALSE(row(result, f.library + "/Caches/OtherVolume"))
        << "another application's volume is never listed as this one's";
    // Ownership decides whether a volume gets a row, but not whether its mount point is paused:
    // the foreign record has no row and is still in this set.
    EXPECT_TRUE(result.pausedMountDirectories.count(f.library + "/Caches/OtherVolume"))
        << "its unmounted volume still keeps the sizes out";
    for (const auto& item : result.items) EXPECT_FALSE(item.associatedBundleIdentifier);
}

TEST(LibraryScan, AFolderEntryOrACancelledTaskGivesTheEmptyResult) {
    LibraryFixture f;
    // A damaged journal serves as a probe: had the folder scan read it, a read issue would be
    // expected in the result.
    writeFile(f.journal, "bplist00 torn");
    AppItem folder = f.app();
    folder.isFolder = true;
    DataDirScanner scanner(f.options());
    auto result = scanner.scanLibraryDirsWithDiagnostics(folder, std::nullopt);
    EXPECT_TRUE(result.items.empty());
    EXPECT_TRUE(result.readIssues.empty()) << "the journal is not even read";

    // Cancelled half-way, inside the walk of the container: rows were found, none come back.
    std::shared_ptr<TaskCancellation> cancellation = TaskCancellation::make();
    auto options = f.options();
    // The mount check doubles as a hook into the running scan: the first path containing
    // /Data/Documents cancels the task. The lambda holds cancellation by reference, so that
    // variable must outlive the scans made with these options.
    options.isMountPoint = [&](const std::string& path) {
        if (path.find("/Data/Documents") != std::string::npos) cancellation->cancel();
        return false;
    };
    DataDirScanner cancelling(options);
    TaskContext context = TaskContext::capture();
    context.cancellation = cancellation;
    // The scan takes no cancellation argument and finds it through the current task context, so
    // this scope must be in place before the call and stay alive until it returns.
    TaskContextScope scope(context);
    result = cancelling.scanLibraryDirsWithDiagnostics(f.app(), std::nullopt);
    // Proves that the hook was reached. Without this check, a scan that ended early for another
    // reason would also satisfy the empty-result checks below.
    EXPECT_TRUE(cancellation->isCancelled());
    EXPECT_TRUE(result.items.empty());
    EXPECT_TRUE(result.readIssues.empty());
    EXPECT_FALSE(result.identityIssue);
}

}  // namespace moorwick::test
