// The next start's data stage on real volumes of the world: a volume
// migration killed at a journaled step, and then a power cut of its drive,
// is finished or put back by one automatic run. Afterwards the folder's data
// is whole at its path (on its volume, or the original back in place), no
// unfinished record, staging mount or half-made volume remains, and a
// second run has nothing left to do.
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;

namespace {

class DataStageRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = "Stage Disk";
        host({"disk", "attach", diskName, "--size", "256M"});
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        services.store = &store;
        services.operationLockFile = dir / "support/operation.lock";
        services.writerAdmissionCheck = [] {};
        services.collectVolumeStates = [](ContainerMountStore&) {};
        services.makeMigrator = [this](bool) { return makeMigrator(); };
    }
    void TearDown() override {
        if (IsSkipped()) return;
        host({"policy", "volume-deletion", "delete"});
    }
    std::unique_ptr<Migrator> makeMigrator() {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    DataTransferMaintenance::Services services;
    std::string diskName;
};

}  // namespace

TEST_F(DataStageRecovery, AnInterruptedVolumeMigrationIsFinishedOrPutBackAtTheNextStart) {
    struct Case {
        const char* fault;
        bool powerCut;
    };
    const std::vector<Case> cases = {
        {"volume-migrate.stagingMounted", true}, {"volume-migrate.copied", true},
        {"volume-migrate.verified", false},      {"volume-migrate.movedAside", false},
        {"volume-migrate.mounted", false},       {"volume-migrate.mounted", true},
        // The original under its backup name before the journal knew it, and
        // the candidate mounted by the system under /Volumes when its drive
        // came back.
        {"volume-migrate.movedAside", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.powerCut ? " and a power cut" : ""));
        const std::string path = folder("App-" + std::to_string(++n));
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        const std::string data(4096, 'd');
        writeFile(path + "/data.txt", data);
        ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        const TreeCopySnapshot before = scan(path);
        ASSERT_TRUE(killedAt(c.fault, [&] {
            DataDirItem item;
            item.path = path;
            item.type = DataDirType::applicationSupport;
            makeMigrator()->migrate(item, "/Volumes/" + diskName, "App", "com.example.app" + std::to_string(n), {},
                                    std::nullopt);
        }));
        std::optional<std::string> created;
        for (const auto& t : store.transfers())
            if (t.originalPath == path) created = t.createdVolumeUUID;
        if (c.powerCut) host({"disk", "power-cut", diskName});

        const auto warnings = DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);
        std::string all;
        for (const auto& w : warnings) all += w + "\n";

        for (const auto& t : store.transfers())
            if (t.originalPath == path)
                EXPECT_TRUE(t.isDataSwitchComplete() || t.rollbackCompletedAt)
                    << "an unfinished record remains in phase " << static_cast<int>(t.phase) << "\n" << all;
        if (store.record(path)) {
            // Finished: the folder is its volume, and holds what it held.
            EXPECT_EQ(ascii_case::uppercased(DiskUtility::mountedVolumeUUID(path).value_or("")),
                      ascii_case::uppercased(created.value_or("?")))
                << all;
            EXPECT_EQ(readFile(path + "/data.txt"), data);
            EXPECT_EQ(readFile(path + "/nested/deep.txt"), "deep");
        } else {
            // Put back: the original objects at the path, the new volume gone.
            EXPECT_NO_THROW(SnapshotComparison::verifyUnchanged(path, before, TreeCopyProfile::strictData,
                                                                DataTransferVerification::sourceUnchanged))
                << all;
            EXPECT_FALSE(DataOperationSafety::isMountPoint(path)) << all;
            if (created) EXPECT_ANY_THROW(disk->volumeInfo(*created)) << "the half-made volume is deleted\n" << all;
        }
        if (::access((dir / "support/mounts").c_str(), F_OK) == 0)
            for (const auto& name : listedNames(dir / "support/mounts"))
                EXPECT_FALSE(DataOperationSafety::isMountPoint(dir / ("support/mounts/" + name)))
                    << "no staging mount is left\n" << all;
        EXPECT_TRUE(DataTransferMaintenance::finishDataOperations(services, false, std::nullopt).empty())
            << "a second run has nothing left to do";
    }
}
