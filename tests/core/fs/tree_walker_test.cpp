#include "core/fs/TreeWalker.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// root/a/b/deep, root/a/file, root/link -> a, root/outside -> a folder beside the root, root/z
struct Tree {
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
    auto before = walker.before;
    walker.before = [&](const TreeWalkEntry& e) {
        seen.push_back("+" + e.relativePath + (e.isLink() ? "@" : e.isFolder() ? "/" : ""));
        return before ? before(e) : TreeWalker::Step::enter;
    };
    walker.after = [&](const TreeWalkEntry& e) { seen.push_back("-" + e.relativePath); };
    walker.sortedNames = true;
    walker.walk(root);
    return seen;
}

}  // namespace

TEST(TreeWalker, VisitsEveryObjectBeforeAndAfterAndNeverFollowsALink) {
    Tree tree;
    TreeWalker walker;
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
             return e.name == "b" ? TreeWalker::Step::skipContents : TreeWalker::Step::enter;
         }, INT_MAX, {"+a/", "+a/b/", "+a/file", "-a", "+link@", "+outside@", "+z"}},
        {"depth 1", nullptr, 1, {"+a/", "-a", "+link@", "+outside@", "+z"}},
        {"stopped", [](const TreeWalkEntry& e) {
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

TEST(TreeWalker, AFolderThatCannotBeListedIsAnErrorUnlessTheCallerLeavesItOut) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    Tree tree;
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
        return relativePath.empty() ? std::vector<std::string>{"z", "a"} : std::vector<std::string>{"file"};
    };
    EXPECT_TRUE(walker.walkObject(parent.fd, "root", tree.root));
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
        if (++visited == 2) TaskContext::current().cancellation->cancel();
        return TreeWalker::Step::enter;
    };
    EXPECT_THROW(walker.walk(tree.root), CancellationError);
    EXPECT_EQ(visited, 2);

    TreeWalker uninterrupted;
    uninterrupted.checkpoint = nullptr;
    EXPECT_TRUE(uninterrupted.walk(tree.root));
}
