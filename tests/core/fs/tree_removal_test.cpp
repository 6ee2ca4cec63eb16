/*
 * Runs tree removal on real folders made by shell commands and checks both what is gone and what
 * must remain. One test covers a tree holding links, a pipe and a hidden file, then a missing path
 * and a single file; the other covers a file that its folder's mode protects.
 */
#include "core/fs/TreeRemoval.hpp"
#include "platform/portable/Error.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Uses lstat, so a link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(TreeRemoval, RemovesATreeAndOnlyTheLinksThatLeadOutOfIt) {
    TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(shell("mkdir -p '" + tree + "/a/b' '" + dir / "outside" + "' && touch '" + tree + "/a/b/f' '" + tree +
                    "/.hidden' '" + dir / "outside/keep" + "' && ln -s ../outside '" + tree + "/a/out' && ln -s '" +
                    dir / "outside/keep" + "' '" + tree + "/file-link' && mkfifo '" + tree + "/pipe'"),
              0);
    tree_removal::remove(tree);
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(dir / "outside/keep")) << "a link is removed, never what it leads to";

    EXPECT_NO_THROW(tree_removal::remove(tree)) << "nothing there is no failure";
    tree_removal::remove(dir / "outside/keep");
    EXPECT_FALSE(exists(dir / "outside/keep")) << "a single file";
}

TEST(TreeRemoval, StopsAtWhatCannotBeRemovedAndNamesIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes from any folder";
    TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(shell("mkdir -p '" + tree + "/locked' && touch '" + tree + "/locked/f' && chmod 555 '" + tree + "/locked'"), 0);
    try {
        tree_removal::remove(tree);
        ADD_FAILURE() << "a file in a read-only folder cannot be removed";
    } catch (const Error& error) {
        EXPECT_TRUE(error.isPosix(EACCES)) << error.what();
        // The error names the file that could not be unlinked, not the folder whose mode prevented
        // it or the tree that was asked for.
        EXPECT_EQ(error.userInfo().at(user_info_key::filePath), tree + "/locked/f");
    }
    EXPECT_TRUE(exists(tree + "/locked/f"));
    ::chmod((tree + "/locked").c_str(), 0755);
}
