/*
 * Checks how the features of a file system are found out by trying them in a folder. The probe
 * first climbs to an existing folder outside any application bundle, tries the features there and
 * returns a set of flags, or nothing if it could not work in that folder. The tests use real
 * temporary folders and an attached exFAT disk, and also look for files the probe left behind.
 */
#include "core/volumes/StorageCapabilityProbe.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Missing = StorageCapabilities::Missing;

namespace {

// Finds probe files by the start of their names; an empty list means the probe cleaned up after
// itself.
std::vector<std::string> probeLeftovers(const std::string& dir) {
    return listedNamesStartingWith(dir, ".moorwick-probe-");
}

}  // namespace

TEST(StorageCapabilities, MissingFeaturesAreListedInOrder) {
    EXPECT_TRUE((StorageCapabilities{true, true, true, true}.missing().empty()));
    // The second flag is the only true one, so its feature is absent from the list, and the other
    // three come out in the order of the flags.
    EXPECT_EQ((StorageCapabilities{false, true, false, false}.missing()),
              (std::vector<Missing>{Missing::acl, Missing::resourceFork, Missing::permissions}));
    // Raw names must match exactly; a capital first letter already gives nothing.
    EXPECT_EQ(missingFromRaw("resourceFork"), Missing::resourceFork);
    EXPECT_FALSE(missingFromRaw("ResourceFork"));
}

TEST(StorageCapabilityProbe, ProbesBesideApplicationBundlesAndInTheNearestExistingFolder) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "Foo.app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "Foo.app/Contents").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "Foo.app/Contents/Resources").c_str(), 0755), 0);
    char real[PATH_MAX];
    // The temporary folder may itself be reached through a link, while the function returns a
    // resolved path, so the expected value has to be resolved too.
    ASSERT_TRUE(::realpath(dir.path().c_str(), real));
    // The Resources folder exists and would be the nearest one, but it lies inside a bundle, so
    // the walk goes on to the folder that holds the bundle.
    EXPECT_EQ(StorageCapabilityProbe::existingAncestorOutsideApplication(dir / "Foo.app/Contents/Resources"), real);
    EXPECT_EQ(StorageCapabilityProbe::existingAncestorOutsideApplication(dir / "Outer.APP/Inner.app/x"), real);
    EXPECT_EQ(StorageCapabilityProbe::existingAncestorOutsideApplication(dir / "not/yet/there"), real);
    EXPECT_EQ(StorageCapabilityProbe::existingAncestorOutsideApplication("/no-such-root-folder/x"), "/");
}

TEST(StorageCapabilityProbe, ALocalFolderKeepsItsFeaturesAndNoProbeFileRemains) {
    TempDir dir;
    auto first = StorageCapabilityProbe::probe(dir.path());
    ASSERT_TRUE(first) << "a writable local folder can be probed";
    EXPECT_TRUE(first->supportsHardlinks);
    EXPECT_TRUE(first->supportsPermissions);
    EXPECT_TRUE(probeLeftovers(dir.path()).empty());
    // Neither subfolder exists, so the question falls back to the temporary folder and must give
    // the same answer.
    auto cached = StorageCapabilityProbe::probe(dir / "Sub/Folder");
    EXPECT_EQ(cached, first);
    // A changed mode touches the folder's metadata but leaves the owner able to write, so the
    // answer must stay equal.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
    EXPECT_EQ(StorageCapabilityProbe::probe(dir.path()), first);
    EXPECT_TRUE(probeLeftovers(dir.path()).empty());
}

TEST(StorageCapabilityProbe, AFolderTheUserMayNotWriteIsNotProbed) {
    if (::geteuid() == 0) GTEST_SKIP() << "needs an ordinary user: root may write into any folder";
    TempDir dir;
    // Without write permission no probe file can be created. The result is then empty, which
    // differs from a set of flags that are all false.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    EXPECT_FALSE(StorageCapabilityProbe::probe(dir.path()));
    ::chmod(dir.path().c_str(), 0755);
}

// Linux refuses a second name on exFAT with "operation not permitted", the
// error a real refusal gives too; on a volume of that kind it is the missing
// feature, as a Mac reports it, and the probe still answers.
TEST(StorageCapabilityProbe, AnExFATDriveKeepsNoHardLinksAndIsStillProbed) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    worldHost({"disk", "attach", "Linkless", "--size", "64M", "--format", "exfat"});
    // The folder name contains a space, so the path has to pass through the probe unsplit.
    const std::string folder = "/Volumes/Linkless/Moorwick Library";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto probed = StorageCapabilityProbe::probe(folder);
    ASSERT_TRUE(probed) << "an exFAT drive's refused hard link counted as a failed probe";
    EXPECT_FALSE(probed->supportsHardlinks);
    EXPECT_FALSE(probed->supportsPermissions) << "exFAT keeps no modes";
    // The refused hard link must not cut the cleanup short: the file it was to be linked to has to
    // go as well.
    EXPECT_TRUE(probeLeftovers(folder).empty());
    detachWorldDisk("Linkless");
}
