/*
 * Walks small real trees and compares the order of visits, failures and errors with what is
 * expected. A walker is set up through its hooks: before sees an object and decides whether to
 * enter it, after follows once a folder is done, failed may leave a folder out, and names replaces
 * the listing. Without a failed hook, the same trouble ends the walk with an error that carries
 * the full path. Several tests change modes, swap folders or cancel the job to reach these paths.
 */
#include "core/fs/TreeWalker.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/FolderChain.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// root/a/b/deep, root/a/file, root/link -> a, root/outside -> a folder beside the root, root/z
struct Tree {
    // Relies on dir being declared before root, so that the temporary folder exists when the paths
    // are built.
    Tree() {
        root = dir / "root";
        EXPECT_EQ(shell("mkdir -p '" + root + "/a/b' '" + dir / "beside" + "' && touch '" + root + "/a/b/deep' '" +
                        root + "/a/file' '" + root + "/z' '" + dir / "beside/secret" + "' && ln -s a '" + root +
                        "/link' && ln -s ../beside '" + root + "/outside'"),
                  0);
    }
    TempDir dir;
    std::string root;
};

// Every event of a walk in order: "+path" before, "-path" after.
std::vector<std::string> events(TreeWalker& walker, const std::string& root) {
    std::vector<std::string> seen;
    // Kept before the hook is replaced, so that a test's own decision to skip or stop still
    // counts. An empty hook means enter.
    auto before = walker.before;
    // Both hooks refer to the local list, so the walker must not be used for another walk after
    // this returns unless they are set again.
    walker.before = [&](const TreeWalkEntry& e) {
        seen.push_back("+" + e.relativePath + (e.isLink() ? "@" : e.isFolder() ? "/" : ""));
        return before ? before(e) : TreeWalker::Step::enter;
    };
    walker.after = [&](const TreeWalkEntry& e) { seen.push_back("-" + e.relativePath); };
    // Folder listings come in no fixed order; sorting makes the sequence comparable.
    walker.sortedNames = true;
    walker.walk(root);
    return seen;
}

}  // namespace

TEST(TreeWalker, VisitsEveryObjectBeforeAndAfterAndNeverFollowsALink) {
    Tree tree;
    TreeWalker walker;
    // Only folders get an after event. The two links lead to folders but are reported once, with
    // no entry below them, so beside/secret never shows up.
    EXPECT_EQ(events(walker, tree.root),
              (std::vector<std::string>{"+a/", "+a/b/", "+a/b/deep", "-a/b", "+a/file", "-a", "+link@", "+outside@",
                                        "+z"}));
}

TEST(TreeWalker, PrunesLimitsDepthAndStops) {
    struct Case {
        const char* what;
        std::function<TreeWalker::Step(const TreeWalkEntry&)> before;
        int depth;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"pruned folder", [](const TreeWalkEntry& e) {
             // A pruned folder is still visited but gets no after event, so "-a/b" is missing from
             // the expected list.
             return e.name == "b" ? TreeWalker::Step::skipContents : TreeWalker::Step::enter;
         }, INT_MAX, {"+a/", "+a/b/", "+a/file", "-a", "+link@", "+outside@", "+z"}},
        {"depth 1", nullptr, 1, {"+a/", "-a", "+link@", "+outside@", "+z"}},
        {"stopped", [](const TreeWalkEntry& e) {
             // Stopping ends the whole walk at once: even the folder being walked gets no "-a".
             return e.name == "file" ? TreeWalker::Step::stop : TreeWalker::Step::enter;
         }, INT_MAX, {"+a/", "+a/b/", "+a/b/deep", "-a/b", "+a/file"}},
    };
    Tree tree;
    for (const auto& c : cases) {
        TreeWalker walker;
        walker.before = c.before;
        walker.maximumDepth = c.depth;
        EXPECT_EQ(events(walker, tree.root), c.expected) << c.what;
    }
}

