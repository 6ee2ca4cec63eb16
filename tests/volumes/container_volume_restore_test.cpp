// A data folder brought back from its own volume to the local disk, on real
// volumes of the world: the hostile tree arrives whole with its metadata,
// plain and encrypted, the volume unmounted and kept as the retained copy.
// Refusals before the journal change nothing; a journal changed by another
// process stops the switch with everything kept; a change of the volume
// before the switch ends the restore with the change in use.
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/MountMetadataMarker.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"
#include "tests/support/WorldElevationLog.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Phase = DataTransferRecord::Phase;

namespace {

class VolumeRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Restore Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
    }

    std::unique_ptr<Migrator> makeMigrator(std::optional<APFSVolumeEncryption::Credentials> encryption = {}) {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        c.encryption = std::move(encryption);
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }
    std::string externalRoot() const { return "/Volumes/" + diskName; }

    // A folder moved onto a volume of its own by the forward migration.
    Migrator::MigrationResult onItsOwnVolume(const std::string& path, Migrator& migrator, const std::string& app) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        return migrator.migrate(item, externalRoot(), app, "com.example." + app, {}, std::nullopt);
    }
    void smallTree(const std::string& path) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
    }
    // What another process writing the journal does.
    void rewriteJournal(const std::function<void(ContainerMountStore::Document&)>& change) {
        auto document = ContainerMountStore::Document::decode(*plist::Value::tryReadFile(store.filePath()));
        change(document);
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
    }
    std::optional<DataTransferRecord> restoreOf(const std::string& path) {
        for (const auto& t : store.transfers())
            if (t.direction == DataTransferRecord::Direction::restore && t.originalPath == path) return t;
        return std::nullopt;
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
};

}  // namespace

