// The one walk behind every folder size: what counts, what is left out, the
// totals of folders inside the root from the same pass, and how what cannot
// be read is reported instead of failing.
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

void sized(const std::string& path, size_t bytes) { writeFile(path, std::string(bytes, 'x')); }

// Names are relative to root, and parents are made along the way. An empty name makes root itself.
void makeFolders(const std::string& root, std::initializer_list<const char*> folders) {
    for (const char* folder : folders) ASSERT_EQ(shell("mkdir -p '" + root + "/" + folder + "'"), 0) << folder;
}

// Keeps the order in which the issues were reported, so a caller expecting several has to sort
// them first.
std::vector<std::string> issuePaths(const DirectorySizeResult& result) {
    std::vector<std::string> paths;
    for (const auto& issue : result.readIssues) paths.push_back(issue.url());
    return paths;
}

bool mentions(const DataDirReadIssue& issue, int code) {
    // The closing parenthesis is part of the search so that code 2 does not match 20.
    return issue.errorDescription().find("(NSPOSIXErrorDomain:" + std::to_string(code) + ")") != std::string::npos;
}

// Runs `body` as a task whose cancellation the test holds.
struct CancellableTask {
    // Declared before scope, whose initializer copies it into the context; the other way round the
    // context would get a pointer not yet set.
    std::shared_ptr<TaskCancellation> cancellation = TaskCancellation::make();
    // Changes only the cancellation of the context already in force. The scope lasts as long as
    // the object, so each test keeps it in a block of its own.
    TaskContextScope scope{[this] {
        TaskContext context = TaskContext::capture();
        context.cancellation = cancellation;
        return context;
    }()};
};

}  // namespace

TEST(DirectorySizeTraversal, CountsTheLogicalSizesOfRegularFilesOnly) {
    // Outlives the cases and lies beside their roots, so the 1000-byte file is reached only if a
    // link is followed.
    TempDir dir;
    const std::string outside = dir / "outside";
    sized(outside, 1000);
    struct Case {
        const char* what;
        std::function<void(const std::string& root)> make;
        int64_t bytes;
    };
    const std::vector<Case> cases{
        {"two files and a link to a file outside", [&](const std::string& root) {
             makeFolders(root, {"sub"});
             sized(root + "/a", 10);
             sized(root + "/sub/b", 20);
             ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
             // A link to nothing is no read issue either: with links left unfollowed, the missing
             // target goes unnoticed.
             ASSERT_EQ(::symlink((dir / "gone").c_str(), (root + "/dangling").c_str()), 0);
         }, 30},
        {"a file with two hard links counts once per link", [&](const std::string& root) {
             sized(root + "/a", 100);
             // The walk does not keep track of files already seen, so the same 100 bytes count
             // under both names.
             ASSERT_EQ(::link((root + "/a").c_str(), (root + "/b").c_str()), 0);
         }, 200},
        {"pipes, sockets and folders count nothing", [&](const std::string& root) {
             makeFolders(root, {"x/y/z"});
             ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::string socketPath = root + "/x/sock";
             // A socket's address has a small fixed size, and strcpy does not check it; a long
             // temporary path has to fail here.
             ASSERT_LT(socketPath.size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, socketPath.c_str());
             // Binding makes the socket's entry in the folder, and the entry stays after the
             // descriptor is closed, so the walk meets it.
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(s);
             sized(root + "/x/y/z/f", 7);
         }, 7},
        {"a sparse file counts its logical size", [&](const std::string& root) {
             int fd = ::open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             // Sets the length without writing data: the size is 5 << 20 = 5,242,880 bytes,
             // whatever the disk really sets aside.
             ASSERT_EQ(::ftruncate(fd, 5 << 20), 0);
             ::close(fd);
         }, 5 << 20},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string root = dir / ("case" + std::to_string(n++));
        // The empty name makes the case's own root, so nothing from an earlier case is counted.
        makeFolders(root, {""});
        c.make(root);
        auto result = DirectorySizeTraversal::measure(root);
        EXPECT_EQ(result.root.bytes, c.bytes) << c.what;
        EXPECT_TRUE(result.root.readIssues.empty()) << c.what;
        EXPECT_TRUE(result.subtrees.empty()) << c.what;
    }
}

