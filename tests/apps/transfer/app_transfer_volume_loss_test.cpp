// A transfer that fails because its drive went away says so in the user's
// words; any other failure keeps its own text.
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferVolumeLoss.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace moorwick {
namespace {

using test::TempDir;

// What happens to the drive's folder once the record has its identity: kept leaves it alone,
// removed renames it to "Away" so nothing is left at its path, and replaced does that rename and
// then makes a new folder at the old path, so the path exists but holds another object.
enum class DriveFolder { kept, removed, replaced };

// With restated false the very same exception pointer must come back; with true an
// AppTransferError must come back in its place.
struct Case {
    const char* name;
    AppTransferRecord::Direction direction;
    DriveFolder drive;
    std::exception_ptr failure;
    bool restated;
};

TEST(AppTransferVolumeLoss, AFailureIsRestatedOnlyWhenTheDrivesFolderIsGone) {
    // One pointer serves three cases, so the same EIO gives a different answer only through the
    // state of the drive's folder and the direction.
    const auto io = std::make_exception_ptr(posixError(EIO, "/x"));
    const Case cases[] = {
        {"I/O error, drive still there", AppTransferRecord::Direction::migrate, DriveFolder::kept, io, false},
        {"I/O error, drive gone", AppTransferRecord::Direction::migrate, DriveFolder::removed, io, true},
        {"missing file, drive gone", AppTransferRecord::Direction::migrate, DriveFolder::removed,
         std::make_exception_ptr(posixError(ENOENT, "/x")), true},
        {"the drive's folder replaced on the same volume", AppTransferRecord::Direction::migrate,
         DriveFolder::replaced, std::make_exception_ptr(std::runtime_error("path changed")), false},
        {"cancelled while the drive went", AppTransferRecord::Direction::migrate, DriveFolder::removed,
         std::make_exception_ptr(CancellationError()), false},
        {"moving back from a pulled drive", AppTransferRecord::Direction::restore, DriveFolder::removed, io, true},
    };
    for (const auto& c : cases) {
        // A new folder for each case, since "Away" and the renamed drive of one case would
        // otherwise meet the next.
        TempDir dir;
        const std::string local = dir / "Applications";
        const std::string drive = dir / "Drive";
        std::filesystem::create_directories(local);
        std::filesystem::create_directories(drive);
        AppTransferRecord record;
        record.operationID = "op";
        record.direction = c.direction;
        const bool restore = c.direction == AppTransferRecord::Direction::restore;
        // The drive is the destination when migrating and the source when restoring: a restore
        // runs from Drive/A.app to Applications/A.app.
        record.sourcePath = (restore ? drive : local) + "/A.app";
        record.destinationPath = (restore ? local : drive) + "/A.app";
        // Both identities must be taken before the rename below, while the original folders are
        // still at their paths. Only the parents exist; A.app itself is never created.
        record.sourceParentIdentity = DataPathIdentity::capture(restore ? drive : local);
        record.destinationParentIdentity = DataPathIdentity::capture(restore ? local : drive);
        if (c.drive != DriveFolder::kept) {
            // Renaming keeps the old folder alive, so a replacement made at its path cannot be
            // given the same inode and is sure to be a different object.
            std::filesystem::rename(drive, dir / "Away");
            if (c.drive == DriveFolder::replaced) std::filesystem::create_directories(drive);
        }

        const auto result = app_transfer_volume_loss::restated(c.failure, record);
        if (!c.restated) {
            // Exception pointers are equal only when they refer to the same exception object, so a
            // new exception with the same text would fail here.
            EXPECT_EQ(result, c.failure) << c.name << ": the failure keeps its own words";
            continue;
        }
        try {
            std::rethrow_exception(result);
        } catch (const AppTransferError& e) {
            EXPECT_EQ(e.texts().front(), app_transfer_volume_loss::disconnectedText) << c.name;
            // The path is the drive's end of the transfer in either direction, so for the restore
            // case it is the source.
            EXPECT_EQ(e.path(), drive + "/A.app") << c.name << ": it names the place on the drive";
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": still the system's words: " << e.what();
        }
    }
}

// Between a pulled cable and the system's unmount the drive's file system
// still answers statuses and listings from its caches; only reaching the
// device fails. A failure in that moment is the drive's going too.
TEST(AppTransferVolumeLoss, ADriveThatStoppedAnsweringButIsStillMountedIsGone) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = test::attachWorldDisk("Failing");
    const std::string drive = volume + "/Moorwick Library";
    std::filesystem::create_directories(drive);
    TempDir local;
    AppTransferRecord record;
    record.operationID = "op";
    record.direction = AppTransferRecord::Direction::migrate;
    record.sourcePath = local / "A.app";
    record.destinationPath = drive + "/A.app";
    record.sourceParentIdentity = DataPathIdentity::capture(local.path());
    record.destinationParentIdentity = DataPathIdentity::capture(drive);
    const auto io = std::make_exception_ptr(posixError(EIO, drive + "/A.app/file"));
    // The same failure and record are used again after the disk fails, so this check shows that
    // the later change comes from the disk's state alone.
    EXPECT_EQ(app_transfer_volume_loss::restated(io, record), io) << "a working drive keeps the system's words";

    test::worldHost({"disk", "fail", "Failing"});
    // Looking at whether the folder exists cannot tell this drive from a working one. If this did
    // not hold, the check below would only repeat the removed case of the first test.
    ASSERT_TRUE(std::filesystem::is_directory(drive)) << "the failed drive still answers from its caches";
    try {
        std::rethrow_exception(app_transfer_volume_loss::restated(io, record));
    } catch (const AppTransferError& e) {
        EXPECT_EQ(e.texts().front(), app_transfer_volume_loss::disconnectedText);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "still the system's words: " << e.what();
    }
    test::detachWorldDisk("Failing");
}

}  // namespace
}  // namespace moorwick
