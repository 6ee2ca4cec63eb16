/*
 * Checks path spelling, path comparison and mount lookups against real folders and links in a
 * temporary folder and the volume that holds it.
 */
#include "core/process/DiskUtility.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(DiskUtilityPathFacts, EquivalentPathsAcrossLinks) {
    TempDir dir;
    char realBuffer[PATH_MAX];
    // The temporary folder may itself be reached through a link, so the fully resolved spelling
    // expected below has to start from its real path.
    ASSERT_TRUE(::realpath(dir.path().c_str(), realBuffer));
    std::string real = realBuffer;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "real/Data").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);

    auto paths = DiskUtility::equivalentPaths(dir / "alias/./Data");
    ASSERT_GE(paths.size(), 2u);
    // The first spelling only drops the "." component and keeps the link; the second has the link
    // resolved.
    EXPECT_EQ(paths[0], dir / "alias/Data");
    EXPECT_EQ(paths[1], real + "/real/Data");

    auto missing = DiskUtility::equivalentPaths(dir / "alias/Missing");
    EXPECT_EQ(missing.size(), 2u) << "realpath fails for a missing object";

    EXPECT_TRUE(DiskUtility::pathsMatch(dir / "alias/Data", dir / "real/Data"));
    EXPECT_FALSE(DiskUtility::pathsMatch(dir / "real/Data", dir / "real"));
}

TEST(DiskUtilityPathFacts, TheMountThatHoldsAPath) {
    TempDir dir;
    auto mount = DiskUtility::mountedVolumePath(dir.path());
    ASSERT_TRUE(mount);
    EXPECT_EQ(DiskUtility::mountedVolumePath(*mount), mount) << "a mount point answers itself";
    EXPECT_TRUE(DiskUtility::mountFlags(dir.path()));
    // An absent answer becomes 0 and fails the comparison, so this checks presence as well.
    EXPECT_GT(DiskUtility::availableCapacity(dir.path()).value_or(0), 0);
    EXPECT_FALSE(DiskUtility::mountedVolumePath(dir / "missing"));
    EXPECT_FALSE(DiskUtility::availableCapacity(dir / "missing"));
}