TEST(DirectorySizeTraversal, ARootThatIsAFileALinkOrMissing) {
    TempDir dir;
    sized(dir / "file", 42);
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    sized(dir / "folder/f", 5);
    ASSERT_EQ(::symlink("folder", (dir / "folderLink").c_str()), 0);

    EXPECT_EQ(DirectorySizeTraversal::measure(dir / "file").root, (DirectorySizeResult{42, {}}));
    EXPECT_EQ(DirectorySizeTraversal::measure(dir / "link").root, (DirectorySizeResult{0, {}}))
        << "a link is never followed, not even at the root";
    EXPECT_EQ(DirectorySizeTraversal::measure(dir / "folderLink").root, (DirectorySizeResult{0, {}}));
    // The system follows a link spelled with a trailing slash, so the slash has to be dropped
    // before the root is looked at. The folder behind it holds 5 bytes, which would show.
    EXPECT_EQ(DirectorySizeTraversal::measure(dir / "folderLink/").root, (DirectorySizeResult{0, {}}))
        << "not even when spelled as a folder";

    auto missing = DirectorySizeTraversal::measure(dir / "missing", {}, {dir / "missing/sub"});
    EXPECT_EQ(missing.root.bytes, 0);
    ASSERT_EQ(missing.root.readIssues.size(), 1u) << "a missing root is reported, unlike what vanishes below it";
    EXPECT_EQ(missing.root.readIssues[0].url(), dir / "missing");
    EXPECT_TRUE(mentions(missing.root.readIssues[0], ENOENT)) << missing.root.readIssues[0].errorDescription();
    // A subtree asked for gets its entry even when the root cannot be read. It is empty and
    // without an issue, as the root alone carries the error.
    EXPECT_EQ(missing.subtrees.at(dir / "missing/sub"), (DirectorySizeResult{0, {}}));

    // Spelled with "." and a trailing slash, the root and its folders are still found.
    auto spelled = DirectorySizeTraversal::measure(dir.path() + "/./folder/", {}, {dir / "folder"});
    EXPECT_EQ(spelled.root.bytes, 5);
    EXPECT_EQ(spelled.subtrees.at(dir / "folder").bytes, 5) << "the root asked for as a subtree is the whole walk";
}

