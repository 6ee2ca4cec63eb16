// The file operations every walk of the scanner shares: listing a folder,
// keeping one read issue per place, asking about a volume once per scan.
#include "core/jobs/TaskContext.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick::test {
namespace {

// A visible and a hidden entry of each kind: folder, plain file and link. Plain files are dropped
// in both modes, while links are kept although their target does not exist, so the choice cannot
// depend on following them.
TEST(ScannerService, AListingKeepsFoldersAndLinksUnderTheCallersSpelling) {
    ScannerFixture f;
    const std::string folder = f.library + "/Caches";
    makeFolder(folder + "/visible");
    makeFolder(folder + "/.hidden");
    writeFile(folder + "/plain.txt", "x");
    writeFile(folder + "/.hidden.txt", "x");
    makeSymlink(folder + "/link", f.dir / "nowhere");
    makeSymlink(folder + "/.hidden-link", f.dir / "nowhere");
    DataDirScanner scanner(f.options());
    struct Case {
        bool includeHidden;
        std::vector<std::string> names;
    } cases[] = {
        {false, {"link", "visible"}},
        {true, {".hidden", ".hidden-link", "link", "visible"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.includeHidden ? "hidden included" : "hidden left out");
        // Spelled with a redundant component: entries keep the folder as given, standardized.
        auto entries = scanner.directoryEntries(f.library + "/./Caches", c.includeHidden);
        // Only the set of entries matters, not the order in which they are listed. The expected
        // names are written in byte order and share one prefix, so they need no sorting.
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> expected;
        for (const auto& name : c.names) expected.push_back(folder + "/" + name);
        EXPECT_EQ(entries, expected);
    }
    EXPECT_TRUE(scanner.readIssues().empty());
    EXPECT_TRUE(scanner.directoryEntries(f.library + "/Missing", true).empty());

    // The context outlives this test, so it is saved here and put back below; otherwise later work
    // would find itself cancelled.
    TaskContext saved = TaskContext::current();
    // The same folder gave four entries before, so an empty list now can come only from the
    // cancellation.
    TaskContext::current().cancellation = TaskCancellation::make();
    TaskContext::current().cancellation->cancel();
    EXPECT_TRUE(scanner.directoryEntries(folder, true).empty()) << "a cancelled scan lists nothing";
    TaskContext::current() = saved;
    // Covers both the missing folder and the cancelled listing: an empty result of either kind
    // leaves no issue behind.
    EXPECT_TRUE(scanner.readIssues().empty()) << "a folder that is not there is no read issue";
}

TEST(ScannerService, OnePlaceKeepsOneReadIssueAndARealFailureReplacesAnExpectedPause) {
    if (::getuid() == 0) GTEST_SKIP() << "root reads every folder";
    ScannerFixture f;
    const std::string mountPoint = f.library + "/Containers/com.example.notes";
    makeFolder(mountPoint);
    ::chmod(mountPoint.c_str(), 0500);
    ContainerMountStore::Document document;
    ContainerMountRecord record;
    record.appName = "Notes";
    record.bundleIdentifier = "com.example.notes";
    record.dataDirType = "Containers";
    record.mountPointPath = mountPoint;
    record.volumeUUID = "11111111-2222-4333-8444-555555555555";
    record.volumeName = "Moorwick-notes";
    record.externalRootPath = "/Volumes/External";
    record.createdAt = plist::dateFromSeconds(1700000000);
    document.mounts = {record};
    // The mount point is not entered among the fixture's mounted places, so loading this record
    // leaves one expected pause as the issue to start from.
    f.writeJournal(document);
    DataDirScanner scanner(f.options());
    scanner.refreshMountRecords(std::string("com.example.notes"));
    ASSERT_EQ(scanner.readIssues().size(), 1u);
    EXPECT_TRUE(scanner.readIssues()[0].isExpectedMountPause());

    // The same kind of issue for the same place again: the count stays at one.
    scanner.recordReadIssue(mountPoint, ManualMountPauseError::paused());
    EXPECT_EQ(scanner.readIssues().size(), 1u);
    scanner.recordReadIssue(mountPoint, Error(error_domain::posix, EIO, "Input/output error"));
    ASSERT_EQ(scanner.readIssues().size(), 1u);
    EXPECT_FALSE(scanner.readIssues()[0].isExpectedMountPause()) << "a real failure is not hidden behind a pause";
    // A second real failure for the place is not added either. Only the count is checked, not
    // which of the two is kept.
    scanner.recordReadIssue(mountPoint, posixError(EACCES, mountPoint));
    EXPECT_EQ(scanner.readIssues().size(), 1u);

    scanner.recordReadIssue(f.library + "/Vanished", posixError(ENOENT, f.library + "/Vanished"));
    // The outer error only says that the read failed; the missing entry shows in the error beneath
    // it. Both forms, plain and wrapped, must be recognized, so the count stays at the one issue
    // of the mount point.
    Error wrapped(error_domain::cocoa, cocoa_code::fileReadUnknown, "读取失败");
    wrapped.withUnderlying(posixError(ENOENT));
    scanner.recordReadIssue(f.library + "/Vanished", wrapped);
    EXPECT_EQ(scanner.readIssues().size(), 1u) << "an entry that vanished while it was read is no issue";
    ::chmod(mountPoint.c_str(), 0755);
}

// The two calls spell one UUID in lower and in upper case. The cache is keyed by the upper case
// form, so the second call is answered from it and the fixture counts a single query.
TEST(ScannerService, AVolumeIsAskedAboutOncePerScanWhateverItsLetterCase) {
    ScannerFixture f;
    f.online["abcdef00-0000-4000-8000-000000000001"] = true;
    f.locked["abcdef00-0000-4000-8000-000000000001"] = true;
    DataDirScanner scanner(f.options());
    auto first = scanner.volumeState("abcdef00-0000-4000-8000-000000000001");
    auto second = scanner.volumeState("ABCDEF00-0000-4000-8000-000000000001");
    EXPECT_TRUE(first.isOnline);
    EXPECT_TRUE(first.isLocked);
    EXPECT_EQ(first, second);
    EXPECT_EQ(f.volumeQueries, 1);
    EXPECT_EQ(scanner.volumeStateCache().count("ABCDEF00-0000-4000-8000-000000000001"), 1u);

    // Asked only after the query count was checked, since a volume not yet in the cache would need
    // a query of its own.
    auto absent = scanner.volumeState("99999999-0000-4000-8000-000000000009");
    EXPECT_FALSE(absent.isOnline);
    EXPECT_FALSE(absent.isLocked) << "a volume that is not there is not locked either";
}

// The link's text is joined to the folder that holds it and then cleaned up: in a, ../b/./c
// becomes b/c in the home folder, and /Volumes/Ext//x/ loses its doubled and trailing slashes. No
// target has to exist. A link to a link gives the next link, not the end of the chain.
TEST(ScannerService, LinksAreReadOneLevelAgainstTheirFolder) {
    ScannerFixture f;
    makeFolder(f.home + "/a");
    makeSymlink(f.home + "/a/relative", "../b/./c");
    makeSymlink(f.home + "/a/absolute", "/Volumes/Ext//x/");
    makeSymlink(f.home + "/a/chain", "relative");
    DataDirScanner scanner(f.options());
    EXPECT_EQ(scanner.resolveSymlinkDestination(f.home + "/a/relative"), f.home + "/b/c");
    EXPECT_EQ(scanner.resolveSymlinkDestination(f.home + "/a/absolute"), "/Volumes/Ext/x");
    EXPECT_EQ(scanner.resolveSymlinkDestination(f.home + "/a/chain"), f.home + "/a/relative");
    // A real folder has no destination, which is told apart from a link by the empty result.
    EXPECT_FALSE(scanner.resolveSymlinkDestination(f.home + "/a").has_value());
    EXPECT_TRUE(scanner.isSymbolicLinkPath(f.home + "/a/relative"));
    EXPECT_FALSE(scanner.isSymbolicLinkPath(f.home + "/a"));
    EXPECT_TRUE(scanner.directoryExistsOrIsSymlink(f.home + "/a"));
    EXPECT_TRUE(scanner.directoryExistsOrIsSymlink(f.home + "/a/relative")) << "a dangling link still stands there";
    writeFile(f.home + "/file", "x");
    EXPECT_FALSE(scanner.directoryExistsOrIsSymlink(f.home + "/file"));
}

TEST(ScannerService, AnApplicationIsSandboxedWhenItsRealBundleIsSignedWithTheSandbox) {
    TempDir dir;
    // Three kinds of bundle: true or false signs it with the sandbox entitlement set to that
    // value, and no value leaves it unsigned. The identifier takes the name up to the first dot,
    // so Open.app becomes com.example.Open.
    auto signedBundle = [&](const std::string& name, std::optional<bool> sandbox) {
        const std::string app = dir / name;
        makeBundle(app, BundleSpec{"com.example." + name.substr(0, name.find('.'))});
        if (!sandbox) return app;
        codesigning::SigningRequest request;
        request.entitlements = plist::Value(plist::Dictionary{{"com.apple.security.app-sandbox", *sandbox}});
        codesigning::signCode(app, request);
        return app;
    };
    // Made ahead of the table because the Portal link needs its path.
    const std::string sandboxed = signedBundle("Sandboxed.app", true);
    // The link carries no signature of its own, so the answer has to come from the bundle it leads
    // to.
    makeLink(dir / "Portal.app", sandboxed);
    struct Case {
        std::string path;
        bool sandboxed;
    } cases[] = {
        {sandboxed, true},
        {dir / "Portal.app", true},
        {signedBundle("Open.app", false), false},
        {signedBundle("Unsigned.app", std::nullopt), false},
        {dir / "Missing.app", false},
    };
    // An entitlement that is present but false counts as not sandboxed, and so do an unsigned
    // bundle and a path where nothing exists.
    for (const auto& c : cases) EXPECT_EQ(DataDirScanner::defaultIsSandboxedApplication(c.path), c.sandboxed) << c.path;
}

}  // namespace
}  // namespace moorwick::test
