/*
 * Checks the scan that takes a bundle name and group names and lists the folders below the
 * matching container and group containers, with read issues for what it could not cover. Home
 * builds a temporary home folder; a test lays out folders, links, mount points or a journal in it,
 * then calls Home::scan, which runs a fresh DataDirScanner over the shared store. pathsOf and
 * issuePaths reduce the result to path lists that can be compared whole.
 */
#include "core/jobs/TaskContext.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirStatus.hpp"
#include "records/DataPathTopology.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Members are initialised in the order they stand here and each path is built from those above it,
// so dir must come first and journal before store. dir is then also destroyed after the store that
// uses a file inside it.
struct Home {
    TempDir dir;
    std::string home = journal_path::standardized(dir / "home");
    std::string containers = home + "/Library/Containers";
    std::string groups = home + "/Library/Group Containers";
    std::string journal = home + "/Library/Application Support/Moorwick/container-mounts.plist";
    ContainerMountStore store{journal};
    std::set<std::string> mountPoints;

    Home() {
        std::filesystem::create_directories(containers);
        std::filesystem::create_directories(groups);
        std::filesystem::create_directories(home + "/Library/Application Support/Moorwick");
    }
    static void folder(const std::string& path) { std::filesystem::create_directories(path); }
    // Writes straight to the store's file, so a test can set up records in the middle of a
    // transfer without going through the store's own steps.
    void writeJournal(const Document& document) const {
        writeFile(journal, document.encoded().serialize(plist::Format::binary), 0600);
    }
    // The options hold pointers to this Home, which is sound because the scanner ends with the
    // call. Mount points come from the mountPoints set and every volume counts as offline, so
    // neither answer depends on the machine running the test.
    DataDirScanResult scan(const std::string& bundle, const std::vector<std::string>& groupNames) {
        DataDirScanner::Options options;
        options.homeDir = home;
        options.mountStore = &store;
        options.isMountPoint = [this](const std::string& path) {
            return mountPoints.count(journal_path::standardized(path)) != 0;
        };
        options.isVolumeOnline = [](const std::string&) { return false; };
        DataDirScanner scanner(options);
        return scanner.scanSignatureDependencies(bundle, groupNames);
    }
};

std::vector<std::string> pathsOf(const DataDirScanResult& result) {
    std::vector<std::string> out;
    for (const auto& item : result.items) out.push_back(item.path);
    return out;
}

std::vector<std::string> issuePaths(const DataDirScanResult& result) {
    std::vector<std::string> out;
    for (const auto& issue : result.readIssues) out.push_back(issue.url());
    return out;
}

// A link migration waiting for the user's check, and its managed-link record.
R switchedLink(const std::string& original, const std::string& destination, const std::string& op) {
    R t = symlinkMigration(original, destination, op);
    t.phase = R::Phase::awaitingUserVerification;
    t.destinationIdentity = identity(301, volumeX);
    t.backupIdentity = identity(100);
    t.baseline = snapshotBytes();
    return t;
}

// The transfer needs a destinationIdentity, as it is dereferenced here. Identifiers and paths are
// copied from the transfer, so the two records agree.
ManagedDataLinkRecord linkOf(const R& t) {
    return ManagedDataLinkRecord{t.operationID, t.sourceID,         t.originalPath, t.destinationPath,
                                 *t.destinationIdentity, t.appName, t.bundleIdentifier, t.dataDirType,
                                 t.createdAt};
}

}  // namespace

