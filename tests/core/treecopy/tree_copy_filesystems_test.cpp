// The verified tree copy on real external disks of the sandbox world: APFS
// disks whose file systems are ext4 (no clones) or btrfs (clones, as APFS).
// A rich tree is copied from the home folder to the disk and verified there,
// is refused once a byte changes, and a verified removal takes it away. On
// the same volume the copy is independent of its source even where the file
// system could share the data, and a copy cut short by a kill and a pulled
// cable leaves a prefix that is proven and removed. A copy whose writes the
// disk refused once another volume of it took its space is never reported as
// made.
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/core/treecopy/TreeFixtures.hpp"
#include "tests/support/FileExtents.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <linux/magic.h>
#include <csignal>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Case = TreeCopyError::Case;
using Role = TreeCopySession::OwnershipRole;

namespace {

constexpr auto kStrict = TreeCopyProfile::strictData;

struct Backing {
    const char* name;
    unsigned long magic;
    bool clones;
};

std::string backingName(const ::testing::TestParamInfo<Backing>& info) { return info.param.name; }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string linkTarget(const std::string& path) {
    char target[256] = {};
    return ::readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

TreeCopySession::CopyOptions verifyingOptions() {
    TreeCopySession::CopyOptions options;
    options.verifySourceAfterCopy = true;
    options.verifyDestinationAfterCopy = true;
    return options;
}

// The rich tree plus a file large enough to live in extents of its own
// (btrfs keeps small files inside its metadata, where nothing is shared).
void buildTree(const std::string& root) {
    buildRichTree(root);
    std::string big;
    for (int i = 0; i < 256 * 1024; ++i) big.push_back(static_cast<char>('A' + i % 51));
    writeFile(root + "/a/big.bin", big);
}

class TreeCopyOnDisk : public ::testing::TestWithParam<Backing> {
protected:
    void SetUp() override {
        if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
        if (!kernelHasFileSystem(GetParam().name)) GTEST_SKIP() << "this kernel has no " << GetParam().name;
        // One world runs every test of this file: each gets a disk of its own.
        static int disks = 0;
        disk_ = std::string("Tree ") + GetParam().name + " " + std::to_string(++disks);
        volume_ = "/Volumes/" + disk_;
        // As the disk comes: its volume ignores ownership, as external APFS volumes do.
        run(host() + "disk attach " + shq(disk_) + " --size 256M --backing " + GetParam().name + " >/dev/null");
        struct statfs fs {};
        ASSERT_EQ(::statfs(volume_.c_str(), &fs), 0);
        ASSERT_EQ(static_cast<unsigned long>(fs.f_type), GetParam().magic) << "the disk is not backed as asked";
        home_ = std::string(std::getenv("HOME")) + "/source " + std::to_string(disks);
    }

    void TearDown() override {
        if (!home_.empty()) makeRemovable(home_);
        if (!volume_.empty()) makeRemovable(volume_);
    }

    std::string disk_, volume_, home_;
};

}  // namespace

TEST_P(TreeCopyOnDisk, ACopyFromHomeVerifiesOnTheDiskFailsOnAChangedByteAndIsRemovedVerified) {
    buildTree(home_);
    const std::string copy = volume_ + "/copy";
    const TreeCopySnapshot baseline = TreeCopySession(kStrict).copy(home_, copy, verifyingOptions());

    // What the disk holds is the tree, not merely something that passed.
    EXPECT_EQ(lstatOf(copy + "/a/x").st_ino, lstatOf(copy + "/b/y").st_ino) << "hard links stay one file";
    EXPECT_TRUE(S_ISFIFO(lstatOf(copy + "/pipe").st_mode));
    EXPECT_EQ(lstatOf(copy + "/setuid").st_mode & 07777, 04755u);
    EXPECT_EQ(lstatOf(copy + "/a/deep").st_mode & 07777, 01777u);
    EXPECT_LT(lstatOf(copy + "/sparse.bin").st_blocks * 512, 1 << 20) << "the hole of the sparse file was filled";
    EXPECT_EQ(readFile(copy + "/Résumé 日本/é.txt"), "non-ascii\n");
    EXPECT_EQ(linkTarget(copy + "/absolute"), "/Users/tester/elsewhere");
    EXPECT_EQ(linkTarget(copy + "/b/relative"), "../a/x");
    char tag[16] = {};
    EXPECT_EQ(xattr::get(copy + "/tagged", "com.example.tag", tag, sizeof tag), 4);
    std::optional<std::string> acl;
    ASSERT_EQ(acl::read(copy + "/shared", acl), 0);
    EXPECT_TRUE(acl) << "the ACL of the copied file was lost";

    const TreeCopySnapshot copied =
        TreeCopySession::verifiedCopySnapshot(copy, baseline, kStrict, DataTransferVerification::copyResult);
    EXPECT_EQ(copied.entries.size(), baseline.entries.size());
    const std::optional<std::string> volumeUUID = volume_facts::volumeUUID(copy);
    ASSERT_TRUE(volumeUUID) << "the disk's volume must have its UUID";
    TreeCopySession::verifyUnchanged(copy, copied, *volumeUUID, kStrict, DataTransferVerification::sourceUnchanged);

    // One changed byte of the copy, with its times put back: the copy is refused.
    flipFirstByte(copy + "/a/big.bin");
    auto changed = treeCopyError([&] {
        TreeCopySession::verifiedCopySnapshot(copy, baseline, kStrict, DataTransferVerification::copyResult);
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->errorCase(), Case::verificationFailed);
    EXPECT_EQ(changed->path(), "a/big.bin");
    // A removal of a copy that no longer matches its record removes nothing.
    auto kept = treeCopyError([&] {
        TreeCopySession::removeVerifiedCopy(copy, copied, Role::source, false, volumeUUID, uuid_text::random(), true, kStrict);
    });
    ASSERT_TRUE(kept);
    EXPECT_TRUE(exists(copy + "/a/big.bin"));
    EXPECT_TRUE(exists(copy + "/pipe"));

    flipFirstByte(copy + "/a/big.bin");
    TreeCopySession::removeVerifiedCopy(copy, copied, Role::source, false, volumeUUID, uuid_text::random(), true, kStrict);
    EXPECT_FALSE(exists(copy));
    TreeCopySession::verifyUnchanged(home_, baseline, kStrict, DataTransferVerification::sourceUnchanged);
}

TEST_P(TreeCopyOnDisk, ACopyOnTheSameVolumeSharesNoDataWithItsSourceEvenWhereTheFileSystemClones) {
    const std::string source = volume_ + "/source";
    buildTree(source);
    const std::string copy = volume_ + "/copy";
    const TreeCopySnapshot baseline = TreeCopySession(kStrict).copy(source, copy, verifyingOptions());
    const TreeCopySnapshot copied =
        TreeCopySession::verifiedCopySnapshot(copy, baseline, kStrict, DataTransferVerification::copyResult);

    // Removing the original relies on the copy holding its own blocks.
    for (const std::string file : {"a/big.bin", "sparse.bin"}) {
        SCOPED_TRACE(file);
        auto sharing = extentSharing(copy + "/" + file);
        ASSERT_TRUE(sharing);
        ASSERT_GT(sharing->extents, 0u);
        EXPECT_EQ(sharing->shared, 0u) << "the copy shares blocks with its source";
    }
    EXPECT_LT(lstatOf(copy + "/sparse.bin").st_blocks * 512, 1 << 20) << "the hole of the sparse file was filled";
    if (GetParam().clones) {
        // The same check sees a clone where there is one.
        run("cp --reflink=always " + shq(source + "/a/big.bin") + " " + shq(volume_ + "/big.clone"));
        auto sharing = extentSharing(volume_ + "/big.clone");
        ASSERT_TRUE(sharing);
        EXPECT_GT(sharing->shared, 0u) << "a clone on this volume shares nothing: the check proves nothing";
        run("rm " + shq(volume_ + "/big.clone"));
    }

    // A changed byte of the copy is the copy's alone: it fails, the source stays verified.
    flipFirstByte(copy + "/a/big.bin");
    auto changed = treeCopyError([&] {
        TreeCopySession::verifiedCopySnapshot(copy, baseline, kStrict, DataTransferVerification::copyResult);
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->path(), "a/big.bin");
    TreeCopySession::verifyUnchanged(source, baseline, kStrict, DataTransferVerification::sourceUnchanged);

    flipFirstByte(copy + "/a/big.bin");
    TreeCopySession::removeVerifiedCopy(copy, copied, Role::source, false, std::nullopt, uuid_text::random(), true, kStrict);
    EXPECT_FALSE(exists(copy));
    TreeCopySession::verifyUnchanged(source, baseline, kStrict, DataTransferVerification::sourceUnchanged);
}

TEST_P(TreeCopyOnDisk, ACopyKilledMidwayOnAPulledDiskLeavesAProvenPrefixThatIsRemovedVerified) {
    buildTree(home_);
    const TreeCopySnapshot before = scanStrict(home_);
    const std::string copy = volume_ + "/copy";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", "treecopy.node-copied@6", 1);
        try {
            TreeCopySession(kStrict).copy(home_, copy, verifyingOptions());
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy was not killed at its fault point";

    // The cable goes too; what comes back is what the dead copy had written.
    run(host() + "disk detach " + shq(disk_) + " >/dev/null && " + host() + "disk attach " + shq(disk_) + " >/dev/null");
    ASSERT_TRUE(exists(copy)) << "the partial copy did not survive the pull";
    ASSERT_FALSE(exists(copy + "/sparse.bin")) << "the copy went further than its fault point";
    const TreeCopySnapshot partial = TreeCopySession::partialCopySnapshot(copy, home_, before, std::nullopt);
    EXPECT_GT(partial.entries.size(), 1u);
    EXPECT_LT(partial.entries.size(), before.entries.size());
    TreeCopySession::verifyUnchanged(home_, before, kStrict, DataTransferVerification::sourceUnchanged);

    TreeCopySession::removeVerifiedCopy(copy, partial, Role::source, false, std::nullopt, uuid_text::random(), true, kStrict);
    EXPECT_FALSE(exists(copy));
    TreeCopySession::verifyUnchanged(home_, before, kStrict, DataTransferVerification::sourceUnchanged);
}

INSTANTIATE_TEST_SUITE_P(Backings, TreeCopyOnDisk,
                         ::testing::Values(Backing{"ext4", EXT4_SUPER_MAGIC, false},
                                           Backing{"btrfs", BTRFS_SUPER_MAGIC, true}),
                         backingName);

// btrfs lists its own properties as attributes of a namespace of their own,
// which the file's owner may set: the attribute any listing shows is recorded,
// and a destination that cannot hold it stops the copy, naming the file.
TEST(TreeCopyAttributes, AnAttributeOutsideTheUserNamespaceIsRecordedAndNeverDroppedSilently) {
    if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
    if (!kernelHasFileSystem("btrfs")) GTEST_SKIP() << "this kernel has no btrfs";
    run(host() + "disk attach 'Property Disk' --size 256M --backing btrfs >/dev/null");
    const std::string root = "/Volumes/Property Disk/tree";
    const std::string copy = std::string(std::getenv("HOME")) + "/property copy";
    run("mkdir " + shq(root));
    writeFile(root + "/tool", "a program");
    ASSERT_EQ(xattr::set(root + "/tool", "btrfs.compression", "zstd", 4), 0) << errno;
    TreeCopySnapshot recorded = scanStrict(root);
    ASSERT_TRUE(entryAt(recorded, "tool"));
    EXPECT_TRUE(entryAt(recorded, "tool")->extendedAttributes.count("btrfs.compression")) << "every listed attribute is recorded";

    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    try {
        TreeCopySession(kStrict).copy(root, copy, options);
        ADD_FAILURE() << "the copy lost an attribute without an error";
    } catch (const Error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("btrfs.compression"), std::string::npos) << text;
        EXPECT_NE(text.find(copy + "/tool"), std::string::npos) << "the refusal names the file: " << text;
    }
    // A copy made without it does not pass for the recorded tree.
    run("rm -rf " + shq(copy) + " && (cp -a " + shq(root) + " " + shq(copy) + " 2>/dev/null; true)");
    auto error = treeCopyError([&] {
        TreeCopySession::verifiedCopySnapshot(copy, recorded, kStrict, DataTransferVerification::copyResult);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path(), "tool");
    makeRemovable(copy);
    run("rm -rf " + shq(copy));
}

// The volumes of one disk share its space: a volume whose file system still
// counts free blocks can find the disk full only as its pages are written to
// the device, long after the copy's own writes returned. Such a refused write
// fails the copy at its forced write, even when another program's sync of the
// volume was told of it first (a sync through a descriptor opened afterwards
// hears only of failures nobody has been told of yet), whatever digests the
// read-back remembered of the files and pages it gave back meanwhile.
TEST(TreeCopyOnAFullDisk, AWriteTheDeviceRefusedFailsTheCopyEvenWhenAnotherSyncHeardOfItFirst) {
    if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
    const struct {
        const char* what;
        bool otherSync;
    } cases[] = {
        {"the copy alone", false},
        {"another program synced the volume before the copy's forced write", true},
    };
    const std::string home = std::string(std::getenv("HOME")) + "/full disk source";
    run("mkdir -p " + shq(home));
    for (int i = 0; i < 8; ++i)
        writeFile(home + "/f" + std::to_string(i) + ".bin", std::string(6 << 20, static_cast<char>('a' + i)));
    const TreeCopySnapshot before = scanStrict(home);
    int disks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string disk = "Shared Space " + std::to_string(++disks);
        const std::string volume = "/Volumes/" + disk;
        run(host() + "disk attach " + shq(disk) + " --size 160M >/dev/null");
        // A second volume of the same disk takes all of its space.
        run(host() + "volume add \"$(diskutil info -plist " + shq(volume) +
            " | grep -A1 APFSContainerReference | tail -1 | sed 's/.*<string>\\(.*\\)<\\/string>.*/\\1/')\" " +
            shq(disk + " Filler") + " >/dev/null");
        const std::string filler = "/Volumes/" + disk + " Filler";
        test::shell("dd if=/dev/zero of=" + shq(filler + "/fill") + " bs=1M count=200 2>/dev/null; sync -f " + shq(filler));
        const std::string copy = volume + "/copy";
        TreeCopySession::CopyOptions options = verifyingOptions();
        options.validateRelocatedLinks = false;
        options.progressHandler = [&](const FileCopyProgress& p) {
            // Every node is made: the next step is the copy's forced write.
            if (c.otherSync && p.currentFile.empty() && p.copiedBytes > 0 && p.copiedBytes == p.totalBytes)
                test::shell("sync -f " + shq(volume) + " 2>/dev/null");
        };
        try {
            TreeCopySession(kStrict).copy(home, copy, options);
            ADD_FAILURE() << "a copy whose data the device refused was reported as made";
        } catch (const Error& e) {
            // The device's refusal as the system passes it on, or the volume
            // its file system then made read-only.
            EXPECT_TRUE(e.code() == EIO || e.code() == ENOSPC || e.code() == EROFS) << e.what();
        }
    }
    TreeCopySession::verifyUnchanged(home, before, kStrict, DataTransferVerification::sourceUnchanged);
}