TEST_F(VolumeRestore, AHostileTreeComesBackWholeAndTheVolumeIsKeptUnmounted) {
    struct Case {
        const char* what;
        std::optional<APFSVolumeEncryption::Credentials> encryption;
        bool mountedOverFolder;  // else unmounted and locked: read at the private mount point
    };
    const std::string passphrase = "correct horse battery staple";
    const std::vector<Case> cases = {
        {"plain, unmounted", std::nullopt, false},
        {"encrypted, locked and unmounted", APFSVolumeEncryption::Credentials{passphrase, true}, false},
        {"plain, mounted over the folder", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        static int n = 0;
        const std::string path = folder("Notes-" + std::to_string(++n));
        TreeCopyFixture::build(path);
        auto migrator = makeMigrator(c.encryption);
        const auto moved = onItsOwnVolume(path, *migrator, "Notes");
        const std::string uuid = moved.record.volumeUUID;
        ASSERT_TRUE(isMountPoint(path));
        if (!c.mountedOverFolder) {
            disk->unmount(path, false);
            if (c.encryption) {
                host({"volume", "lock", disk->volumeInfo(uuid).deviceIdentifier});
                APFSVolumeEncryption::forgetTransientPassphrase(uuid);
                ASSERT_TRUE(disk->volumeInfo(uuid).isLocked);
            }
        }
        std::vector<DataTransferStage> stages;
        auto restorer = makeMigrator();  // the passphrase comes from the keychain store

        const std::string operationID = restorer->restoreRetainingOriginal(
            moved.record, 0, [&](const FileCopyProgress& p) { stages.push_back(p.stage); }, std::nullopt);

        EXPECT_FALSE(isMountPoint(path));
        // Every object below the root as the original held it, metadata
        // included (the root itself was the volume's and carries its times).
        expectCopyOf(path, baselineOf(*store.transfer(moved.operationID)), "the restored folder against the original");
        const auto transfer = store.transfer(operationID);
        ASSERT_TRUE(transfer);
        EXPECT_EQ(transfer->phase, Phase::awaitingUserVerification);
        ASSERT_TRUE(transfer->backupIdentity);
        EXPECT_EQ(*transfer->backupIdentity, transfer->sourceIdentity);
        EXPECT_EQ(ascii_case::uppercased(transfer->sourceIdentity.volumeUUID.value_or("")), ascii_case::uppercased(uuid));
        EXPECT_EQ(transfer->priorOperationID, moved.operationID);
        EXPECT_FALSE(store.record(path)) << "the mount leaves the journal";
        expectCopyOf(path, baselineOf(*transfer), "the restored folder against the restore's baseline");

        // The volume stays whole and unmounted as the retained copy.
        const auto info = disk->volumeInfo(uuid);
        EXPECT_FALSE(info.mountPoint && !info.mountPoint->empty());
        EXPECT_FALSE(exists(path + "/" + MountMetadataMarker::fileName)) << "the volume's own entries stay behind";
        EXPECT_TRUE(listedNamesStartingWith(path_components::parent(path), ".moorwick-restore-staging-").empty());
        EXPECT_FALSE(exists(dir / ("support/mounts/recovery-" + operationID))) << "the private mount point goes";
        EXPECT_FALSE(stages.empty());
        if (c.encryption) {
            EXPECT_EQ(readFile(store.filePath()).find(passphrase), std::string::npos) << "never in the journal";
            EXPECT_EQ(readFile("/private/var/moorwick-host/registry.json").find(passphrase), std::string::npos)
                << "the registry";
            EXPECT_EQ(worldElevationLog().find(passphrase), std::string::npos) << "the elevation log";
        }
    }
}

// A damaged mount record of another folder (it no longer decodes) holds only
// what it names: a folder still moves onto a volume of its own and comes
// back, the damaged record and the intervention for its volume kept through
// every write, while a move of its own folder is refused before a volume is
// made.
TEST_F(VolumeRestore, ADamagedMountRecordOfAnotherFolderHoldsOnlyThatFolder) {
    const std::string held = folder("Held");
    const std::string heldVolume = "44444444-0000-4000-8000-000000000004";
    ContainerMountRecord record;
    record.appName = "Held";
    record.dataDirType = "applicationSupport";
    record.mountPointPath = held;
    record.volumeUUID = heldVolume;
    record.volumeName = "Moorwick-Held";
    record.externalRootPath = externalRoot();
    plist::Value damaged = record.encoded();
    damaged.set("createdAt", plist::Value("not a date"));
    ContainerMountStore::Document document;
    document.schemaVersion = 8;
    document.remountInterventions[heldVolume] = "reconnect the drive";
    plist::Value stored = document.encoded();
    (*stored.mutableDictionary())["mounts"].mutableArray()->push_back(damaged);
    writeFile(store.filePath(), stored.serialize(plist::Format::binary), 0600);
    const auto before = store.recordsForInspection();
    ASSERT_EQ(before.unreadableTransfers.size(), 1u);
    ASSERT_EQ(before.unreadableTransfers[0].kind, JournalEntryKind::mount);

    const std::string path = folder("Notes");
    smallTree(path);
    auto migrator = makeMigrator();
    const auto moved = onItsOwnVolume(path, *migrator, "Notes");
    ASSERT_TRUE(isMountPoint(path));
    makeMigrator()->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
    EXPECT_FALSE(isMountPoint(path));
    EXPECT_EQ(readFile(path + "/nested/deep.txt"), "deep");

    const auto after = store.recordsForInspection();
    EXPECT_EQ(after.unreadableTransfers, before.unreadableTransfers);
    EXPECT_EQ(after.remountInterventions, document.remountInterventions);
    const plist::Value written = plist::Value::parse(readFile(store.filePath()));
    const plist::Array& mounts = *written.find("mounts")->arrayValue();
    EXPECT_EQ(std::count(mounts.begin(), mounts.end(), damaged), 1) << "kept as stored";

    smallTree(held);
    EXPECT_ANY_THROW(onItsOwnVolume(held, *makeMigrator(), "Held"));
    EXPECT_FALSE(isMountPoint(held));
    EXPECT_EQ(readFile(held + "/nested/deep.txt"), "deep");
    for (const auto& t : store.transfers()) EXPECT_NE(t.originalPath, held) << "no record of the refused move stays";
}

TEST_F(VolumeRestore, RefusalsBeforeTheJournalChangeNothing) {
    auto migrator = makeMigrator();
    const std::string path = folder("Mail");
    smallTree(path);
    const auto moved = onItsOwnVolume(path, *migrator, "Mail");
    // A folder on the external drive journaled as a mount of its own.
    const std::string external = externalRoot() + "/Mail Elsewhere";
    ASSERT_EQ(::mkdir(external.c_str(), 0755), 0);
    ContainerMountRecord outside = moved.record;
    outside.mountPointPath = external;
    outside.volumeUUID = "0E0E0E0E-1111-2222-3333-444455556666";
    outside.volumeName = "Mail Elsewhere";
    ContainerMountRecord changed = moved.record;
    changed.ownershipPolicy = ContainerMountRecord::OwnershipPolicy::owners;

    struct Case {
        const char* what;
        ContainerMountRecord record;
        int64_t estimate;
        std::function<void()> journalIt;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a record the journal does not hold as given", changed, 0, [] {},
         localizedDescription(MigrationError::alreadyManaged(path))},
        {"a restore target on an external volume", outside, 0,
         [&] { rewriteJournal([&](auto& d) { d.mounts.push_back(outside); }); },
         localizedDescription(DataOperationSafetyFailure::conflict(externalRoot()))},
        {"less free space than the data and its margin", moved.record, int64_t(1) << 50, [] {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.journalIt();
        // The record as the journal gives it back.
        const ContainerMountRecord record = store.record(c.record.mountPointPath).value_or(c.record);
        const ContainerMountRecord asked = &c == &cases.front() ? c.record : record;
        const std::string text =
            errorText([&] { migrator->restoreRetainingOriginal(asked, c.estimate, {}, std::nullopt); });
        if (c.expected.empty()) EXPECT_NE(text, "");
        else EXPECT_EQ(text, c.expected);
        EXPECT_FALSE(restoreOf(path) || restoreOf(external)) << "nothing journaled";
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), moved.record.volumeUUID) << "left mounted";
        EXPECT_TRUE(listedNamesStartingWith(path_components::parent(path), ".moorwick-restore-staging-").empty());
        EXPECT_FALSE(exists(dir / "support/mounts") && !listedNamesStartingWith(dir / "support/mounts", "recovery-").empty());
        EXPECT_TRUE(exists(external)) << "nothing removed";
    }
}