TEST(SignatureDependencyScan, WalksEveryFolderOfTheContainerAndItsGroupsHiddenOnesIncluded) {
    Home h;
    const std::string c = h.containers + "/com.example.notes";
    const std::string g = h.groups + "/group.example.notes";
    Home::folder(c + "/Data/Documents/a/b/c/d/e/f/g/h/i");
    Home::folder(c + "/Data/.hidden/inner");
    Home::folder(g + "/Library");
    writeFile(c + "/Data/Documents/file.txt", "x");
    // A foreign link inside the container is listed but never opened.
    Home::folder(h.dir / "elsewhere/secret");
    ASSERT_EQ(::symlink((h.dir / "elsewhere").c_str(), (c + "/Data/Documents/link").c_str()), 0);

    const auto result = h.scan("com.example.notes", {"group.example.notes", "group.example.absent"});
    EXPECT_TRUE(result.readIssues.empty()) << issuePaths(result).front();
    const auto paths = pathsOf(result);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    // The container gives 15: itself, Data, .hidden, inner, Documents, the nine from a to i, and
    // the link. The group folder and its Library make 17. The absent group adds neither an item
    // nor an issue.
    EXPECT_EQ(paths.size(), 17u);
    for (const std::string& expected : {c, c + "/Data/.hidden/inner", c + "/Data/Documents/a/b/c/d/e/f/g/h/i",
                                        c + "/Data/Documents/link", g, g + "/Library"})
        EXPECT_TRUE(std::count(paths.begin(), paths.end(), expected)) << expected;
    EXPECT_FALSE(std::count(paths.begin(), paths.end(), c + "/Data/Documents/file.txt"));
    EXPECT_FALSE(std::count(paths.begin(), paths.end(), c + "/Data/Documents/link/secret"));
    for (const auto& item : result.items) {
        EXPECT_EQ(item.type, item.path.starts_with(g) ? DataDirType::groupContainers : DataDirType::containers);
        EXPECT_EQ(item.priority, DataDirPriority::recommended);
        EXPECT_EQ(item.associatedAppName, "com.example.notes");
        EXPECT_TRUE(item.pathPolicy.has_value()) << item.path;
        const bool isLink = item.path == c + "/Data/Documents/link";
        EXPECT_EQ(item.status, isLink ? std::string(DataDirStatus::existingSymlink) : std::string(DataDirStatus::local))
            << item.path;
    }
    // The container and its Data folder belong to the system: they never move on their own.
    EXPECT_FALSE(result.items.front().isMigratable);
    EXPECT_TRUE(result.items.front().nonMigratableReason.has_value());

    const auto nothing = h.scan("com.example.none", {});
    EXPECT_TRUE(nothing.items.empty());
    EXPECT_TRUE(nothing.readIssues.empty());
}

TEST(SignatureDependencyScan, NamesThatLeaveTheirBaseFolderAreIssuesNotWalks) {
    Home h;
    Home::folder(h.groups + "/group.ok/inner");
    // Joined unchecked, ".." below Group Containers would be Library itself, and the walk would
    // list this folder.
    Home::folder(h.home + "/Library/Secret");
    // The bad names go up to the parent, across to a sibling, end in a slash, or are empty and so
    // stand for the base folder itself. Each is paired with a good group, which must still be
    // walked.
    for (const std::vector<std::string>& groups : std::vector<std::vector<std::string>>{
             {"..", "group.ok"}, {"../Containers", "group.ok"}, {"a/", "group.ok"}, {"", "group.ok"}}) {
        const auto result = h.scan("..", groups);
        // The bundle name ".." gives the first issue and the bad group the second. Both name the
        // base folder, not the path the bad name would lead to.
        EXPECT_EQ(issuePaths(result), (std::vector<std::string>{h.containers, h.groups})) << groups.front();
        EXPECT_EQ(pathsOf(result), (std::vector<std::string>{h.groups + "/group.ok", h.groups + "/group.ok/inner"}))
            << groups.front();
    }
}

