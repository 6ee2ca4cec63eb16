// Where kept originals go: the explanation left in the folder, the physical
// external drives that qualify, and the folder prepared on the best of them.
#include "signing/SignatureBackupStorage.hpp"

#include "core/log/AppLogger.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace moorwick::signing {
namespace {

using test::TempDir;
using Case = moorwick::CodeSigningQueries::SigningError::Case;

// Runs the step and gives back the case of the SigningError it threw, or nullopt when it threw
// nothing. A step that wrongly succeeds therefore fails the comparison with an expected case. An
// exception of another type is not caught here and reaches the test.
template <typename Step>
std::optional<Case> signingCase(Step&& step) {
    try {
        step();
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Uses lstat so that a link planted at the path would report its own mode rather than its
// target's. The mask drops the file type bits: a regular file with st_mode 0100644 gives 0644. A
// failed call is reported and the zeroed struct then yields 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(SignatureBackupStorage, ExplanationIsWrittenOnceInBothLanguages) {
    TempDir dir;
    SignatureBackupStorage::writeExplanation(dir.path());
    const auto text = test::readFile(dir / "README.txt");
    // rfind with position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(text.rfind("Moorwick 签名原包备份 / Original application backups\n", 0), 0u);
    EXPECT_NE(text.find("APFS"), std::string::npos);
    EXPECT_LT(text.find("原包只保存在外置存储上"), text.find("The originals stay on external storage"))
        << "Chinese first, then English";
    // The explanation is readable by everyone, unlike the prepared folder itself, which is 0700.
    EXPECT_EQ(modeOf(dir / "README.txt"), 0644u);

    test::writeFile(dir / "README.txt", "the user's own notes");
    SignatureBackupStorage::writeExplanation(dir.path());
    EXPECT_EQ(test::readFile(dir / "README.txt"), "the user's own notes") << "an existing file is left alone";

    // A link planted under the name is not written through.
    TempDir other;
    // The link dangles, so a write that followed it would create "target" in the same folder. The
    // listing below would then hold two names instead of one.
    ASSERT_EQ(::symlink((other / "target").c_str(), (other / "README.txt").c_str()), 0);
    SignatureBackupStorage::writeExplanation(other.path());
    EXPECT_EQ(test::listedNames(other.path()), std::vector<std::string>{"README.txt"});
}

TEST(SignatureBackupStorage, FolderThroughALinkOrUnderAFileIsRefused) {
    TempDir dir;
    test::makeDirectories(dir / "real");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    // The link is not the last part of the path but a folder on the way to it, so every component
    // has to be looked at, not just the final one.
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::prepareDirectory(dir / "alias/Moorwick Backups"); }),
              Case::snapshotInvalid);
    // This spelling leads to the same existing folder as "real" and passes through no link. The
    // ".." in it is enough for a refusal.
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::prepareDirectory(dir / "real/../real/Moorwick Backups"); }),
              Case::snapshotInvalid);
    test::writeFile(dir / "file", "");
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::prepareDirectory(dir / "file/Moorwick Backups"); }),
              Case::snapshotInvalid);
    // Both refused paths above resolve into "real", so a folder made before the refusal would show
    // up in this listing.
    EXPECT_EQ(test::listedNames(dir / "real"), std::vector<std::string>{}) << "nothing made on a refused way";
}

TEST(SignatureBackupStorage, PreparedFolderIsPrivateAndLeavesNoProbeBehind) {
    // The folder does not exist yet, so the first call has to create it. The call with the same
    // path further down meets it as an existing folder.
    const std::string folder = user_paths::home() + "/Kept Originals";
    const auto location = SignatureBackupStorage::prepareDirectory(folder);
    EXPECT_EQ(location.path, folder);
    EXPECT_FALSE(location.volumeUUID.empty());
    // The identity is captured again from the finished folder. The returned location must describe
    // the folder that now lies at the path.
    EXPECT_EQ(location.identity, DataPathIdentity::capture(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(test::listedNames(folder), std::vector<std::string>{});

    // An existing folder is taken as it is.
    test::writeFile(folder + "/original-kept.app", "");
    // Preparing a second time gives an equal location, so a location kept from an earlier call
    // still matches. The file already inside is neither removed nor joined by a new one.
    EXPECT_EQ(SignatureBackupStorage::prepareDirectory(folder), location);
    EXPECT_EQ(test::listedNames(folder), std::vector<std::string>{"original-kept.app"});
}

TEST(SignatureBackupStorage, AutomaticDestinationIsAPhysicalDriveWithRoom) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string app = user_paths::home() + "/Applications/Tool.app";
    test::makeDirectories(app);
    // One byte is asked for, so lack of room cannot be the reason for the refusal here or for the
    // disk image below.
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::automaticDestination(app, 1); }),
              Case::backupStorageUnavailable)
        << "the internal disk never keeps originals";
    test::attachWorldDisk("Image");
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::automaticDestination(app, 1); }),
              Case::backupStorageUnavailable)
        << "nor does a disk image";

    const auto drive = test::attachPhysicalWorldDisk("Drive");
    // 1 << 40 is one TiB. The shift starts from int64_t because a 32-bit int cannot hold the
    // result.
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::automaticDestination(app, int64_t{1} << 40); }),
              Case::backupStorageUnavailable)
        << "a drive without room for the original";
    // One MiB fits on the same drive that was refused above, so only the requested size changed
    // the outcome.
    const auto location = SignatureBackupStorage::automaticDestination(app, 1 << 20);
    EXPECT_EQ(location.path, drive + "/Moorwick Backups");
    // Unlike prepareDirectory alone, the automatic choice also leaves the explanation in the
    // folder, and nothing else.
    EXPECT_EQ(test::listedNames(location.path), std::vector<std::string>{"README.txt"});
    EXPECT_EQ(modeOf(location.path), 0700u);
}