TEST_F(VolumeRestore, AJournalChangedByAnotherProcessStopsTheSwitchWithEverythingKept) {
    auto migrator = makeMigrator();
    const std::string path = folder("Photos");
    smallTree(path);
    const auto moved = onItsOwnVolume(path, *migrator, "Photos");
    const TreeCopySnapshot onVolume = baselineOf(*store.transfer(moved.operationID));
    disk->unmount(path, false);
    // Once the copy is made, another process renames the volume in its record.
    auto changeJournal = [&](const FileCopyProgress& p) {
        if (p.stage != DataTransferStage::switching) return;
        rewriteJournal([](auto& d) { d.mounts.front().volumeName += " (renamed)"; });
    };
    EXPECT_THROW(migrator->restoreRetainingOriginal(moved.record, 0, changeJournal, std::nullopt), Error);

    const auto transfer = restoreOf(path);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->phase, Phase::needsRecovery);
    EXPECT_TRUE(transfer->recoverableReason && !transfer->recoverableReason->empty());
    EXPECT_TRUE(store.record(path)) << "the other process's mount record stays";
    const std::string recovery = *transfer->backupPath;
    EXPECT_EQ(DiskUtility::mountedVolumeUUID(recovery).value_or(""), moved.record.volumeUUID) << "still mounted";
    expectCopyOf(recovery, onVolume, "the data on the volume");
    expectCopyOf(*transfer->stagingPath, onVolume, "the staging copy stays for the recovery");
}

