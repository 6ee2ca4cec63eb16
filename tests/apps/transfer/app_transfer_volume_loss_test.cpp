// A transfer that fails because its drive went away says so in the user's
// words; any other failure keeps its own text.
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferVolumeLoss.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace moorwick {
namespace {

using test::TempDir;

enum class DriveFolder { kept, removed, replaced };

struct Case {
    const char* name;
    AppTransferRecord::Direction direction;
    DriveFolder drive;
    std::exception_ptr failure;
    bool restated;
};

TEST(AppTransferVolumeLoss, AFailureIsRestatedOnlyWhenTheDrivesFolderIsGone) {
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
        TempDir dir;
        const std::string local = dir / "Applications";
        const std::string drive = dir / "Drive";
        std::filesystem::create_directories(local);
        std::filesystem::create_directories(drive);
        AppTransferRecord record;
        record.operationID = "op";
        record.direction = c.direction;
        const bool restore = c.direction == AppTransferRecord::Direction::restore;
        record.sourcePath = (restore ? drive : local) + "/A.app";
        record.destinationPath = (restore ? local : drive) + "/A.app";
        record.sourceParentIdentity = DataPathIdentity::capture(restore ? drive : local);
        record.destinationParentIdentity = DataPathIdentity::capture(restore ? local : drive);
        if (c.drive != DriveFolder::kept) {
            std::filesystem::rename(drive, dir / "Away");
            if (c.drive == DriveFolder::replaced) std::filesystem::create_directories(drive);
        }

        const auto result = app_transfer_volume_loss::restated(c.failure, record);
        if (!c.restated) {
            EXPECT_EQ(result, c.failure) << c.name << ": the failure keeps its own words";
            continue;
        }
        try {
            std::rethrow_exception(result);
        } catch (const AppTransferError& e) {
            EXPECT_EQ(e.texts().front(), app_transfer_volume_loss::disconnectedText) << c.name;
            EXPECT_EQ(e.path(), drive + "/A.app") << c.name << ": it names the place on the drive";
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": still the system's words: " << e.what();
        }
    }
}

}  // namespace
}  // namespace moorwick