TEST(SignatureBackupStorage, TheApplicationsOwnDriveComesBeforeOneWithMoreRoom) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    // The application's drive is deliberately the smaller one. If free room alone decided, the
    // first expectation would name Roomy.
    const auto roomy = test::attachPhysicalWorldDisk("Roomy", "256M");
    const auto home = test::attachPhysicalWorldDisk("Home", "64M");
    test::makeDirectories(home + "/Applications/Tool.app");
    EXPECT_EQ(SignatureBackupStorage::automaticDestination(home + "/Applications/Tool.app", 1 << 20).path,
              home + "/Moorwick Backups");
    // This application lies in the home folder, on neither attached drive, so no drive has
    // precedence and free room decides.
    test::makeDirectories(user_paths::home() + "/Applications/Other.app");
    EXPECT_EQ(SignatureBackupStorage::automaticDestination(user_paths::home() + "/Applications/Other.app", 1 << 20).path,
              roomy + "/Moorwick Backups")
        << "otherwise the drive with the most room";
    // 100 << 20 is 100 MiB, more than the 64M drive can hold but within the 256M one. Being the
    // application's own drive does not outweigh the lack of room.
    EXPECT_EQ(SignatureBackupStorage::automaticDestination(home + "/Applications/Tool.app", 100 << 20).path,
              roomy + "/Moorwick Backups")
        << "the application's drive without room for the original is passed over";
}

TEST(SignatureBackupStorage, ADriveThatCannotTakeTheFolderIsLoggedAndPassedOver) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    // The roomiest drive, so that it is tried first.
    const auto blocked = test::attachPhysicalWorldDisk("Blocked", "1G");
    test::attachPhysicalWorldDisk("Spare", "64M");
    // A regular file holds the name the folder needs, so preparation fails on a drive that
    // otherwise has the most room.
    test::writeFile(blocked + "/Moorwick Backups", "a file where the folder belongs");
    // Entries still queued must reach the file before its length is taken, or they would be
    // counted among the new text.
    AppLogger::shared().drain();
    const std::string before = [] {
        try {
            return test::readFile(AppLogger::shared().logFilePath());
        } catch (...) {
            // The log file may not exist yet. An empty text makes the later substr start at 0 and
            // take the whole log.
            return std::string();
        }
    }();
    test::makeDirectories(user_paths::home() + "/Applications/Tool.app");
    const auto chosen = SignatureBackupStorage::automaticDestination(user_paths::home() + "/Applications/Tool.app", 1 << 20);
    // The chosen path must not begin with the blocked drive's mount point. The exact drive is left
    // open and shown on failure.
    EXPECT_NE(chosen.path.rfind(blocked, 0), 0u) << chosen.path;
    EXPECT_EQ(test::readFile(blocked + "/Moorwick Backups"), "a file where the folder belongs");
    AppLogger::shared().drain();
    // Cutting at the earlier length leaves just what was logged since, so a message from a
    // previous test cannot satisfy the checks below.
    const std::string added = test::readFile(AppLogger::shared().logFilePath()).substr(before.size());
    EXPECT_NE(added.find("无法准备签名备份目录"), std::string::npos) << added;
    EXPECT_NE(added.find("路径状态[volume]"), std::string::npos) << added;
}

TEST(SignatureBackupStorage, OnlyADriveDescribedAsPhysicalQualifies) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume("/"));
    const auto image = test::attachWorldDisk("Plain");
    const auto drive = test::attachPhysicalWorldDisk("Pocket");
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume(image));
    EXPECT_TRUE(SignatureBackupStorage::isPhysicalExternalVolume(drive));
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume(drive + "/folder")) << "a mount point, not a folder";

    // The description is the disk's, so it survives a detach and re-attach.
    test::detachWorldDisk("Pocket");
    // With the disk detached, its former mount point no longer qualifies, although the path is the
    // same.
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume(drive));
    test::attachWorldDisk("Pocket", "");
    EXPECT_TRUE(SignatureBackupStorage::isPhysicalExternalVolume(drive));
}

}  // namespace
}  // namespace moorwick::signing
