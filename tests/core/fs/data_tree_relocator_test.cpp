/*
 * Moves real folders about in a temporary folder and checks two things after each move, refusal or
 * crash: where the folder is, and whether it still has its own permission bits. A read-only folder
 * is opened to 0755 while it is renamed into another parent and gets its mode back afterwards, so
 * an interruption can leave the wrong mode behind. The crash cases kill a child process at a named
 * step, then call the move again with the same two paths to see the mode repaired.
 */
#include "core/fs/DataTreeRelocator.hpp"
#include "platform/portable/Error.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

namespace {

// Uses lstat, so a link would be described itself rather than its target. The mask 07777 drops the
// file type bits, which lets the result be compared with plain octal modes such as 0555.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Passes only if the body throws an Error with this errno. An empty path skips the check of the
// path named in the error; any other exception type leaves the helper and fails the test.
template <typename F>
void expectPosix(int code, F&& body, const std::string& path = {}) {
    try {
        body();
        ADD_FAILURE() << "expected errno " << code;
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(code)) << e.domain() << " " << e.code() << " " << e.what();
        if (path.empty()) return;
        auto named = e.userInfo().find(user_info_key::filePath);
        ASSERT_NE(named, e.userInfo().end()) << "the error names no path: " << e.what();
        EXPECT_EQ(named->second, path);
    }
}

// Runs the move in a child that dies (SIGKILL) at the named step.
void moveUntilKilled(const std::string& from, const std::string& to, const std::string& step) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", step.c_str(), 1);
        // Each way out of the child is _exit, so it never returns into the test body to run copied
        // destructors or further tests. The fault variable is set in the child alone and does not
        // reach the parent.
        try {
            DataTreeRelocator::move(from, to);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code of 0 means the step was never reached, and 2 means the move threw; neither
    // counts as the crash wanted here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the move must die at " << step;
}

}  // namespace

TEST(DataTreeRelocator, MovesReadOnlyFolderToAnotherParentAndRestoresMode) {
    test::TempDir dir;
    ASSERT_EQ(test::shell("mkdir -p '" + dir / "a/tree/sub" + "' '" + dir / "b" + "' && echo x > '" + dir / "a/tree/sub/f" + "'"), 0);
    ASSERT_EQ(::chmod((dir / "a/tree").c_str(), 0555), 0);
    // Moving a folder to another parent changes its ".." entry, which needs write permission on
    // the folder itself. An ordinary user therefore cannot rename a 0555 folder this way without
    // opening it first.
    DataTreeRelocator::move(dir / "a/tree", dir / "b/moved");
    EXPECT_EQ(modeOf(dir / "b/moved"), 0555u);
    EXPECT_EQ(test::readFile(dir / "b/moved/sub/f"), "x\n");
    EXPECT_NE(::access((dir / "a/tree").c_str(), F_OK), 0);
    DataTreeRelocator::move(dir / "b/moved", dir / "b/renamed");  // same parent: no mode change needed
    EXPECT_EQ(modeOf(dir / "b/renamed"), 0555u);
}

TEST(DataTreeRelocator, RefusalsLeaveSourceInPlace) {
    test::TempDir dir;
    ASSERT_EQ(test::shell("mkdir -p '" + dir / "src" + "' '" + dir / "taken" + "' '" + dir / "real" + "'"), 0);
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0500), 0);
    ASSERT_EQ(::mkdir((dir / "real/other").c_str(), 0755), 0);
    // The target is an empty folder, which a plain rename would silently replace, so EEXIST has to
    // come from a stricter check.
    expectPosix(EEXIST, [&] { DataTreeRelocator::move(dir / "src", dir / "real/other"); }, dir / "real/other");
    EXPECT_EQ(modeOf(dir / "src"), 0500u) << "a refused move must give the mode back";
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    expectPosix(EINVAL, [&] { DataTreeRelocator::move(dir / "link", dir / "x"); });
    expectPosix(ENOENT, [&] { DataTreeRelocator::move(dir / "missing", dir / "x"); });
    // A parent path through a link is resolved: the move works on the real parent.
    DataTreeRelocator::move(dir / "link/other", dir / "moved-other");
    EXPECT_EQ(::access((dir / "moved-other").c_str(), F_OK), 0);
}

TEST(DataTreeRelocator, RefusesImmutableSourceAndOtherVolumes) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "frozen").c_str(), 0755), 0);
    // Setting the flag needs privileges and support from the file system, so the refusal is tested
    // only where chattr succeeds.
    if (test::shell("chattr +i '" + dir / "frozen" + "' 2>/dev/null") == 0) {
        expectPosix(EPERM, [&] { DataTreeRelocator::move(dir / "frozen", dir / "thawed"); });
        // The flag must go again, or the folder could not be deleted with the temporary folder.
        test::shell("chattr -i '" + dir / "frozen" + "'");
    }
    // /dev/shm is a separate volume on Linux hosts; skip the check where it is not.
    struct stat tmp {}, shm {};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(dir.path().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev &&
        ::access("/dev/shm", W_OK) == 0)
        expectPosix(EXDEV, [&] { DataTreeRelocator::move(dir / "frozen", "/dev/shm/moorwick-relocator-test"); });
    EXPECT_EQ(::access((dir / "frozen").c_str(), F_OK), 0);
}

TEST(DataTreeRelocator, AMoveKilledWhileTheFolderWasOpenedGivesItsModeBackOnTheNextRun) {
    test::TempDir dir;
    ASSERT_EQ(test::shell("mkdir -p '" + dir / "a/tree" + "' '" + dir / "b" + "' && echo x > '" + dir / "a/tree/f" + "'"), 0);
    ASSERT_EQ(::chmod((dir / "a/tree").c_str(), 0555), 0);

    moveUntilKilled(dir / "a/tree", dir / "b/tree", "relocator.mode-opened");
    ASSERT_EQ(modeOf(dir / "a/tree"), 0755u) << "killed while opened for the rename";
    // The folder itself now reads 0755, so its true mode of 0555 can only come from a mark left by
    // the killed run.
    DataTreeRelocator::move(dir / "a/tree", dir / "b/tree");
    EXPECT_EQ(modeOf(dir / "b/tree"), 0555u) << "the next run moves the folder with its own mode";
    EXPECT_FALSE(DataTreeRelocator::restoreInterruptedMode(dir / "a/tree", dir / "b/tree")) << "no mark is left behind";

    moveUntilKilled(dir / "b/tree", dir / "a/back", "relocator.renamed");
    ASSERT_EQ(modeOf(dir / "a/back"), 0755u) << "killed after the rename";
    // The source name is gone after the rename, so the rerun still fails with ENOENT; the mode at
    // the target is repaired in spite of that error.
    expectPosix(ENOENT, [&] { DataTreeRelocator::move(dir / "b/tree", dir / "a/back"); }, dir / "b/tree");
    EXPECT_EQ(modeOf(dir / "a/back"), 0555u) << "the rerun puts the mode back where the folder went";
    EXPECT_EQ(test::readFile(dir / "a/back/f"), "x\n");
}