TEST(SignatureDependencyScan, JournalRecordsMarkLinkedFoldersAndUnfinishedTransfersMakeItIncomplete) {
    Home h;
    const std::string c = h.containers + "/com.example.notes";
    const std::string g = h.groups + "/group.example.notes";
    Home::folder(c + "/Data/Library/Mounted/below");
    Home::folder(g + "/Copying");
    // A data volume mounted inside the container: listed as found, not opened.
    h.mountPoints.insert(c + "/Data/Library/Mounted");

    Document document;
    document.schemaVersion = 8;
    // A finished link migration below the mount point, and a migration of a
    // group container folder that has only begun.
    const R linked = switchedLink(c + "/Data/Library/Mounted/below", "/Volumes/External/below", opA);
    R started = symlinkMigration(g + "/Copying", "/Volumes/External/Copying", opC);
    document.transfers = {linked, started};
    document.managedLinks = {linkOf(linked)};
    h.writeJournal(document);

    const auto result = h.scan("com.example.notes", {"group.example.notes"});
    const auto paths = pathsOf(result);
    // Mounted is not opened by the walk, so the path below it can only come from the journal.
    ASSERT_TRUE(std::count(paths.begin(), paths.end(), c + "/Data/Library/Mounted/below"))
        << (result.readIssues.empty() ? "" : result.readIssues[0].errorDescription());
    for (const auto& item : result.items) {
        EXPECT_EQ(item.hasManagedLinkRecord, item.path == c + "/Data/Library/Mounted/below") << item.path;
        if (item.path == c + "/Data/Library/Mounted") EXPECT_EQ(item.status, DataDirStatus::local);
    }
    // The transfer awaiting the user's check raises no issue; the one still at its intent does,
    // under its original path.
    ASSERT_EQ(issuePaths(result), (std::vector<std::string>{g + "/Copying"}));
    // The journal's conflict: the transfer has not completed.
    EXPECT_NE(result.readIssues[0].errorDescription().find("(Moorwick.ContainerMountStore.StoreError:2)"),
              std::string::npos)
        << result.readIssues[0].errorDescription();

    // A journal that cannot be read hides what may have moved.
    writeFile(h.journal, "not a journal", 0600);
    // The same store is used again, so it has to notice that its file has changed. The issue names
    // the journal itself, and folders found on disk are still listed.
    const auto damaged = h.scan("com.example.notes", {"group.example.notes"});
    EXPECT_EQ(issuePaths(damaged), (std::vector<std::string>{h.journal}));
    EXPECT_FALSE(damaged.items.empty());
}

TEST(SignatureDependencyScan, ACancelledScanLeavesAnIssueForEveryRoot) {
    Home h;
    Home::folder(h.containers + "/com.example.notes/Data");
    Home::folder(h.groups + "/group.one");
    auto cancellation = TaskCancellation::make();
    cancellation->cancel();
    TaskContext context;
    context.cancellation = cancellation;
    // scan takes no context argument; the cancelled one reaches it through this scope, which must
    // be alive during the call.
    TaskContextScope scope(context);
    const auto result = h.scan("com.example.notes", {"group.one", "group.two"});
    EXPECT_TRUE(result.items.empty());
    // group.two was never created, yet it gets an issue here, while an absent group in a scan that
    // runs through gets none.
    EXPECT_EQ(issuePaths(result), (std::vector<std::string>{h.containers + "/com.example.notes",
                                                            h.groups + "/group.one", h.groups + "/group.two"}));
}

TEST(SignatureDependencyScan, AContainerMovedBehindAManagedLinkIsOneLinkedItemNotOpened) {
    Home h;
    const std::string c = h.containers + "/com.example.notes";
    const std::string target = journal_path::standardized(h.dir / "External/Containers/com.example.notes");
    Home::folder(target + "/Data/Library");
    // The marker names both ends of the link. No journal is written here, so the marker is what
    // sets this link apart from a foreign one, which the first test sees as existingSymlink.
    const DataDirScanner::ManagedLinkMetadata marker{1, DataDirScanner::managedLinkIdentifier, c, target,
                                                     data_dir_type::rawValue(DataDirType::containers)};
    writeFile(target + "/" + DataDirScanner::managedLinkMarkerFileName,
              marker.encoded().serialize(plist::Format::binary));
    ASSERT_EQ(::symlink(target.c_str(), c.c_str()), 0);

    const auto result = h.scan("com.example.notes", {});
    // Data and Data/Library exist behind the link, so a scan that followed it would list three
    // paths instead of one.
    ASSERT_EQ(pathsOf(result), (std::vector<std::string>{c}));
    EXPECT_EQ(result.items[0].status, DataDirStatus::linked);
    EXPECT_EQ(result.items[0].linkedDestination, target);
    EXPECT_TRUE(result.readIssues.empty());
}
