// Power cuts on a real external disk of the sandbox world: the disk's file
// systems stop without writing what they hold in memory and come back as
// after a restart. What the file copier and the relocator have returned from
// is still there; what a killed tree copy left, with its unflushed pages lost,
// is proven a prefix of its source and removed.
#include "core/copier/FileCopier.hpp"
#include "core/fs/DataTreeRelocator.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/core/treecopy/TreeFixtures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
        static int disks = 0;
        disk_ = "Cut Disk " + std::to_string(++disks);
        volume_ = "/Volumes/" + disk_;
        run(host() + "disk attach " + shq(disk_) + " --size 256M >/dev/null");
        home_ = std::string(std::getenv("HOME")) + "/power cut source " + std::to_string(disks);
    }
    void TearDown() override {
        if (!home_.empty()) makeRemovable(home_);
        if (!volume_.empty()) makeRemovable(volume_);
    }
    void cut() { run(host() + "disk power-cut " + shq(disk_) + " >/dev/null"); }
    // A tree of files large enough to stay in the page cache for a while.
    static void buildFiles(const std::string& root, int count) {
        run("mkdir -p " + shq(root + "/sub"));
        for (int i = 0; i < count; ++i) {
            std::string data(8192 + static_cast<size_t>(i) * 131, static_cast<char>('a' + i % 26));
            writeFile(root + (i % 2 ? "/sub/f" : "/f") + std::to_string(i), data);
        }
    }

    std::string disk_, volume_, home_;
};

TEST_F(PowerCut, WhatTheFileCopierReturnedFromSurvives) {
    buildFiles(home_, 60);
    const std::string copy = volume_ + "/copy";
    FileCopier().copyDirectory(home_, copy, std::nullopt, false);
    cut();
    for (int i = 0; i < 60; ++i) {
        const std::string name = (i % 2 ? "/sub/f" : "/f") + std::to_string(i);
        EXPECT_EQ(readFile(copy + name), readFile(home_ + name)) << name << " was not on storage when the copy returned";
    }
}

TEST_F(PowerCut, WhatTheRelocatorReturnedFromSurvives) {
    run("mkdir -p " + shq(volume_ + "/a/tree") + " " + shq(volume_ + "/b"));
    writeFile(volume_ + "/a/tree/f", "moved");
    run("sync -f " + shq(volume_));
    DataTreeRelocator::move(volume_ + "/a/tree", volume_ + "/b/tree");
    cut();
    struct stat st {};
    ASSERT_EQ(::lstat((volume_ + "/b/tree").c_str(), &st), 0) << "the finished move was reverted";
    EXPECT_NE(::lstat((volume_ + "/a/tree").c_str(), &st), 0);
    EXPECT_EQ(readFile(volume_ + "/b/tree/f"), "moved");
}

TEST_F(PowerCut, APartialCopyWhosePagesNeverReachedTheDiskIsProvenAndRemoved) {
    buildFiles(home_, 40);
    const TreeCopySnapshot before = scanStrict(home_);
    const std::string copy = volume_ + "/copy";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", "treecopy.file-chunk-written@30", 1);
        try {
            TreeCopySession::CopyOptions options;
            options.validateRelocatedLinks = false;
            TreeCopySession(TreeCopyProfile::strictData).copy(home_, copy, options);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy was not killed at its fault point";
    cut();

    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) GTEST_SKIP() << "the cut took the whole partial copy";
    const TreeCopySnapshot partial = TreeCopySession::partialCopySnapshot(copy, home_, before, std::nullopt);
    TreeCopySession::removeVerifiedCopy(copy, partial, TreeCopySession::OwnershipRole::source, false, std::nullopt,
                                        uuid_text::random(), true, TreeCopyProfile::strictData);
    EXPECT_NE(::lstat(copy.c_str(), &st), 0);
    TreeCopySession::verifyUnchanged(home_, before, TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
}

}  // namespace
