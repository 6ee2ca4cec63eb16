/*
 * Tests the lease that prepares a folder to be mounted over. Constructing it creates or takes over
 * the folder and sets its mode to 0500; the two verify methods later throw if the folder was
 * swapped, changed its mode or gained content. Failures arrive as exceptions, which a helper turns
 * into comparable values. All of it runs on real folders in a temporary directory.
 */
#include "core/volumes/MountPointLease.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The link itself is examined, not its target, and the mask keeps the permission and special bits
// without the file type.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// An empty result means that nothing was thrown. Only lease failures are caught; any other
// exception passes through and fails the test.
template <typename F>
std::optional<MountPointLeaseFailure::Case> leaseFailure(F&& f) {
    try {
        f();
    } catch (const MountPointLeaseFailure& e) {
        return e.failureCase();
    }
    return std::nullopt;
}

}  // namespace

TEST(MountPointLease, CreatesAMissingFolderAndLocksIt) {
    TempDir dir;
    std::string path = dir / "Containers";
    {
        MountPointLease lease(path);
        EXPECT_EQ(modeOf(path), 0500u);
        lease.verifyBeforeMount();
    }
    EXPECT_EQ(modeOf(path), 0500u) << "the folder keeps its mode after the lease is released";
}

TEST(MountPointLease, RefusesWhatIsNotAnEmptyRealFolder) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "full").c_str(), 0755), 0);
    // Even a lone hidden .DS_Store counts as content.
    writeFile(dir / "full/.DS_Store", "x");
    EXPECT_EQ(leaseFailure([&] { MountPointLease lease(dir / "full"); }), MountPointLeaseFailure::Case::notEmpty);
    EXPECT_EQ(modeOf(dir / "full"), 0755u) << "a refused lease leaves the mode as it was";
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    // The target is an empty real folder that would be accepted by itself, so the refusal is due
    // to the link alone.
    ASSERT_EQ(::symlink((dir / "empty").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(leaseFailure([&] { MountPointLease lease(dir / "link"); }), MountPointLeaseFailure::Case::notDirectory);
    writeFile(dir / "file", "x");
    EXPECT_EQ(leaseFailure([&] { MountPointLease lease(dir / "file"); }), MountPointLeaseFailure::Case::notDirectory);
}

TEST(MountPointLease, RecoversAFolderLeftWithModeZero) {
    TempDir dir;
    std::string path = dir / "Data";
    ASSERT_EQ(::mkdir(path.c_str(), 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Mode 0 keeps an ordinary owner from listing the folder, yet the lease must take it over and
    // bring it to the usual mode.
    MountPointLease lease(path);
    EXPECT_EQ(modeOf(path), 0500u);
    lease.verifyUnderlyingDirectory();
}

TEST(MountPointLease, NoticesAReplacedFolderAChangedModeOrNewContent) {
    TempDir dir;
    std::string path = dir / "Data";
    {
        MountPointLease lease(path);
        ASSERT_EQ(::rename(path.c_str(), (dir / "away").c_str()), 0);
        // The replacement is empty and has the mode a lease sets, so only its identity can give it
        // away.
        ASSERT_EQ(::mkdir(path.c_str(), 0500), 0);
        EXPECT_EQ(leaseFailure([&] { lease.verifyBeforeMount(); }), MountPointLeaseFailure::Case::replaced);
        EXPECT_EQ(leaseFailure([&] { lease.verifyUnderlyingDirectory(); }), MountPointLeaseFailure::Case::replaced)
            << "the held folder is no longer at the leased path";
    }
    std::string second = dir / "Second";
    MountPointLease lease(second);
    ASSERT_EQ(::chmod(second.c_str(), 0700), 0);
    // A changed mode is reported with the same case as a swapped folder.
    EXPECT_EQ(leaseFailure([&] { lease.verifyUnderlyingDirectory(); }), MountPointLeaseFailure::Case::replaced);
    // The file is written while the mode is still 0700, since an ordinary user could not create it
    // under 0500. Putting 0500 back afterwards leaves the content as the only difference.
    writeFile(second + "/intruder", "x");
    ASSERT_EQ(::chmod(second.c_str(), 0500), 0);
    EXPECT_EQ(leaseFailure([&] { lease.verifyUnderlyingDirectory(); }), MountPointLeaseFailure::Case::notEmpty);
}

TEST(MountPointLease, AParentReachedThroughALinkStillMatches) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    // Here the link is a parent of the leased folder, which is allowed; only the last component
    // must not be a link.
    MountPointLease lease(dir / "alias/Data");
    lease.verifyBeforeMount();
}