TEST(DirectorySizeTraversal, NestedSubtreesGetTheirOwnTotalsFromTheSamePass) {
    TempDir dir;
    const std::string root = dir / "C";
    makeFolders(root, {"Data/Library/Caches", "Data/Documents", "Data-b", "Other"});
    // Each file has its own power of ten, so the digits of a total name the files in it. Data is
    // 10 + 100 + 1000 + 10000 = 11110, and a wrongly added Data-b would show as a sixth digit.
    sized(root + "/top", 1);
    sized(root + "/Data/d", 10);
    sized(root + "/Data/Library/l", 100);
    sized(root + "/Data/Library/Caches/c", 1000);
    sized(root + "/Data/Documents/x", 10000);
    sized(root + "/Data-b/y", 100000);

    std::map<std::string, DirectorySizeResult> finished;
    std::vector<std::string> order;
    // Spelled with a trailing slash and with "." on purpose: results and callbacks use the
    // standardized path, which is what the expectations below look up.
    const std::set<std::string> subtrees{root + "/Data", root + "/Data/Library/", root + "/Data/./Library/Caches",
                                         root + "/Other", dir / "elsewhere"};
    auto result = DirectorySizeTraversal::measure(root, {}, subtrees, [&](const std::string& path, const DirectorySizeResult& r) {
        // emplace fails for a path already there, so a second report of the same subtree is caught
        // as it happens.
        EXPECT_TRUE(finished.emplace(path, r).second) << path << " finished twice";
        order.push_back(path);
    });
    EXPECT_EQ(result.root.bytes, 111111);
    const std::map<std::string, int64_t> expected{{root + "/Data", 11110},
                                                  {root + "/Data/Library", 1100},
                                                  {root + "/Data/Library/Caches", 1000},
                                                  {root + "/Other", 0},
                                                  {dir / "elsewhere", 0}};
    ASSERT_EQ(result.subtrees.size(), expected.size()) << "one entry per requested subtree, standardized";
    for (const auto& [path, bytes] : expected) {
        EXPECT_EQ(result.subtrees.at(path).bytes, bytes) << path;
        EXPECT_TRUE(result.subtrees.at(path).readIssues.empty()) << path;
    }
    // Five were asked for. Other is empty but was walked and so is reported with 0; elsewhere has
    // an entry in the result but no callback.
    EXPECT_EQ(finished.size(), 4u) << "every subtree met is reported once; one outside the root is not";
    EXPECT_EQ(finished.count(dir / "elsewhere"), 0u);
    // The callback already gets the final total, so a caller can use it without waiting for the
    // end of the walk.
    for (const auto& [path, r] : finished) EXPECT_EQ(r, result.subtrees.at(path)) << path;
    auto position = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    // A subtree's total includes those nested in it, so it can be finished only after them.
    EXPECT_LT(position(root + "/Data/Library/Caches"), position(root + "/Data/Library")) << "inner subtrees finish first";
    EXPECT_LT(position(root + "/Data/Library"), position(root + "/Data"));
}

TEST(DirectorySizeTraversal, SkippedFoldersAreNeitherCountedNorReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "an unreadable folder needs the world's user";
    TempDir dir;
    const std::string root = dir / "R";
    makeFolders(root, {"keep", "skipped/inner", "locked"});
    sized(root + "/keep/a", 3);
    sized(root + "/skipped/inner/b", 300);
    // Opening this folder would give a read issue, so an empty list of issues shows that a skipped
    // folder is not even tried.
    ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);

    auto result = DirectorySizeTraversal::measure(root, {root + "/skipped/", root + "/locked"});
    EXPECT_EQ(result.root, (DirectorySizeResult{3, {}}));
    ::chmod((root + "/locked").c_str(), 0700);
}

