// Where kept originals go: the explanation left in the folder, the physical
// external drives that qualify, and the folder prepared on the best of them.
#include "signing/SignatureBackupStorage.hpp"

#include "core/signing/CodeSignerError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace moorwick::signing {
namespace {

using test::TempDir;
using Case = moorwick::CodeSigner::SigningError::Case;

template <typename Step>
std::optional<Case> signingCase(Step&& step) {
    try {
        step();
    } catch (const moorwick::CodeSigner::SigningError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(SignatureBackupStorage, ExplanationIsWrittenOnceInBothLanguages) {
    TempDir dir;
    SignatureBackupStorage::writeExplanation(dir.path());
    const auto text = test::readFile(dir / "README.txt");
    EXPECT_EQ(text.rfind("Moorwick 签名原包备份 / Original application backups\n", 0), 0u);
    EXPECT_NE(text.find("APFS"), std::string::npos);
    EXPECT_LT(text.find("原包只保存在外置存储上"), text.find("The originals stay on external storage"))
        << "Chinese first, then English";
    EXPECT_EQ(modeOf(dir / "README.txt"), 0644u);

    test::writeFile(dir / "README.txt", "the user's own notes");
    SignatureBackupStorage::writeExplanation(dir.path());
    EXPECT_EQ(test::readFile(dir / "README.txt"), "the user's own notes") << "an existing file is left alone";

    // A link planted under the name is not written through.
    TempDir other;
    ASSERT_EQ(::symlink((other / "target").c_str(), (other / "README.txt").c_str()), 0);
    SignatureBackupStorage::writeExplanation(other.path());
    EXPECT_EQ(test::listedNames(other.path()), std::vector<std::string>{"README.txt"});
}

TEST(SignatureBackupStorage, FolderThroughALinkOrUnderAFileIsRefused) {
    TempDir dir;
    test::makeDirectories(dir / "real");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::prepareDirectory(dir / "alias/Moorwick Backups"); }),
              Case::snapshotInvalid);
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::prepareDirectory(dir / "real/../real/Moorwick Backups"); }),
              Case::snapshotInvalid);
    test::writeFile(dir / "file", "");
    EXPECT_EQ(signingCase([&] { SignatureBackupStorage::prepareDirectory(dir / "file/Moorwick Backups"); }),
              Case::snapshotInvalid);
    EXPECT_EQ(test::listedNames(dir / "real"), std::vector<std::string>{}) << "nothing made on a refused way";
}

TEST(SignatureBackupStorage, OnlyADriveDescribedAsPhysicalQualifies) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume("/"));
    const auto image = test::attachWorldDisk("Image");
    const auto drive = test::attachPhysicalWorldDisk("Drive");
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume(image));
    EXPECT_TRUE(SignatureBackupStorage::isPhysicalExternalVolume(drive));
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume(drive + "/folder")) << "a mount point, not a folder";

    // The description is the disk's, so it survives a detach and re-attach.
    test::detachWorldDisk("Drive");
    EXPECT_FALSE(SignatureBackupStorage::isPhysicalExternalVolume(drive));
    test::attachWorldDisk("Drive", "");
    EXPECT_TRUE(SignatureBackupStorage::isPhysicalExternalVolume(drive));
}

}  // namespace
}  // namespace moorwick::signing