// Mounting a recorded volume over a folder whose restore stopped while it
// was copying first lets the recovery settle that restore, then mounts the
// volume as recorded: the data is whole on it, nothing of the attempt stays.
TEST_F(VolumeRestore, MountingTheRecordedVolumeFirstSettlesTheFoldersInterruptedRestore) {
    auto migrator = makeMigrator();
    const std::string path = folder("Held");
    smallTree(path);
    const auto moved = onItsOwnVolume(path, *migrator, "Held");
    const TreeCopySnapshot onVolume = baselineOf(*store.transfer(moved.operationID));
    disk->unmount(path, false);
    ASSERT_TRUE(killedAt("volume-restore.copied", [&] {
        try {
            migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    const auto interrupted = restoreOf(path);
    ASSERT_TRUE(interrupted && interrupted->isPreparationRecoverable());

    const ContainerMountRecord record = store.record(path).value_or(moved.record);
    EXPECT_EQ(errorText([&] { migrator->mountRecordedVolume(record); }), "");

    EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), moved.record.volumeUUID);
    expectCopyOf(path, onVolume, "the data on its volume, at the folder");
    EXPECT_FALSE(store.transfer(interrupted->operationID)) << "the interrupted restore is settled and gone";
    EXPECT_TRUE(listedNamesStartingWith(path_components::parent(path), ".moorwick-restore-staging-").empty());
}

// A change of the volume's data before the switch, while the copy reads it
// or after the copy is made, is never left on the retained volume alone: the restore is refused and rolled back at once, the volume over the
// folder again with the change on it, nothing of the attempt left to settle,
// and the same restore then brings the change back.
TEST_F(VolumeRestore, AChangeOfTheVolumeBeforeTheSwitchEndsTheRestoreWithTheChangeInUse) {
    struct Case {
        const char* what;
        bool encrypted;
        const char* fault;  // where the restore is stopped while the data changes
    };
    const std::vector<Case> cases = {
        {"plain, a file changed while the copy reads it", false, "treecopy.file-chunk-written@2"},
        {"plain, a file written after the copy", false, "volume-restore.copied"},
        {"encrypted, a file written after the copy", true, "volume-restore.copied"},
    };
    const std::string passphrase = "correct horse battery staple";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder("Changed-" + std::to_string(++n));
        smallTree(path);
        writeFile(path + "/big.bin", std::string(3 * 1048576 + 17, 'b'));
        std::optional<APFSVolumeEncryption::Credentials> encryption;
        if (c.encrypted) encryption = APFSVolumeEncryption::Credentials{passphrase, true};
        auto migrator = makeMigrator(encryption);
        const auto moved = onItsOwnVolume(path, *migrator, "Changed");
        const std::string uuid = moved.record.volumeUUID;
        ASSERT_TRUE(isMountPoint(path));

        const auto status = exitAfterPauseAt(
            c.fault,
            [&] {
                try {
                    makeMigrator()->restoreAndComplete(moved.record, 0, {});
                } catch (...) {
                    ::_exit(1);
                }
            },
            [&] { std::ofstream(path + "/big.bin", std::ios::binary | std::ios::app) << "changed"; });
        ASSERT_TRUE(status) << "never stopped there";
        EXPECT_EQ(*status, 1) << "the restore went on without the change";
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), uuid) << "the volume is not over the folder";
        const std::string data = readFile(path + "/big.bin");
        EXPECT_EQ(data.substr(data.size() - 7), "changed") << "the change is not in use";
        EXPECT_TRUE(store.record(path)) << "the mount left the journal";
        EXPECT_FALSE(restoreOf(path)) << "a record of the refused restore is left";
        EXPECT_TRUE(listedNamesStartingWith(path_components::parent(path), ".moorwick-restore-staging-").empty());
        EXPECT_TRUE(!exists(dir / "support/mounts") || listedNamesStartingWith(dir / "support/mounts", "recovery-").empty());

        EXPECT_EQ(errorText([&] { makeMigrator()->restoreAndComplete(*store.record(path), 0, {}); }), "");
        EXPECT_FALSE(isMountPoint(path));
        EXPECT_EQ(readFile(path + "/big.bin"), data) << "the next restore carries the change";
    }
}

// The volume is checked once, read-only: from that check to the switch
// nothing can write to it, so no write is left on the retained volume alone.
TEST_F(VolumeRestore, NothingWritesIntoTheVolumeBetweenItsCheckAndTheSwitch) {
    const std::string path = folder("Checked");
    smallTree(path);
    auto migrator = makeMigrator();
    const auto moved = onItsOwnVolume(path, *migrator, "Checked");
    const TreeCopySnapshot onVolume = baselineOf(*store.transfer(moved.operationID));
    bool written = false;
    const auto status = appendWhilePausedAt(
        "volume-restore.verified", [&] { makeMigrator()->restoreAndComplete(moved.record, 0, {}); },
        path + "/data.txt", written);
    ASSERT_TRUE(status) << "never stopped there";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(written) << "the volume could still be written after its check";
    EXPECT_FALSE(isMountPoint(path));
    expectCopyOf(path, onVolume, "the restored folder");
}

// The volume is made read-only and checked while the copy is forced to
// storage: when the forced write fails after that check, the copy is not
// the data and the volume over the folder is again, writable as it was.
TEST_F(VolumeRestore, ACopyWhoseForcedWriteFailsLeavesTheVolumeInUseAndWritable) {
    const std::string path = folder("Unforced");
    smallTree(path);
    auto migrator = makeMigrator();
    const auto moved = onItsOwnVolume(path, *migrator, "Unforced");
    const TreeCopySnapshot onVolume = baselineOf(*store.transfer(moved.operationID));
    ASSERT_TRUE(isMountPoint(path));
    {
        files::FaultingFileSystem faulting(dir / "home");
        files::ScopedFileSystem installed(faulting);
        faulting.arm({files::FaultingFileSystem::Fault::error, EIO, 1, "syncfs"});
        EXPECT_THROW(makeMigrator()->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt), Error);
        EXPECT_TRUE(faulting.injected()) << "the copy was never forced";
    }
    EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), moved.record.volumeUUID)
        << "the volume is not over the folder";
    struct statvfs mounted{};
    ASSERT_EQ(::statvfs(path.c_str(), &mounted), 0);
    EXPECT_FALSE(mounted.f_flag & ST_RDONLY) << "the volume in use was left read-only";
    expectCopyOf(path, onVolume, "the data on the volume");
    const auto transfer = restoreOf(path);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->phase, Phase::needsRecovery);
}