TEST(DirectorySizeTraversal, AnUnreadableFolderIsReportedToTheRootAndOnceToEachEnclosingSubtree) {
    if (::geteuid() == 0) GTEST_SKIP() << "an unreadable folder needs the world's user";
    TempDir dir;
    const std::string root = dir / "R";
    makeFolders(root, {"outer/inner/locked", "outer/inner/open", "sibling", "lockedSubtree"});
    sized(root + "/outer/inner/open/f", 8);
    sized(root + "/outer/inner/locked/hidden", 800);
    sized(root + "/sibling/s", 1);
    // Mode 0 bars the owner from listing the folder too. The 800 bytes inside cannot be known and
    // must not appear in any total.
    ASSERT_EQ(::chmod((root + "/outer/inner/locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod((root + "/lockedSubtree").c_str(), 0), 0);

    int callbacks = 0;
    // The locked folder lies inside two of the subtrees, while lockedSubtree is one itself; the
    // expectations below tell the two situations apart.
    auto result = DirectorySizeTraversal::measure(
        root, {}, {root + "/outer", root + "/outer/inner", root + "/sibling", root + "/lockedSubtree"},
        [&](const std::string&, const DirectorySizeResult&) { ++callbacks; });
    ::chmod((root + "/outer/inner/locked").c_str(), 0700);
    ::chmod((root + "/lockedSubtree").c_str(), 0700);

    // The 8 of open and the 1 of sibling: what lies next to an unreadable folder still counts.
    EXPECT_EQ(result.root.bytes, 9);
    std::vector<std::string> rootIssues = issuePaths(result.root);
    // A folder's entries come in no fixed order, so the order of the issues is not fixed either.
    std::sort(rootIssues.begin(), rootIssues.end());
    EXPECT_EQ(rootIssues, (std::vector<std::string>{root + "/lockedSubtree", root + "/outer/inner/locked"}));
    for (const auto& issue : result.root.readIssues) {
        EXPECT_TRUE(issue.isPermissionDenied()) << issue.errorDescription();
        EXPECT_TRUE(mentions(issue, EACCES)) << issue.errorDescription();
    }
    struct Expectation {
        std::string subtree;
        int64_t bytes;
        std::vector<std::string> issues;
    };
    // The issue goes to each subtree around the locked folder, outer and inner, and not to
    // sibling, which is complete without it.
    for (const auto& e : std::vector<Expectation>{{root + "/outer", 8, {root + "/outer/inner/locked"}},
                                                  {root + "/outer/inner", 8, {root + "/outer/inner/locked"}},
                                                  {root + "/sibling", 1, {}},
                                                  {root + "/lockedSubtree", 0, {root + "/lockedSubtree"}}}) {
        EXPECT_EQ(result.subtrees.at(e.subtree).bytes, e.bytes) << e.subtree;
        EXPECT_EQ(issuePaths(result.subtrees.at(e.subtree)), e.issues) << e.subtree;
    }
    // outer, inner and sibling. The first two finish although they carry an issue: only a subtree
    // that cannot itself be opened goes without the callback.
    EXPECT_EQ(callbacks, 3) << "a subtree that could not be read is never finished";
}

TEST(DirectorySizeTraversal, ATreeDeeperThanTheWalkEntersIsIncompleteNotACrash) {
    TempDir dir;
    std::string deep = dir / "D";
    std::string path = deep;
    // 200 levels with names of one letter add only 400 characters, so it is the depth and not the
    // length of the path that the walk runs into.
    for (int level = 0; level < 200; ++level) path += "/d";
    ASSERT_EQ(shell("mkdir -p '" + path + "'"), 0);
    sized(deep + "/d/top", 2);
    sized(path + "/bottom", 50);

    auto result = DirectorySizeTraversal::measure(deep);
    // The file on the first level counts and the one at the bottom does not. The total is a lower
    // bound, and the issue is what tells the caller so.
    EXPECT_EQ(result.root.bytes, 2);
    ASSERT_EQ(result.root.readIssues.size(), 1u);
    EXPECT_TRUE(mentions(result.root.readIssues[0], ENAMETOOLONG)) << result.root.readIssues[0].errorDescription();
}

TEST(DirectorySizeTraversal, ACancelledTaskEndsWithACancellationIssue) {
    TempDir dir;
    const std::string root = dir / "R";
    makeFolders(root, {"a/b", "c"});
    sized(root + "/a/b/f", 4);
    sized(root + "/c/g", 40);

    {
        CancellableTask task;
        // Cancelled before the walk begins: nothing is counted, and the root and each subtree
        // asked for carry an issue with their own path, so none passes for an empty folder.
        task.cancellation->cancel();
        auto before = DirectorySizeTraversal::measure(root, {}, {root + "/a", root + "/c"});
        EXPECT_EQ(before.root.bytes, 0);
        EXPECT_EQ(issuePaths(before.root), (std::vector<std::string>{root}));
        for (const auto& path : {root + "/a", root + "/c"})
            EXPECT_EQ(issuePaths(before.subtrees.at(path)), (std::vector<std::string>{path})) << path;
    }
    {
        // Cancelled once "a/b" is done, while "a" is still open.
        CancellableTask task;
        auto during = DirectorySizeTraversal::measure(root, {}, {root + "/a", root + "/a/b"},
                                                      [&](const std::string& path, const DirectorySizeResult&) {
                                                          // The callback runs within the walk, so the
                                                          // cancellation takes effect while a is still open
                                                          // and b is already closed.
                                                          if (path == root + "/a/b") task.cancellation->cancel();
                                                      });
        // The root's bytes are not checked: whether c was walked before a depends on the order in
        // which the folder is read.
        EXPECT_EQ(issuePaths(during.root), (std::vector<std::string>{root}));
        EXPECT_EQ(during.subtrees.at(root + "/a").bytes, 4) << "the bytes counted so far stay";
        // The issue names the root, where the walk was cancelled, and not a. A subtree the walk
        // had not reached, as in the first part, gets one with its own path.
        EXPECT_EQ(issuePaths(during.subtrees.at(root + "/a")), (std::vector<std::string>{root}))
            << "the subtree open at the cancellation carries it";
        EXPECT_TRUE(during.subtrees.at(root + "/a/b").readIssues.empty()) << "a finished subtree is complete";
    }
}

TEST(DirectorySizeTraversal, AVolumeMountedInsideTheRootIsNotEntered) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this world has no disks to offer";
    TempDir dir;
    const std::string root = dir / "R";
    makeFolders(root, {"mnt", "plain"});
    sized(root + "/plain/p", 6);
    ProcessCommandRunner runner;
    auto hostTool = [&](const std::vector<std::string>& args) {
        ShellCommandResult r = runner.run(host, args, 120);
        EXPECT_EQ(r.status, 0) << r.stderrText();
        // Some commands print nothing, and parsing an empty text would throw, so they give a null
        // value.
        return r.stdoutText().empty() ? nlohmann::json() : nlohmann::json::parse(r.stdoutText());
    };
    const nlohmann::json disk = hostTool({"disk", "attach", "--size", "64M", "SizeWalk"});
    // Added without mounting, so that the next call can mount it inside the root instead of in its
    // usual place.
    const nlohmann::json volume = hostTool({"volume", "add", "--nomount", disk["container"]["identifier"], "Inner"});
    hostTool({"volume", "mount", "--mount-point", root + "/mnt", volume["uuid"]});
    // Written after the mount, so the 5000 bytes are on the volume and not in the folder beneath
    // it.
    sized(root + "/mnt/onVolume", 5000);

    std::set<std::string> finished;
    auto result = DirectorySizeTraversal::measure(root, {}, {root + "/mnt", root + "/plain"},
                                                  [&](const std::string& path, const DirectorySizeResult&) {
                                                      finished.insert(path);
                                                  });
    hostTool({"volume", "unmount", root + "/mnt"});
    EXPECT_EQ(result.root, (DirectorySizeResult{6, {}})) << "the volume's files are the volume's";
    // Zero bytes and no issue: leaving a mounted volume out is intended and does not make the
    // result incomplete.
    EXPECT_EQ(result.subtrees.at(root + "/mnt"), (DirectorySizeResult{0, {}}));
    EXPECT_EQ(finished, (std::set<std::string>{root + "/plain"})) << "the mount point was never walked";
}

TEST(DirectorySizeTraversal, AWalkHoldsWhileItsJobIsPausedAndStopsWhenItIsCancelled) {
    TempDir dir;
    const std::string root = dir / "R";
    makeFolders(root, {"a"});
    for (int i = 0; i < 600; ++i) sized(root + "/a/f" + std::to_string(i), 1);
    auto control = std::make_shared<MigrationTaskControl>();
    TaskContext job = TaskContext::capture();
    job.control = control;

    // Requested before the walk starts, so it holds at the first checkpoint it comes to, without a
    // race against its end.
    control->requestPause();
    DirectorySizeTraversal::Result paused;
    // Needs its own thread, as the walk blocks while paused and this thread has to resume it. The
    // job's context goes with it, which is how the walk finds the control.
    std::thread walker = startThread(job, [&] { paused = DirectorySizeTraversal::measure(root); });
    EXPECT_TRUE(eventually([&] { return control->state().paused; })) << "the walk holds at its checkpoint";
    control->resume(0);
    walker.join();
    // Exactly 600, so holding made the walk neither lose a file nor count one twice.
    EXPECT_EQ(paused.root, (DirectorySizeResult{600, {}})) << "and goes on where it held";

    control->cancel(0);
    DirectorySizeTraversal::Result cancelled;
    // Joined at once: a cancelled job does not hold, so nobody has to let it go on. Reading the
    // result is only allowed after the join.
    startThread(job, [&] { cancelled = DirectorySizeTraversal::measure(root, {}, {root + "/a"}); }).join();
    EXPECT_EQ(cancelled.root.bytes, 0);
    EXPECT_EQ(issuePaths(cancelled.root), (std::vector<std::string>{root}));
    EXPECT_EQ(issuePaths(cancelled.subtrees.at(root + "/a")), (std::vector<std::string>{root + "/a"}));
}

TEST(DirectorySizeTraversal, WalksOfAFolderGiveWayToItsUnmountAndOthersGoOn) {
    TempDir dir;
    const std::string root = dir / "V";
    makeFolders(root, {"a"});
    // V2 begins with the letters of V but is another folder, so a plain comparison of the paths'
    // beginnings would wrongly refuse it.
    makeFolders(dir / "V2", {"b"});
    for (int i = 0; i < 600; ++i) sized(root + "/a/f" + std::to_string(i), 1);
    sized(dir / "V2/b/g", 7);
    auto control = std::make_shared<MigrationTaskControl>();
    TaskContext job = TaskContext::capture();
    job.control = control;

    // A walk under way: held at its job's checkpoint with its folders open.
    control->requestPause();
    DirectorySizeTraversal::Result underWay;
    std::thread walker = startThread(job, [&] { underWay = DirectorySizeTraversal::measure(root); });
    ASSERT_TRUE(eventually([&] { return control->state().paused; }));
    // Lets the held walk go on only once the volume is being given up.
    std::thread resumer([&] {
        // A walk inside the folder is refused only once GivingWay has begun to take effect, and
        // the issue is the sign of that. Resuming earlier could let the held walk count all 600
        // files. This thread does not carry the job, so its own walks are not paused.
        eventually([&] { return !DirectorySizeTraversal::measure(root + "/a").root.readIssues.empty(); });
        control->resume(0);
    });
    const auto started = std::chrono::steady_clock::now();
    {
        // The constructor returns once the walk under way has let go, or when its patience of 60
        // seconds runs out. The limit of 30 below tells the two apart.
        const DirectorySizeTraversal::GivingWay unmounting(root, std::chrono::seconds(60));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
            << "made once the walk under way let go, not after the patience";
        walker.join();
        resumer.join();
        // Fewer than 600, because the walk stopped part of the way instead of finishing first.
        EXPECT_LT(underWay.root.bytes, 600);
        EXPECT_EQ(issuePaths(underWay.root), (std::vector<std::string>{root})) << "the walk under way ended as cancelled";

        const auto starting = DirectorySizeTraversal::measure(root + "/a");
        EXPECT_EQ(starting.root.bytes, 0) << "no walk starts inside the folder";
        EXPECT_EQ(issuePaths(starting.root), (std::vector<std::string>{root + "/a"}));
        EXPECT_EQ(DirectorySizeTraversal::measure(dir / "V2").root, (DirectorySizeResult{7, {}}))
            << "a folder whose name only begins alike is measured";
        // 600 from V and 7 from V2: only walks whose root is the folder or lies inside it are
        // refused, so one that starts above still goes through it.
        EXPECT_EQ(DirectorySizeTraversal::measure(dir.path()).root, (DirectorySizeResult{607, {}}))
            << "so is the folder holding it";
    }
    // Refusing ends with the GivingWay object, so a caller has to keep it for as long as the
    // folder must stay free of walks.
    EXPECT_EQ(DirectorySizeTraversal::measure(root).root, (DirectorySizeResult{600, {}})) << "and it again afterwards";
}
