#pragma once
// A world with an external disk of its own and folders moved onto volumes of
// their own (and back), so that each test has a real retained copy to remove:
// the kept original folder of a migration or the old volume of a restore.
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

using Migrator = ContainerVolumeMigrator;

class RetainedCleanupWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Retained Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
    }

    std::unique_ptr<Migrator> makeMigrator(std::shared_ptr<DiskUtility> using_ = nullptr,
                                           std::optional<APFSVolumeEncryption::Credentials> encryption = {}) {
        Migrator::Configuration c = worldMigratorConfiguration(using_ ? std::move(using_) : disk, store, dir.path());
        c.encryption = std::move(encryption);
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }
    std::string externalRoot() const { return "/Volumes/" + diskName; }

    // A folder moved onto a volume of its own; its original is kept.
    struct Moved {
        std::string path;
        std::string operationID;  // of the migration, or of the restore after `restored`
        std::string volumeUUID;
        ContainerMountRecord record;
        TreeCopySnapshot data;  // what the live data must go on holding
    };
    Moved migrated(const std::string& name, std::optional<APFSVolumeEncryption::Credentials> encryption = {}) {
        const std::string path = folder(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        EXPECT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        auto result = makeMigrator(nullptr, std::move(encryption))->migrate(item, externalRoot(), name, "com.example." + name, {}, std::nullopt);
        Moved moved{path, result.operationID, result.record.volumeUUID, result.record, {}};
        moved.data = baselineOf(*store.transfer(moved.operationID));
        return moved;
    }
    // The same folder brought back to the local disk; the volume is retained.
    Moved restored(const std::string& name, std::optional<APFSVolumeEncryption::Credentials> encryption = {}) {
        Moved moved = migrated(name, std::move(encryption));
        moved.operationID = makeMigrator()->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        moved.data = baselineOf(*store.transfer(moved.operationID));
        return moved;
    }

    void expectLiveData(const Moved& moved) {
        EXPECT_NO_THROW(SnapshotComparison::verifyCopy(moved.path, moved.data, TreeCopyProfile::strictData,
                                                       DataTransferVerification::copyResult))
            << "the live data at " << moved.path;
    }
    // Closed: the journal no longer holds the transfer as open.
    bool closed(const std::string& operationID) {
        const auto t = store.transfer(operationID);
        return !t || t->retainedCopyRemovedAt.has_value();
    }
    bool volumePresent(const std::string& uuid) {
        try {
            const auto info = disk->volumeInfo(uuid);
            return info.volumeUUID && ascii_case::uppercased(*info.volumeUUID) == ascii_case::uppercased(uuid);
        } catch (const Error&) {
            return false;
        }
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
};

}  // namespace moorwick::test