// A chain of folders as deep as the walk follows is walked to its file; the
// folder one level further, and one of a chain deep enough to run the
// walking thread's stack out, is a folder that cannot be entered: the walk
// ends with ENAMETOOLONG naming it, or goes on past it when the caller
// leaves it out (as a size or a yes-or-no check does).
TEST(TreeWalker, AFolderChainDeeperThanTheWalkFollowsIsNotEntered) {
    constexpr size_t deepest = folder_depth::deepestFolderLevel;
    // The walk holds every folder of the chain open.
    if (fs_calls::openFileLimit() < 2 * deepest) GTEST_SKIP() << "too few open files allowed for the chain";
    struct Row {
        size_t folders;  // the root and the folders inside it, one in the other
        bool leftOut;    // the caller leaves a folder it cannot enter out
    };
    // Rows on both sides of the limit: a chain of exactly the deepest level succeeds, one folder
    // more fails, and the chain 16 times as deep must fail in the same way and at the same folder.
    for (const Row& row : {Row{16 * deepest, true}, Row{16 * deepest, false}, Row{deepest + 1, false},
                           Row{deepest + 1, true}, Row{deepest, false}}) {
        SCOPED_TRACE(std::to_string(row.folders) + (row.leftOut ? " left out" : ""));
        TempDir dir;
        const std::string root = dir / "tree";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // The chain's folders are named "d", so with sorted names "z" comes after them and is
        // reached only if the walk goes on past the chain.
        UniqueFd beside(::open((root + "/z").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_GE(beside.fd, 0);
        // The root is itself the first folder of the chain, hence one less to add.
        ASSERT_NO_FATAL_FAILURE(test::addFolderChain(root, row.folders - 1));

        TreeWalker walker;
        walker.sortedNames = true;
        std::vector<std::string> failures;
        // Installed only for these rows, because the mere absence of the hook is what turns the
        // failure into a thrown error.
        if (row.leftOut)
            walker.failed = [&](const TreeWalker::Failure& f) {
                failures.push_back(f.relativePath + (f.listing ? " listing " : " ") + std::to_string(f.error.code()));
                return true;
            };
        size_t files = 0;
        bool besideSeen = false;
        walker.before = [&](const TreeWalkEntry& e) {
            if (e.isRegularFile()) ++files;
            if (e.relativePath == "z") besideSeen = true;
            return TreeWalker::Step::enter;
        };
        // The path of the first folder that is too deep. Since the root counts as a level, it has
        // as many names as the limit: with a limit of 3 it would be "d/d/d", the fourth folder.
        std::string past = "d";
        for (size_t level = 1; level < deepest; ++level) past += "/d";
        std::optional<Error> error;
        try {
            walker.walk(root);
        } catch (const Error& e) {
            error = e;
        }
        if (row.folders <= deepest) {
            ASSERT_FALSE(error) << error->what();
            EXPECT_EQ(files, 2u) << "the file at the bottom of the chain and the one beside it";
            continue;
        }
        if (row.leftOut) {
            ASSERT_FALSE(error) << error->what();
            // One failure, not one per level below it: nothing under the refused folder is tried.
            EXPECT_EQ(failures, std::vector<std::string>{past + " listing " + std::to_string(ENAMETOOLONG)});
            EXPECT_TRUE(besideSeen) << "the walk goes on past the folder it left out";
            // Only "z" is counted, as the chain's own file lies behind the folder that was not
            // entered.
            EXPECT_EQ(files, 1u);
            continue;
        }
        ASSERT_TRUE(error) << "a chain deeper than the walk follows was walked";
        EXPECT_TRUE(error->isPosix(ENAMETOOLONG)) << error->what();
        EXPECT_EQ(error->userInfo().at(user_info_key::filePath), root + "/" + past);
    }
}

TEST(TreeWalker, AFolderThatCannotBeListedIsAnErrorUnlessTheCallerLeavesItOut) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    Tree tree;
    // Mode 0 still lets the folder be seen from its parent, so the visit succeeds and only the
    // listing fails.
    ASSERT_EQ(::chmod((tree.root + "/a/b").c_str(), 0), 0);

    TreeWalker strict;
    try {
        strict.walk(tree.root);
        ADD_FAILURE() << "an unreadable folder must not read as an empty one";
    } catch (const Error& error) {
        EXPECT_TRUE(error.isPosix(EACCES)) << error.what();
        EXPECT_EQ(error.userInfo().at(user_info_key::filePath), tree.root + "/a/b");
    }

    TreeWalker lenient;
    std::vector<std::string> failures;
    lenient.failed = [&](const TreeWalker::Failure& f) {
        failures.push_back(f.relativePath + (f.listing ? " listing" : ""));
        return true;
    };
    // The folder left out keeps both its events; only "+a/b/deep" is missing compared with a full
    // walk.
    EXPECT_EQ(events(lenient, tree.root),
              (std::vector<std::string>{"+a/", "+a/b/", "-a/b", "+a/file", "-a", "+link@", "+outside@", "+z"}));
    EXPECT_EQ(failures, std::vector<std::string>{"a/b listing"});
    ::chmod((tree.root + "/a/b").c_str(), 0755);

    EXPECT_THROW(TreeWalker().walk(tree.root + "/link"), Error) << "a link to a folder is not a root";
    EXPECT_THROW(TreeWalker().walk(tree.root + "/missing"), Error);
}

// A walk by expected names (a recorded tree) visits them in the order given,
// the walked object itself first and last; a name that is not there is a
// failure, never a silent skip.
TEST(TreeWalker, WalksAnObjectItselfByTheNamesItIsGiven) {
    Tree tree;
    // walkObject starts from the folder that holds the object, so this opens the parent of root
    // and not root itself.
    UniqueFd parent(::open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(parent.fd, 0);
    TreeWalker walker;
    std::vector<std::string> seen;
    walker.before = [&](const TreeWalkEntry& e) {
        seen.push_back("+" + e.relativePath + ":" + std::to_string(e.depth));
        return TreeWalker::Step::enter;
    };
    walker.after = [&](const TreeWalkEntry& e) { seen.push_back("-" + e.relativePath); };
    walker.names = [](int, const std::string& relativePath) {
        // The walked object has an empty relative path. "z" is put before "a" to show that the
        // given order holds, and "b" and the links are left out to show that the folder's real
        // contents are not consulted.
        return relativePath.empty() ? std::vector<std::string>{"z", "a"} : std::vector<std::string>{"file"};
    };
    EXPECT_TRUE(walker.walkObject(parent.fd, "root", tree.root));
    // The object itself has depth 0 and its children depth 1. Files have no closing event here
    // either, so "z" appears once.
    EXPECT_EQ(seen, (std::vector<std::string>{"+:0", "+z:1", "+a:1", "+a/file:2", "-a", "-"}));

    walker.names = [](int, const std::string&) { return std::vector<std::string>{"missing"}; };
    try {
        walker.walkObject(parent.fd, "root", tree.root);
        ADD_FAILURE() << "a name that is not there must not be skipped";
    } catch (const Error& error) {
        EXPECT_TRUE(error.isPosix(ENOENT)) << error.what();
        EXPECT_EQ(error.userInfo().at(user_info_key::filePath), tree.root + "/missing");
    }
}

// The folder a visit saw is the one walked: a link or another folder put in
// its place before the walk enters it is caught, and nothing behind it is seen.
TEST(TreeWalker, AFolderSwappedAfterItsVisitIsNotEntered) {
    for (const std::string replacement : {"ln -s ../../beside", "mkdir"}) {
        Tree tree;
        TreeWalker walker;
        std::vector<std::string> seen;
        walker.before = [&](const TreeWalkEntry& e) {
            seen.push_back(e.relativePath);
            // Swaps the folder inside its own visit, which falls between the moment the walk
            // looked at it and the moment it opens it. The first replacement is a link that leads
            // out of the tree, the second a real but different folder.
            if (e.relativePath == "a/b")
                EXPECT_EQ(shell("cd '" + tree.root + "/a' && mv b b.old && " + replacement + " b && touch b/planted 2>/dev/null; true"), 0);
            return TreeWalker::Step::enter;
        };
        int failedError = 0;
        walker.failed = [&](const TreeWalker::Failure& f) {
            failedError = f.listing && f.relativePath == "a/b" ? f.error.code() : -1;
            return true;
        };
        walker.walk(tree.root);
        EXPECT_NE(failedError, 0) << replacement;
        // The visit of "a/b" itself is expected; a path that continues below it would come from
        // the replacement.
        for (const auto& path : seen) EXPECT_EQ(path.find("a/b/"), std::string::npos) << replacement << ": " << path;
    }
}

TEST(TreeWalker, PassesTheJobsCheckpoint) {
    Tree tree;
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    TaskContextScope scope(context);
    int visited = 0;
    TreeWalker walker;
    walker.before = [&](const TreeWalkEntry&) {
        // Cancels during the second visit. The walk has to throw before a third one, which the
        // count of 2 confirms.
        if (++visited == 2) TaskContext::current().cancellation->cancel();
        return TreeWalker::Step::enter;
    };
    EXPECT_THROW(walker.walk(tree.root), CancellationError);
    EXPECT_EQ(visited, 2);

    TreeWalker uninterrupted;
    // The cancelled context is still in force here, so this walk finishes only because it has no
    // checkpoint to ask.
    uninterrupted.checkpoint = nullptr;
    EXPECT_TRUE(uninterrupted.walk(tree.root));
}
