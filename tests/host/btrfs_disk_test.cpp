// Runs inside a sandbox world: an APFS disk backed by btrfs, the stand-in
// that clones files as APFS does. It must look like any APFS disk to the
// program, clone, refuse encryption, and come back after a pull as it was.
#include "tests/host/HostTool.hpp"
#include "tests/support/FileExtents.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

using namespace moorwick::host;
using moorwick::test::extentSharing;
using moorwick::test::readFile;
using moorwick::test::writeFile;

namespace {

unsigned long fileSystemMagic(const std::string& path) {
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0) return 0;
    return static_cast<unsigned long>(fs.f_type);
}

// Clones `from` into a new file `to` as the copier does on APFS.
void cloneFile(const std::string& from, const std::string& to) {
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0) << from;
    ASSERT_GE(target, 0) << to;
    EXPECT_EQ(::ioctl(target, FICLONE, source), 0) << "FICLONE failed: " << std::strerror(errno);
    ::close(source);
    ::close(target);
}

class BtrfsDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
        if (!moorwick::test::kernelHasFileSystem("btrfs")) GTEST_SKIP() << "this kernel has no btrfs";
    }
};

}  // namespace

TEST_F(BtrfsDisk, LooksLikeAnApfsDiskClonesAndComesBackAfterAPull) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "256M", "--format", "apfs", "--backing", "btrfs", "Cow Disk"});
    ASSERT_TRUE(disk.value("attached", false));
    EXPECT_EQ(disk.value("backing", ""), "btrfs");
    const std::string container = disk["container"]["identifier"];
    const std::string first = "/Volumes/Cow Disk";
    nlohmann::json second = toolJson({"volume", "add", container, "Cow Second"});
    // A volume is mounted under its own name, any script included, and a
    // name that is not a new folder's never leads the mount elsewhere.
    toolJson({"volume", "add", container, "照片 Données"});
    EXPECT_NE(Registry::load(world_paths::registryPath()).findVolume("/Volumes/照片 Données").second, nullptr);
    EXPECT_NE(tool({"volume", "add", container, ".."}).status, 0);
    for (const std::string& mountPoint : {first, std::string("/Volumes/Cow Second")}) {
        SCOPED_TRACE(mountPoint);
        EXPECT_EQ(fileSystemMagic(mountPoint), BTRFS_SUPER_MAGIC) << "every volume of the disk is btrfs";
        Registry registry = Registry::load(world_paths::registryPath());
        auto [d, v] = registry.findVolume(mountPoint);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->fsType, "apfs") << "the program must see an APFS volume";
        struct statfs fs{};
        ASSERT_EQ(::statfs(mountPoint.c_str(), &fs), 0);
        EXPECT_EQ(v->capacity, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize);
    }
    // The BSD listing of the mount stand-in names it as APFS too.
    SubprocessResult mountList = runSubprocess({"/sbin/mount"}, {});
    EXPECT_NE(mountList.stdoutText.find("on /Volumes/Cow Disk (apfs, local"), std::string::npos) << mountList.stdoutText;

    const std::string original = first + "/original.bin";
    const std::string clone = first + "/clone.bin";
    std::string data;
    for (int i = 0; i < 64 * 1024; ++i) data.push_back(static_cast<char>('a' + i % 23));
    writeFile(original, data);
    cloneFile(original, clone);
    auto sharing = extentSharing(clone);
    ASSERT_TRUE(sharing);
    EXPECT_GT(sharing->extents, 0u);
    EXPECT_EQ(sharing->shared, sharing->extents) << "the clone must share the original's data";
    // Cloning across volumes is what APFS refuses too: two file systems.
    int source = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    int across = ::open("/Volumes/Cow Second/across.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0);
    ASSERT_GE(across, 0);
    EXPECT_NE(::ioctl(across, FICLONE, source), 0);
    EXPECT_EQ(errno, EXDEV);
    ::close(source);
    ::close(across);

    // A pull while a file is open: what was written is kept, the open file
    // fails from then on, and the disk cannot come back while the old
    // instance lives on behind that file.
    int open = ::open((first + "/open.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(open, 0);
    ASSERT_EQ(::write(open, "before", 6), 6);
    toolJson({"disk", "detach", "Cow Disk"});
    EXPECT_NE(::access(original.c_str(), F_OK), 0) << "a pulled disk's volumes must go";
    EXPECT_LT(::write(open, "after", 5), 0) << "a file open on a pulled disk must fail";
    ToolResult early = tool({"disk", "attach", "Cow Disk"});
    EXPECT_NE(early.status, 0) << "the disk came back while its old instance still ran";
    EXPECT_EQ(early.status, 16) << early.err;
    ::close(open);

    // Re-attached as it was recorded: btrfs again, data and clone intact.
    EXPECT_NE(tool({"disk", "attach", "--backing", "ext4", "Cow Disk"}).status, 0)
        << "a recorded backing cannot change on re-attach";
    nlohmann::json again = toolJson({"disk", "attach", "Cow Disk"});
    EXPECT_EQ(again.value("backing", ""), "btrfs");
    EXPECT_EQ(fileSystemMagic(first), BTRFS_SUPER_MAGIC);
    EXPECT_EQ(fileSystemMagic("/Volumes/Cow Second"), BTRFS_SUPER_MAGIC);
    EXPECT_EQ(readFile(original), data);
    EXPECT_EQ(readFile(clone), data);
    EXPECT_EQ(readFile(first + "/open.txt"), "before") << "what was written before the pull is kept";
    sharing = extentSharing(clone);
    ASSERT_TRUE(sharing);
    EXPECT_EQ(sharing->shared, sharing->extents) << "the clone's sharing must survive the pull";
    Registry registry = Registry::load(world_paths::registryPath());
    EXPECT_EQ(registry.findDisk("Cow Disk")->backing, "btrfs");
    EXPECT_NE(registry.findVolume(second["uuid"].get<std::string>()).second, nullptr);
}

TEST_F(BtrfsDisk, RefusesEncryptionAndBackingsItCannotGive) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases{
        {"encrypted btrfs disk", {"disk", "attach", "--size", "128M", "--backing", "btrfs", "--encrypted", "Vault"},
         "a passphrase\n", "cannot be encrypted"},
        {"encrypted btrfs disk, straight to the broker",
         {"call", "-"},
         R"({"verb": "attach", "name": "Vault", "size": 134217728, "backing": "btrfs", "encrypted": true, "passphrase": "p"})",
         "cannot be encrypted"},
        {"unknown backing", {"disk", "attach", "--size", "128M", "--backing", "zfs", "Odd"}, "", "unknown backing"},
        {"backing of an exFAT disk", {"disk", "attach", "--size", "64M", "--format", "exfat", "--backing", "btrfs", "Stick"},
         "", "only APFS disks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = tool(c.args, c.input);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    Registry registry = Registry::load(world_paths::registryPath());
    EXPECT_EQ(registry.findDisk("Vault"), nullptr) << "a refused disk must leave no record";
    EXPECT_EQ(registry.findDisk("Odd"), nullptr);
    EXPECT_EQ(registry.findDisk("Stick"), nullptr);

    // A volume added later to a btrfs container cannot be encrypted either,
    // and the refusal leaves the container as it was.
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "128M", "--backing", "btrfs", "Plain Cow"});
    const std::string container = disk["container"]["identifier"];
    ToolResult sealed = tool({"volume", "add", "--encrypted", container, "Sealed"}, "a passphrase\n");
    EXPECT_NE(sealed.status, 0);
    EXPECT_NE(sealed.err.find("cannot be encrypted"), std::string::npos) << sealed.err;
    registry = Registry::load(world_paths::registryPath());
    EXPECT_EQ(registry.findDisk("Plain Cow")->volumes.size(), 1u);
    nlohmann::json plain = toolJson({"volume", "add", container, "Plain Second"});
    EXPECT_EQ(fileSystemMagic("/Volumes/Plain Second"), BTRFS_SUPER_MAGIC);
}
