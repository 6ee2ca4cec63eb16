// A volume move refused because a program holds a folder inside the data
// cannot remove its candidate volume while that program still holds it (the
// data in use has a writer): the record stays, saying so, and once the
// holder is gone the next retry removes the volume and closes the record.
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/support/FileHolder.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

TEST(HeldRefusal, TheCandidateVolumeGoesOnceTheFolderIsNoLongerHeld) {
    if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
    const std::string external = "/Volumes/" + attachNumberedWorldDisk("Held Refusal", "256M");
    TempDir dir;
    const std::string root = dir.path();
    ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(root));
    const std::string folder = root + "/home/Library/Application Support/App";
    ASSERT_EQ(shell("mkdir -p '" + folder + "/deep/a' && head -c 8192 /dev/zero > '" + folder + "/deep/a/file'"), 0);

    ContainerMountStore store(root + "/support/container-mounts.plist");
    auto disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerVolumeMigrator migrator(worldMigratorConfiguration(disk, store, root));
    DataDirItem item;
    item.name = "App";
    item.path = folder;
    item.type = DataDirType::applicationSupport;

    // The holder comes once the copy onto the candidate volume runs.
    std::optional<FileHolder> holder;
    const auto holdOnceCopied = [&](const FileCopyProgress& p) {
        if (!holder && p.stage >= DataTransferStage::copying)
            holder.emplace(FileHolder::Kind::folderDescriptor, folder + "/deep/a");
    };
    EXPECT_FALSE(errorText([&] {
                     migrator.migrateAndComplete(item, external, "App", "com.example.heldrefusal", holdOnceCopied);
                 }).empty())
        << "the move went on under a holder";
    ASSERT_TRUE(holder && holder->valid());
    ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)) && !isMountPoint(folder)) << "the data stays in its folder";

    // While held, the candidate cannot go: it stays on record, with the reason.
    std::vector<DataTransferRecord> records = store.transfers();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records.front().createdVolumeUUID && records.front().volumeCreationContainerUUID);
    const std::string volume = *records.front().createdVolumeUUID;
    const std::string container = *records.front().volumeCreationContainerUUID;
    EXPECT_FALSE(migrator.performAutomaticMaintenance(std::nullopt, true).empty());
    EXPECT_TRUE(disk->apfsVolumeIsPresent(volume, container));
    EXPECT_EQ(store.transfers().size(), 1u) << "the pending volume is shown";

    holder->release();
    holder.reset();
    const auto warnings = migrator.performAutomaticMaintenance(std::nullopt, true);
    EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings.front());
    EXPECT_FALSE(disk->apfsVolumeIsPresent(volume, container)) << "the candidate volume stayed";
    EXPECT_TRUE(store.transfers().empty()) << "the refused move left its record";
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)) && !isMountPoint(folder));
}
