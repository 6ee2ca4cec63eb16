/*
 * Asks the running host about its own volumes and compares the answers with facts the tests
 * arrange themselves. Mount lookup, capacity and block size are queried for a temporary directory
 * and for /proc, so expectations are relations between answers, not fixed sizes. An environment
 * variable naming a JSON registry can overlay what the mount table says, while device probing
 * reads a formatted image directly. Path standardization and block arithmetic are pure and use
 * tables of values. Failures appear as empty optionals or an unreadable probe, not as exceptions.
 */
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick::volume_facts;

TEST(VolumeFacts, StandardizesPaths) {
    // In "a/../../b" the first ".." cancels "a"; the second has nothing left to cancel and stays,
    // because the path is relative, giving "../b". In "/.." there is nothing above the root, so
    // the ".." disappears.
    std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c/", "/a/c"}, {"/a//b/./c", "/a/b/c"}, {"/..", "/"}, {"/", "/"},
        {"a/../../b", "../b"}, {"/Users/tester/Library/", "/Users/tester/Library"},
        // Paths already standard come back as they are; the names that only look like dots do not move.
        {"/Applications/Big Studio.app", "/Applications/Big Studio.app"}, {"a/b", "a/b"}, {"/a/...", "/a/..."},
        {"/a/.b/..c", "/a/.b/..c"}, {".", "."}, {"./a", "a"}, {"a/.", "a"}, {"a/..", "."}, {"//a", "/a"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(standardizedPath(in), out) << in;
}

TEST(VolumeFacts, FindsTheMountOfAPathAndItsCapacity) {
    auto proc = mountContaining("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, "/proc");
    EXPECT_EQ(proc->fileSystemType, "proc");
    moorwick::test::TempDir dir;
    auto tmp = mountContaining(dir.path());
    ASSERT_TRUE(tmp);
    // rfind with position 0 can match only at the start, so this is a prefix test. The added slash
    // stops a mount at /tmp from claiming /tmpfoo; the root already ends in one, and "//" would
    // match nothing.
    EXPECT_EQ(dir.path().rfind(tmp->mountPoint == "/" ? "/" : tmp->mountPoint + "/", 0), 0u);
    EXPECT_GT(availableCapacity(dir.path()).value_or(0), 0);
    EXPECT_GE(totalCapacity(dir.path()).value_or(0), availableCapacity(dir.path()).value_or(0));
    EXPECT_FALSE(mountContaining(dir / "missing"));
}

TEST(VolumeFacts, FiguresThatDoNotFitAreRefusedInsteadOfWrapping) {
    constexpr auto maximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(blockBytes(10, 4096), 40960);
    EXPECT_EQ(blockBytes(0, 4096), 0);
    EXPECT_EQ(blockBytes(maximum, 1), std::numeric_limits<int64_t>::max());
    // The division rounds down to 2^51 - 1, so one more is 2^51 blocks. Times 4096 that is 2^63,
    // exactly one byte past the signed maximum.
    EXPECT_EQ(blockBytes(maximum / 4096 + 1, 4096), std::nullopt);
    EXPECT_EQ(blockBytes(maximum + 1, 1), std::nullopt);
    // Here the product overflows even 64 unsigned bits: it would wrap to 2^64 - 512, which reads
    // as -512 when signed.
    EXPECT_EQ(blockBytes(std::numeric_limits<uint64_t>::max(), 512), std::nullopt);
    moorwick::test::TempDir dir;
    EXPECT_GE(allocationBlockSize(dir.path()).value_or(0), 512);
    EXPECT_FALSE(allocationBlockSize(dir / "missing"));
    EXPECT_FALSE(availableCapacity(dir / "missing"));
}

TEST(VolumeFacts, TheHostRegistryNamesVolumesAndAddsTheirOptions) {
    moorwick::test::TempDir dir;
    auto tmp = mountContaining(dir.path());
    ASSERT_TRUE(tmp);
    // The entry must carry the mount point the host really reports, hence the plain lookup before
    // the registry is written.
    moorwick::test::writeFile(dir / "registry.json", R"({"volumes":[{"mountPoint":")" + tmp->mountPoint +
        R"(","uuid":"11111111-2222-3333-4444-555555555555","name":"Moorwick External","fileSystemType":"apfs","mountOptions":["nobrowse","noowners"]}]})");
    setenv("MOORWICK_DISK_REGISTRY", (dir / "registry.json").c_str(), 1);
    auto named = mountContaining(dir.path());
    // Unset before the first assertion: a failing ASSERT returns at once and would leave the
    // registry in force for later tests of the process.
    unsetenv("MOORWICK_DISK_REGISTRY");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->volumeUUID, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(named->volumeName, "Moorwick External");
    EXPECT_EQ(named->fileSystemType, "apfs");
    EXPECT_TRUE(named->flags & mount_flag::dontBrowse);
    EXPECT_TRUE(named->flags & mount_flag::ignoreOwnership);
}

// A file-system image is probed as a device is: what it says of itself now.
TEST(VolumeFacts, ADeviceIsAskedItselfAndAnUnreadableOneTellsNothing) {
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "no mkfs.ext4";
    moorwick::test::TempDir dir;
    const std::string image = dir / "volume.img";
    const auto format = [&](const std::string& uuid, const std::string& label) {
        return moorwick::test::shell("truncate -s 4M '" + image + "' && /usr/sbin/mkfs.ext4 -q -F -U " + uuid + " -L " +
                                     label + " '" + image + "' >/dev/null 2>&1");
    };
    ASSERT_EQ(format("11111111-2222-3333-4444-555555555555", "First"), 0);
    auto first = probeDevice(image);
    EXPECT_TRUE(first.readable);
    EXPECT_EQ(first.uuid, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(first.label, "First");

    ASSERT_EQ(format("66666666-7777-8888-9999-aaaaaaaaaaaa", "Second"), 0);
    // The same path now holds another volume, so an answer remembered by path would still show the
    // first identity.
    EXPECT_EQ(probeDevice(image).uuid, "66666666-7777-8888-9999-aaaaaaaaaaaa") << "a re-made volume reads as what it is now";

    moorwick::test::writeFile(image, std::string(65536, '\0'));
    auto blank = probeDevice(image);
    EXPECT_TRUE(blank.readable && !blank.uuid && !blank.label) << "no file system: readable, but no identity";

    ::chmod(image.c_str(), 0);
    // Root reads a file whatever its mode, so the refusal can't be produced for it.
    if (::access(image.c_str(), R_OK) == 0) GTEST_SKIP() << "permissions do not bind this process";
    auto unreadable = probeDevice(image);
    EXPECT_FALSE(unreadable.readable);
    EXPECT_FALSE(unreadable.uuid) << "an unreadable device never answers with an identity";
    EXPECT_FALSE(probeDevice(dir / "missing").readable);
}

TEST(VolumeFacts, TheMountPointHoldingAPathIsTheMountTablesAnswer) {
    moorwick::test::TempDir dir;
    ::mkdir((dir / "inner").c_str(), 0755);
    ::symlink((dir / "inner").c_str(), (dir / "link").c_str());
    for (const std::string& path : {std::string("/"), dir.path(), dir / "inner", dir / "link", std::string("/proc/self")}) {
        const auto mount = mountContaining(path);
        ASSERT_TRUE(mount) << path;
        EXPECT_EQ(mountPointContaining(path), mount->mountPoint) << path;
    }
    EXPECT_FALSE(mountPointContaining(dir / "missing"));
}
