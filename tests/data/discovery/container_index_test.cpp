// Which folders of a Library sub-folder belong to an application: its own
// container by exact name, the matching folders two levels deep, and the
// indexes the batch plan builds once for many applications.
#include "core/jobs/TaskContext.hpp"
#include "data/discovery/AppMatchProfile.hpp"
#include "data/discovery/ContainerIndex.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick::test {
namespace {

// Keeps the order in which the scanner holds its issues; comparing the whole list also shows that
// no further issue was recorded.
std::vector<std::string> issuePaths(const DataDirScanner& scanner) {
    std::vector<std::string> urls;
    for (const auto& issue : scanner.readIssues()) urls.push_back(issue.url());
    return urls;
}

// Runs `body` as a task that is already cancelled.
template <class F>
auto cancelledTask(F&& body) {
    // The token is replaced and cancelled before the scope takes the context, so the body runs as
    // cancelled from its first check. The scope lives until the body's result has been built.
    TaskContext context = TaskContext::capture();
    context.cancellation = TaskCancellation::make();
    context.cancellation->cancel();
    TaskContextScope scope(context);
    return body();
}

}  // namespace

TEST(ContainerIndex, TheOwnContainerIsTheFolderNamedExactlyAfterTheBundleIdentifier) {
    ScannerFixture f;
    const std::string containers = f.library + "/Containers";
    makeFolder(containers + "/com.example.Writer/Data");
    makeFolder(f.dir / "elsewhere/Data");
    makeSymlink(containers + "/com.example.Linked", f.dir / "elsewhere");
    writeFile(containers + "/com.example.File", "not a container");
    // Gives ../Secret a real folder to reach, so that an empty result shows the identifier was
    // refused and not that nothing was there.
    makeFolder(f.library + "/Secret");
    // An identifier with a separator or a dot name must not lead out of the containers folder or
    // deeper into a container. The last row states its length of 32 because it holds 18
    // characters, a zero byte and 13 more; without the length the string would end at the zero
    // byte and name the existing Writer container.
    struct Case {
        std::optional<std::string> bundleID;
        std::vector<std::string> found;
    } cases[] = {
        {"com.example.Writer", {containers + "/com.example.Writer"}},
        {"com.example.Linked", {containers + "/com.example.Linked"}},  // a link counts, unfollowed
        {"com.example.File", {}},
        {"com.example.Missing", {}},
        {std::nullopt, {}},
        {"", {}},
        {".", {}},
        {"..", {}},
        {"../Secret", {}},
        {"com.example.Writer/Data", {}},
        {"/etc", {}},
        {std::string("com.example.Writer\0/../../Secret", 32), {}},
    };
    DataDirScanner scanner(f.options());
    for (const auto& c : cases)
        EXPECT_EQ(scanner.findExactAppContainer(containers, c.bundleID), c.found) << c.bundleID.value_or("(none)");
    EXPECT_TRUE(scanner.readIssues().empty()) << "a missing container or a refused identifier is no read issue";
}

TEST(ContainerIndex, MatchingFindsVendorAndApplicationFoldersButNeverLooksBehindALink) {
    ScannerFixture f;
    const std::string support = f.library + "/Application Support";
    makeFolder(support + "/Writer/Sub/Writer");           // level three is never reached
    makeFolder(support + "/Example/Writer");              // inside a vendor folder that does not match
    makeFolder(support + "/com.example.Writer.Helper");   // level one, contains the identifier's suffix
    makeFolder(support + "/Other/Thing");
    makeFolder(support + "/.Writer");                     // hidden: skipped
    writeFile(support + "/Writer.log", "a file");
    makeFolder(f.dir / "shared/Writer");
    makeSymlink(support + "/WriterShared", f.dir / "shared");  // a matching link: kept, not searched
    makeSymlink(support + "/Other/Writer", "Writer-gone");      // bare-name dangling link: run-time metadata
    makeSymlink(support + "/Example/WriterLink", f.dir / "shared/Writer");

    DataDirScanner scanner(f.options());
    const auto profile = DataDirScanner::buildMatchProfile(std::string("com.example.Writer"), "Writer");
    // A folder whose name does not match is still opened, which is how Example/Writer is reached
    // through Example. Nothing below WriterShared is listed, although the folder it points to
    // holds a matching Writer.
    auto found = scanner.findMatchingDirs(support, profile);
    std::sort(found.begin(), found.end());
    // Byte order puts capitals before small letters, so com.example.Writer.Helper comes last.
    EXPECT_EQ(found, (std::vector<std::string>{support + "/Example/Writer", support + "/Example/WriterLink",
                                               support + "/Writer", support + "/WriterShared",
                                               support + "/com.example.Writer.Helper"}));
    EXPECT_TRUE(scanner.readIssues().empty());

    EXPECT_TRUE(scanner.findMatchingDirs(f.library + "/Missing", profile).empty());
    EXPECT_TRUE(scanner.readIssues().empty()) << "a base folder that does not exist is no failure";
    // The same search found five folders above, so the empty list here comes from the
    // cancellation.
    EXPECT_TRUE(cancelledTask([&] { return scanner.findMatchingDirs(support, profile); }).empty());
}

