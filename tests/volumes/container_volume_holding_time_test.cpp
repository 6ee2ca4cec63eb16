// The folder holding a data folder keeps its time through a volume transfer
// killed between a step that changes its entries and the step that puts the
// time back: the time reaches the journal as the transfer begins, and the
// next start's pass, finishing or undoing the transfer, puts it back.
#include "core/fs/HoldingFolderTime.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;

namespace {

// A time long past, told apart from any a step of the transfer leaves.
constexpr int64_t kHoldingFolderTime = 1'600'000'000'123'456'789;

class VolumeHoldingFolderTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Holding Disk", "256M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        migrator = std::make_unique<Migrator>(worldMigratorConfiguration(disk, store, dir.path()));
    }
    void TearDown() override {
        if (IsSkipped()) return;
        host({"policy", "volume-deletion", "delete"});
    }

    DataDirItem itemAt(const std::string& path) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        return item;
    }
    std::string externalRoot() const { return "/Volumes/" + diskName; }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
    std::unique_ptr<Migrator> migrator;
};

}  // namespace

// Every kill happens before this process runs a transfer itself: a child
// forked after that would inherit its size-cache queue without the queue's
// thread. Each folder has a holding folder of its own, so that one trial's
// steps never touch another's time.
TEST_F(VolumeHoldingFolderTime, AKillBeforeTheTimeIsPutBackIsMadeGoodByTheNextPass) {
    struct Trial {
        const char* fault;
        bool restore;  // else the move onto the volume
        bool onVolume;  // where the pass leaves the data
        // The record as one stored before the journal kept the time: it is
        // still finished, its time then the one the pass finds.
        bool withoutJournaledTime = false;
        std::string path;
    };
    std::vector<Trial> trials = {
        // The original set aside beside the folder: the pass finishes the move.
        {"volume-migrate.movedAside", false, true, {}},
        // The staging copy made beside the folder: the pass undoes the restore.
        {"volume-restore.copied", true, true, {}},
        // The volume's mount point removed: the pass puts the volume back.
        {"volume-restore.placeCleared", true, true, {}},
        // The copy renamed into the folder's place.
        {"volume-restore.moved", true, false, {}},
        {"volume-restore.moved", true, false, true, {}},
    };
    int n = 0;
    for (auto& trial : trials) {
        SCOPED_TRACE(trial.fault);
        const std::string holding = dir / ("home/Library/Application Support/Holder-" + std::to_string(++n));
        ASSERT_EQ(::mkdir(holding.c_str(), 0755), 0);
        trial.path = holding + "/Data";
        ASSERT_EQ(::mkdir(trial.path.c_str(), 0755), 0);
        writeFile(trial.path + "/data.txt", std::string(4096, 'h'));
        const std::string bundle = "com.example.holding" + std::to_string(n);
        if (trial.restore) {
            EXPECT_FALSE(killedAt("volume-cleanup.none", [&] {
                migrator->migrateAndComplete(itemAt(trial.path), externalRoot(), "App", bundle, {});
            }));
            ASSERT_TRUE(isMountPoint(trial.path));
        }
        holding_folder_time::putBack(holding, kHoldingFolderTime);
        ASSERT_TRUE(killedAt(trial.fault, [&] {
            if (!trial.restore) {
                migrator->migrateAndComplete(itemAt(trial.path), externalRoot(), "App", bundle, {});
                return;
            }
            const auto record = store.record(trial.path);
            if (record) migrator->restoreAndComplete(*record, 0, {});
        }));
        EXPECT_NE(holding_folder_time::read(holding), kHoldingFolderTime) << "the kill left the folder's time changed";
        for (auto transfer : store.transfers())
            if (transfer.originalPath == trial.path && !transfer.isDataSwitchComplete()) {
                EXPECT_EQ(transfer.holdingFolderModifiedAt, kHoldingFolderTime) << "journaled as the transfer began";
                if (!trial.withoutJournaledTime) continue;
                transfer.holdingFolderModifiedAt.reset();
                store.updateTransfer(transfer);
            }
    }

    const auto warnings = migrator->performAutomaticMaintenance(std::nullopt, true, {});
    EXPECT_EQ(warnings, std::vector<std::string>{});
    for (const auto& trial : trials) {
        SCOPED_TRACE(trial.fault);
        if (!trial.withoutJournaledTime)
            EXPECT_EQ(holding_folder_time::read(std::filesystem::path(trial.path).parent_path()), kHoldingFolderTime)
                << "the holding folder has the time it had before the transfer";
        EXPECT_EQ(isMountPoint(trial.path), trial.onVolume);
        EXPECT_EQ(readFile(trial.path + "/data.txt"), std::string(4096, 'h'));
        for (const auto& transfer : store.transfers())
            if (transfer.originalPath == trial.path) EXPECT_TRUE(transfer.isDataSwitchComplete()) << "settled";
    }
}
