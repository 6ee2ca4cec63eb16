#pragma once
// The states an interrupted verified volume transfer leaves, made on real
// volumes of the world by killing the forward migration or restore at one of
// its steps, and the proofs that a resumed transfer ended whole.
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;
using Failure = DataOperationSafetyFailure;

// What the dispatcher and the automatic recovery do with a verified
// transfer: one snapshot, its two checks, the resume of its direction.
inline void resumeVerified(Migrator& migrator, const std::string& operationID) {
    Migrator::Volumes::VerifiedMountResume resume =
        ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).verifiedMountResume(operationID);
    ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).requireVerifiedResumeLedger(resume);
    ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).requireVerifiedResumeTopology(resume);
    const TreeCopySnapshot baseline = baselineOf(resume.transfer);
    if (resume.transfer.direction == Direction::migrate)
        ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).resumeVerifiedMountMigration(resume, baseline);
    else
        ContainerVolumeMigrator::VerifiedResume(migrator.volumes()).resumeVerifiedMountRestore(resume, baseline);
}

class VerifiedResume : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Resume Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        migrator = makeMigrator();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // The volumes go with the test's disk; their mounts must not keep
        // the temporary folder.
        for (const auto& t : store.transfers())
            for (const auto& place : {std::optional<std::string>(t.originalPath), t.stagingPath, t.backupPath})
                if (place && isMountPoint(*place)) disk->unmount(*place, true);
    }

    std::unique_ptr<Migrator> makeMigrator() {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        return std::make_unique<Migrator>(c);
    }
    std::string externalRoot() const { return "/Volumes/" + diskName; }

    // A new data folder with a small tree; its scan before anything moved.
    std::string newFolder(TreeCopySnapshot& before) {
        static int n = 0;
        const std::string path = dir / ("home/Library/Application Support/App-" + std::to_string(++n));
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        EXPECT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        before = scan(path);
        return path;
    }
    void migrateFolder(const std::string& path) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        const std::string app = path_components::lastComponent(path);
        migrator->migrate(item, externalRoot(), app, "com.example." + app, {}, std::nullopt);
    }
    // The forward migration of a new folder, killed at `fault`.
    DataTransferRecord migrationKilledAt(const std::string& fault, std::string& path, TreeCopySnapshot& before) {
        path = newFolder(before);
        EXPECT_TRUE(killedAt(fault, [&] { migrateFolder(path); })) << fault;
        return *transferOf(path, Direction::migrate);
    }
    // A folder moved onto its volume, then its restore killed at `fault`;
    // `fromRecovery`: the volume was unmounted first, so the restore read it
    // at its private mount point.
    DataTransferRecord restoreKilledAt(const std::string& fault, bool fromRecovery, std::string& path) {
        TreeCopySnapshot before;
        path = newFolder(before);
        migrateFolder(path);
        const ContainerMountRecord record = *store.record(path);
        if (fromRecovery) disk->unmount(path, false);
        EXPECT_TRUE(killedAt(fault, [&] {
            try {
                migrator->restoreRetainingOriginal(record, 0, {}, std::nullopt);
            } catch (...) {
                ::_exit(3);
            }
        })) << fault;
        return *transferOf(path, Direction::restore);
    }
    std::optional<DataTransferRecord> transferOf(const std::string& path, Direction direction) {
        for (const auto& t : store.transfers())
            if (t.direction == direction && t.originalPath == path) return t;
        return std::nullopt;
    }

    void expectMigrationFinished(const std::string& path, const std::string& operationID,
                                 const TreeCopySnapshot& before) {
        const auto t = store.transfer(operationID);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->phase, Phase::awaitingUserVerification);
        EXPECT_EQ(store.record(path), t->recoveryMountRecord) << "the volume is recorded for remounting";
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), t->createdVolumeUUID.value_or("-"));
        expectCopyOf(path, baselineOf(*t), "the volume over the folder");
        expectSameTree(*t->backupPath, before, "the original kept aside");
        ASSERT_TRUE(t->backupIdentity);
        EXPECT_TRUE(t->sourceIdentity.matchesFilesystemObject(*t->backupIdentity));
        EXPECT_FALSE(exists(*t->stagingPath)) << "no staging mount point folder is left";
    }
    // `privateMountPointGone`: the resume unmounted the volume there; a
    // folder the volume left elsewhere is the cleanup's to remove.
    void expectRestoreFinished(const std::string& path, const std::string& operationID,
                               bool privateMountPointGone = true) {
        const auto t = store.transfer(operationID);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->phase, Phase::awaitingUserVerification);
        EXPECT_FALSE(isMountPoint(path));
        expectCopyOf(path, baselineOf(*t), "the restored folder");
        EXPECT_FALSE(exists(*t->stagingPath));
        EXPECT_FALSE(store.record(path)) << "the volume left the remount list";
        const auto info = disk->volumeInfo(*t->sourceIdentity.volumeUUID);
        EXPECT_FALSE(info.mountPoint && !info.mountPoint->empty()) << "the retained volume stays unmounted";
        if (privateMountPointGone) {
            EXPECT_FALSE(exists(*t->backupPath)) << "the private mount point goes";
        } else {
            EXPECT_TRUE(!exists(*t->backupPath) || listedNames(*t->backupPath).empty());
        }
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
    std::unique_ptr<Migrator> migrator;
};

}  // namespace moorwick::test