TEST(ContainerIndex, UnreadableFoldersAreIssuesOnlyWhereTheApplicationsDataMayBe) {
    if (::getuid() == 0) GTEST_SKIP() << "root reads every folder";
    ScannerFixture f;
    const std::string caches = f.library + "/Caches";
    makeFolder(caches + "/Unrelated/Inner");
    makeFolder(caches + "/Writer/Inner");
    makeFolder(caches + "/Vendor/Writer");
    const std::vector<std::string> locked = {caches + "/Unrelated", caches + "/Writer"};
    // Mode 0 closes the folders themselves, but their names are still read from Caches, so Writer
    // is found even though it cannot be opened.
    for (const auto& folder : locked) ASSERT_EQ(::chmod(folder.c_str(), 0), 0);

    DataDirScanner scanner(f.options());
    const auto profile = DataDirScanner::buildMatchProfile(std::string("com.example.Writer"), "Writer");
    auto found = scanner.findMatchingDirs(caches, profile);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{caches + "/Vendor/Writer", caches + "/Writer"}));
    EXPECT_EQ(issuePaths(scanner), std::vector<std::string>{caches + "/Writer"})
        << "the unreadable folder of another name leaves no trace";

    ASSERT_EQ(::chmod(caches.c_str(), 0), 0);
    // A new scanner starts without the issue recorded for Writer, so the list below holds only the
    // base folder.
    DataDirScanner again(f.options());
    EXPECT_TRUE(again.findMatchingDirs(caches, profile).empty());
    EXPECT_EQ(issuePaths(again), std::vector<std::string>{caches}) << "the base folder itself is always reported";
    bool rootFailed = false;
    EXPECT_TRUE(again.indexTwoLevels(caches, rootFailed).empty());
    EXPECT_TRUE(rootFailed);
    ::chmod(caches.c_str(), 0755);
    // The base folder has to be opened before these, because reaching its children needs search
    // permission on it. With the modes restored, the tree can also be deleted afterwards.
    for (const auto& folder : locked) ::chmod(folder.c_str(), 0755);
}

TEST(ContainerIndex, IndexesForManyApplications) {
    ScannerFixture f;
    const std::string containers = f.library + "/Containers";
    makeFolder(containers + "/com.example.Writer");
    // Differs from the folder above only in letter case; the count of three below needs a file
    // system that keeps the two apart.
    makeFolder(containers + "/com.example.writer");
    // This test never creates the target: the index goes by the entry itself, not by what the link
    // leads to.
    makeSymlink(containers + "/com.example.Moved", f.dir / "moved");
    writeFile(containers + "/com.example.File", "");
    DataDirScanner scanner(f.options());
    bool rootFailed = false;
    const ContainerIndex index = scanner.indexOneLevelContainers(containers, rootFailed);
    EXPECT_FALSE(rootFailed);
    EXPECT_EQ(index.exact.size(), 3u) << "both spellings, the link, not the file";
    EXPECT_EQ(index.exact.at("com.example.writer"), containers + "/com.example.writer");
    // Both spellings share one lowercased key, so a single entry remains; which of the two paths
    // it holds is left open by the check that follows.
    ASSERT_EQ(index.lower.count("com.example.writer"), 1u);
    EXPECT_TRUE(index.lower.at("com.example.writer") == containers + "/com.example.Writer" ||
                index.lower.at("com.example.writer") == containers + "/com.example.writer");
    EXPECT_EQ(index.lower.count("com.example.moved"), 1u);
    EXPECT_EQ(scanner.indexOneLevelContainers(f.library + "/Missing", rootFailed), ContainerIndex{});
    EXPECT_FALSE(rootFailed) << "a missing base folder is no failure";

    const std::string support = f.library + "/Application Support";
    makeFolder(support + "/My App/Deep/Deeper");
    makeFolder(support + "/Vendor/Tool");
    makeSymlink(support + "/Vendor/stale", "gone");  // run-time metadata
    makeSymlink(support + "/Linked", support + "/Vendor");
    const auto entries = scanner.indexTwoLevels(support, rootFailed);
    std::vector<std::string> urls;
    for (const auto& e : entries) urls.push_back(e.url);
    std::sort(urls.begin(), urls.end());
    // Deeper lies at level three and is left out, and Tool appears under Vendor but not a second
    // time under Linked. The Moorwick folder is expected too, although the test's own lines do not
    // create it.
    EXPECT_EQ(urls, (std::vector<std::string>{support + "/Linked", support + "/Moorwick", support + "/My App",
                                              support + "/My App/Deep",
                                              support + "/Vendor", support + "/Vendor/Tool"}))
        << "two levels, links recorded but not opened";
    const auto myApp = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "My App"; });
    ASSERT_NE(myApp, entries.end());
    EXPECT_EQ(myApp->compactName, "MyApp");
    EXPECT_EQ(myApp->lowercasedName, "my app");
    EXPECT_EQ(myApp->lowercasedCompactName, "myapp");
    // The lowercased name "my app" neither equals nor contains "myapp"; the match comes through
    // the compact form.
    EXPECT_TRUE(DataDirScanner::matchesIndexedDirectory(*myApp, DataDirScanner::buildMatchProfile(std::nullopt, "MyApp")));
}

}  // namespace moorwick::test
