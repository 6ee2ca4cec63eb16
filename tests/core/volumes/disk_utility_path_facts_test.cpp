/*
 * Checks path and mount queries against the real file system, using a temporary tree with a
 * symbolic link and the mounts of the running host. The registry test instead describes a volume
 * in a JSON file named by an environment variable, which is process-wide and therefore cleared
 * before any assertion can leave the test early.
 */
#include "core/volumes/DiskUtility.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(DiskUtilityPathFacts, EquivalentPathsAcrossLinks) {
    TempDir dir;
    char realBuffer[PATH_MAX];
    // The temporary directory may itself lie behind a link, so the expected resolved path has to
    // be built from its real location.
    ASSERT_TRUE(::realpath(dir.path().c_str(), realBuffer));
    std::string real = realBuffer;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "real/Data").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);

    auto paths = DiskUtility::equivalentPaths(dir / "alias/./Data");
    ASSERT_GE(paths.size(), 2u);
    // The spelling as given comes first, with "/./" removed but the link kept; the resolved path
    // follows.
    EXPECT_EQ(paths[0], dir / "alias/Data");
    EXPECT_EQ(paths[1], real + "/real/Data");

    // Two spellings are still returned although the last component does not exist.
    auto missing = DiskUtility::equivalentPaths(dir / "alias/Missing");
    EXPECT_EQ(missing.size(), 2u) << "realpath fails for a missing object";

    EXPECT_TRUE(DiskUtility::pathsMatch(dir / "alias/Data", dir / "real/Data"));
    // A parent directory is not a match for its child.
    EXPECT_FALSE(DiskUtility::pathsMatch(dir / "real/Data", dir / "real"));
}

TEST(DiskUtilityPathFacts, TheMountThatHoldsAPath) {
    TempDir dir;
    auto mount = DiskUtility::mountedVolumePath(dir.path());
    ASSERT_TRUE(mount);
    EXPECT_EQ(DiskUtility::mountedVolumePath(*mount), mount) << "a mount point answers itself";
    EXPECT_TRUE(DiskUtility::mountFlags(dir.path()));
    // An absent value becomes 0 and so fails the same check.
    EXPECT_GT(DiskUtility::availableCapacity(dir.path()).value_or(0), 0);
    EXPECT_FALSE(DiskUtility::mountedVolumePath(dir / "missing"));
    EXPECT_FALSE(DiskUtility::availableCapacity(dir / "missing"));
}

TEST(DiskUtilityPathFacts, TheHostsRegistryNamesVolumesAndTheirOwnershipMode) {
    TempDir dir;
    writeFile(dir / "registry.json",
              R"({"version":1,"disks":[{"name":"External","uuid":"1D2C3B4A-0000-4000-8000-000000000001",)"
              R"("identifier":"disk4","attached":true,"volumes":[{"identifier":"disk5s1","name":"Data",)"
              R"("uuid":"8E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10","fsType":"apfs","mountPoint":"/proc",)"
              R"("mountOptions":["nobrowse","nodev"],"ignoreOwnership":true}]}]})");
    ::setenv("MOORWICK_HOST_REGISTRY", (dir / "registry.json").c_str(), 1);
    // The registry lists /proc while the query asks for /proc/self, so the lookup has to find the
    // mount that contains the path.
    auto uuid = DiskUtility::mountedVolumeUUID("/proc/self");
    auto flags = DiskUtility::mountFlags("/proc/self");
    ::unsetenv("MOORWICK_HOST_REGISTRY");
    EXPECT_EQ(uuid, "8E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10");
    ASSERT_TRUE(flags);
    EXPECT_TRUE(*flags & 0x200000) << "ignore-ownership";
    EXPECT_TRUE(*flags & 0x100000) << "nobrowse";
    EXPECT_TRUE(*flags & 0x10) << "nodev";
}
