// An interrupted volume restore that was still preparing its copy, on real
// volumes of the world: the ledger and entry proofs refuse every journal or
// disk state that is not the current, unswitched attempt; a cancel removes
// the partial local copy only as far as it matches the partial snapshot it
// journaled first, and a cancel killed in the middle of the removal is
// finished by the next one; refusals remove nothing; a complete copy is
// promoted, an incomplete one is not; the source honours ownership only
// while the preparation's operation runs.
#include "core/fs/TreeCopyError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;
using Failure = DataOperationSafetyFailure;
using Flag = Migrator::Volumes::MountFlag;
using MigrationError = Migrator::MigrationError;

namespace {

TreeCopySnapshot decoded(const plist::Data& bytes) {
    return baseline_file::decode(bytes);
}

// The text of the ledger's refusal for a folder.
std::string journalChanged(const std::string& path) {
    // The ledger check wraps the conflict in RecoveryJournalChanged, whereas the entry and mount
    // checks further down are compared with the bare conflict text, so the expected text also
    // tells which proof refused.
    return localizedDescription(RecoveryJournalChanged(Failure::conflict(path)));
}

// Returns an empty string when the call fails in the expected way and otherwise says what happened
// instead, so that EXPECT_EQ with "" prints the actual failure. The tree-copy handler stands
// before the general one so that a wrong case is reported as such. An exception of another type
// passes through to the test.
std::string treeCopyCase(const std::function<void()>& call, TreeCopyError::Case expected) {
    try {
        call();
    } catch (const TreeCopyError& e) {
        return e.errorCase() == expected ? "" : "another tree-copy failure: " + localizedDescription(e);
    } catch (const Error& e) {
        return "another failure: " + localizedDescription(e);
    }
    return "no failure";
}

// Gives each test its own temporary home, journal and disk. The migrator works on the same store
// and disk objects the tests inspect, while the killed runs leave their state only in the journal
// file and on the volumes, from where the tests read it back.
class VolumePreparation : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests can take the disk for
        // granted.
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Preparation Disk", "512M");
        // A fatal failure inside a helper returns only from that helper. The wrapper makes SetUp
        // stop here too, before a migrator is built on folders that are not there.
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        migrator = makeMigrator({});
    }

    std::unique_ptr<Migrator> makeMigrator(std::function<bool(const std::string&)> isMountPoint) {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        // The given function replaces the configuration's own mount-point test, which lets a test
        // answer for chosen paths or notice when a path is asked about.
        c.isMountPoint = std::move(isMountPoint);
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }

    // The transfer is a copy of the journal's record as the kill left it. It does not follow later
    // writes, so once a cancel has journaled something, a test has to read the record again or the
    // ledger check refuses the old copy.
    struct Interrupted {
        std::string path;
        ContainerMountRecord mount;
        TreeCopySnapshot onVolume;  // the data as it is on its volume
        DataTransferRecord transfer;
    };
    // A folder moved onto its own volume, then a restore of it killed at
    // `fault` with the volume unmounted first (so the restore reads it at its
    // private recovery mount point).
    Interrupted interruptedRestore(const std::string& name, const std::string& fault) {
        // The checks in here are EXPECT and not ASSERT because the function returns a value, and a
        // fatal assertion can only return void. A failed step therefore runs on, and later checks
        // may fail as a consequence.
        Interrupted r;
        r.path = folder(name);
        EXPECT_EQ(::mkdir(r.path.c_str(), 0755), 0);
        writeFile(r.path + "/data.txt", std::string(4096, 'd'));
        EXPECT_EQ(::mkdir((r.path + "/nested").c_str(), 0700), 0);
        // The nested files give the copy something below its root that can be missing: several
        // tests take other.txt out of the copy to make it incomplete while the rest still matches.
        writeFile(r.path + "/nested/deep.txt", "deep", 0600);
        writeFile(r.path + "/nested/other.txt", "other", 0600);
        DataDirItem item;
        item.path = r.path;
        item.type = DataDirType::applicationSupport;
        const auto moved = migrator->migrate(item, "/Volumes/" + diskName, name, "com.example." + name, {}, std::nullopt);
        r.mount = moved.record;
        // Taken from the finished migration's verified baseline, before the restore starts. This
        // is the reference that shows the volume's data survived the kill, the cancel or the
        // restart.
        r.onVolume = decoded(*store.transfer(moved.operationID)->baseline->load());
        disk->unmount(r.path, false);
        // The run must take place in a process of its own, since _exit would otherwise end the
        // whole test program. If the restore throws instead of dying, _exit keeps that process
        // from unwinding into the rest of the test.
        EXPECT_TRUE(killedAt(fault, [&] {
            try {
                migrator->restoreRetainingOriginal(r.mount, 0, {}, std::nullopt);
            } catch (...) {
                ::_exit(3);
            }
        })) << "the restore dies at " << fault;
        // What the killed process held in memory is gone, so its record is looked up in the
        // journal. The direction has to be compared as well, because the migration of the same
        // folder has the same original path.
        for (const auto& t : store.transfers())
            if (t.direction == Direction::restore && t.originalPath == r.path) r.transfer = t;
        // A default record has no operation ID, so an empty one here means that the loop found no
        // restore of this folder.
        EXPECT_FALSE(r.transfer.operationID.empty()) << "the restore is journaled";
        return r;
    }
    // What another process writing the journal does.
    void rewriteJournal(const std::function<void(ContainerMountStore::Document&)>& change) {
        // Goes around the store and works on the file itself, so the change reaches the migrator
        // as it would from outside. The journal file must exist already, as the read result is
        // dereferenced unchecked.
        auto document = ContainerMountStore::Document::decode(*plist::Value::tryReadFile(store.filePath()));
        change(document);
        // Binary, as the store writes it: a date keeps its fractions of a second.
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
    }
    ContainerMountStore::Document journal() {
        return ContainerMountStore::Document::decode(*plist::Value::tryReadFile(store.filePath()));
    }
    // The name a removal gives the copy, in the same folder as the staging path: staging at /a/s
    // and operation X give /a/.moorwick-deleting-X. The record must have a staging path.
    std::string deletingName(const DataTransferRecord& t) {
        return path_components::appending(path_components::parent(*t.stagingPath),
                                          ".moorwick-deleting-" + t.operationID);
    }
    // Where the volume is now, if mounted.
    std::string mountedAt(const std::string& uuid) { return disk->volumeInfo(uuid).mountPoint.value_or(""); }

    // The order of these members matters: the store's path is built from the directory, and the
    // migrator works on the store and the disk. Members are destroyed in reverse order, so the
    // migrator goes first and the directory last.
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
    std::unique_ptr<Migrator> migrator;
};

}  // namespace

TEST_F(VolumePreparation, TheLedgerAcceptsOnlyTheCurrentUnfollowedPreparation) {
    // Dying at this point leaves the whole copy on the disk while the record is still in the
    // copying phase, which is the state a preparation can be resumed or cancelled from.
    const auto r = interruptedRestore("Ledger", "volume-restore.copied");
    const DataTransferRecord& current = r.transfer;
    ASSERT_EQ(current.phase, Phase::copying);
    // The untouched record has to pass first. Without this, the refusals below could come from the
    // setup and not from the one thing each case changes.
    EXPECT_EQ(
        errorText([&] { ContainerVolumeMigrator::Preparation(migrator->volumes()).requirePreparationLedger(current); }),
        "");

    // The argument is not what the journal holds, or is no preparation.
    struct Case {
        const char* what;
        std::function<void(DataTransferRecord&)> change;
    };
    // Each case changes a copy of the record in one respect while the journal stays as it is. The
    // last one dereferences the recovery mount record, so it depends on the interrupted restore
    // having journaled one.
    const std::vector<Case> cases = {
        {"verified", [](auto& t) { t.phase = Phase::verified; }},
        {"carrying a verified baseline", [](auto& t) { t.baseline = t.sourceBaseline; }},
        {"rolled back", [](auto& t) { t.rollbackCompletedAt = plist::Date{}; }},
        {"in link mode", [](auto& t) { t.mode = DataTransferRecord::Mode::symlink; }},
        {"one field from the journal's", [](auto& t) { t.phase = Phase::needsRecovery; }},
        {"another recovery mount record", [](auto& t) { t.recoveryMountRecord->volumeName += " 2"; }},
    };
    for (const auto& c : cases) {
        DataTransferRecord changed = current;
        c.change(changed);
        EXPECT_EQ(errorText([&] {
                      ContainerVolumeMigrator::Preparation(migrator->volumes()).requirePreparationLedger(changed);
                  }),
                  journalChanged(r.path))
            << c.what;
    }

    // The journal's side: the mount record of the folder.
    const auto original = journal();
    // Changes only the interrupted restore's record; the finished migration of the same folder may
    // be in the document too and must stay as it was.
    const auto forRestore = [&](ContainerMountStore::Document& d, const std::function<void(DataTransferRecord&)>& f) {
        for (auto& t : d.transfers)
            if (t.operationID == current.operationID) f(t);
    };
    struct JournalCase {
        const char* what;
        std::function<void(ContainerMountStore::Document&)> change;
        bool passes;
    };
    // The first two cases both drop the recovery mount record and differ only in the volume UUID
    // of the folder's mount record. The same UUID in lower case passes and another UUID is
    // refused, so UUIDs are compared without regard to letter case.
    const std::vector<JournalCase> journalCases = {
        {"the volume UUID in other letters, no recovery mount record",
         [&](auto& d) {
             d.mounts.front().volumeUUID = ascii_case::lowercased(d.mounts.front().volumeUUID);
             forRestore(d, [](auto& t) { t.recoveryMountRecord.reset(); });
         },
         true},
        {"another volume at the folder",
         [&](auto& d) {
             d.mounts.front().volumeUUID = "0E0E0E0E-1111-2222-3333-444455556666";
             forRestore(d, [](auto& t) { t.recoveryMountRecord.reset(); });
         },
         false},
        {"no mount record for the folder", [](auto& d) { d.mounts.clear(); }, false},
    };
    for (const auto& c : journalCases) {
        // The same change is made twice, to the file and to a document in memory, so that the
        // expected record can be taken from the latter even when the store refuses to read the
        // file. A change must therefore give the same result each time it runs.
        rewriteJournal(c.change);
        auto document = original;
        c.change(document);
        // The argument is the record as the changed journal holds it. Passing the unchanged one
        // would have the check refuse a difference between record and journal before the mount
        // record had any say.
        DataTransferRecord stored = current;
        for (const auto& t : document.transfers)
            if (t.operationID == current.operationID) stored = t;
        // A state the journal itself refuses to read is refused with the store's own error.
        const std::string unreadable = errorText([&] { store.transfers(); });
        // The three outcomes in order of precedence: a journal that cannot be read gives the
        // store's own error, a passing case gives no error, and anything else gives the ledger's
        // refusal for the folder.
        const std::string expected = !unreadable.empty() ? unreadable : c.passes ? "" : journalChanged(r.path);
        EXPECT_EQ(errorText([&] {
                      ContainerVolumeMigrator::Preparation(migrator->volumes()).requirePreparationLedger(stored);
                  }),
                  expected)
            << c.what;
        // Each case starts from the original journal, so the changes do not add up from one case
        // to the next.
        rewriteJournal([&](auto& d) { d = original; });
    }
    EXPECT_EQ(
        errorText([&] { ContainerVolumeMigrator::Preparation(migrator->volumes()).requirePreparationLedger(current); }),
        "")
        << "the journal is back";
}

TEST_F(VolumePreparation, TheEntryCountsAsUnswitchedOnlyInTheStatesAPreparationLeaves) {
    // The checks on a record as a restore of `entry` and a migration of it
    // would hold it; only the disk is looked at.
    const std::string entry = folder("Entry");
    const std::string backup = folder(".moorwick-migration-backup-Entry-1");
    const std::string volume = "1A2B3C4D-0000-1111-2222-333344445555";
    // Stands in for the mount table: a path counts as mounted when it is in this set. The
    // migrator's function holds it by reference, so a case can add a path after the migrator was
    // built, and no real volume has to be mounted.
    std::set<std::string> mountPoints;
    auto checks = makeMigrator([&](const std::string& p) { return mountPoints.count(p) > 0; });

    DataTransferRecord restore;
    restore.operationID = uuid_text::random();
    restore.direction = Direction::restore;
    restore.originalPath = entry;
    restore.sourceIdentity.volumeUUID = volume;
    // Shares the operation ID and volume with the restore and differs in its direction and backup
    // path. The cases add the source identity where they need one, because it depends on the
    // folder they create.
    DataTransferRecord migrate = restore;
    migrate.direction = Direction::migrate;
    migrate.backupPath = backup;

    const auto conflict = localizedDescription(Failure::conflict(entry));
    const auto entryText = [&](const DataTransferRecord& t) {
        return errorText(
            [&] { ContainerVolumeMigrator::Preparation(checks->volumes()).requireUnswitchedMountEntry(t); });
    };
    // The backup can be a folder that the entry links to. remove_all deletes a symbolic link
    // itself and does not follow it, so both calls are needed to clear the disk between cases.
    const auto reset = [&] { std::filesystem::remove_all(entry); std::filesystem::remove_all(backup); };

    struct Case {
        const char* what;
        // An ASSERT in one of these functions only leaves that function. The check on the entry
        // still runs afterwards, on whatever state was reached.
        std::function<void(DataTransferRecord&)> arrange;  // builds the disk, may adjust the record
        bool passes;
        // Restore cases leave this out. In the table a second flag after the expected result marks
        // a migration, so "true, true" is a migration that passes and "false, true" one that is
        // refused.
        bool isMigrate = false;
    };
    const std::vector<Case> cases = {
        {"restore: nothing at the entry", [](auto&) {}, true},
        {"restore: an empty folder", [&](auto&) { ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0); }, true},
        {"restore: a folder with something in it",
         [&](auto&) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             writeFile(entry + "/x", "x");
         },
         false},
        {"restore: an empty mount-point folder (0500)", [&](auto&) { ASSERT_EQ(::mkdir(entry.c_str(), 0500), 0); }, true},
        {"restore: an empty folder with no permissions",
         [&](auto&) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0), 0);
             ::chmod(entry.c_str(), 0);
         },
         true},
        {"restore: the restored copy already in place",
         [&](auto& t) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             // On the disk this is the same empty folder that passes above. Only the recorded
             // destination identity differs: it says the folder is the restored copy, so the
             // switch has already happened.
             t.destinationIdentity = DataPathIdentity::capture(entry);
         },
         false},
        {"restore: a regular file", [&](auto&) { writeFile(entry, "file"); }, false},
        {"restore: a symbolic link to an empty folder",
         [&](auto&) {
             // The link leads to an empty folder, which would pass if it were the entry itself. A
             // check that followed the link would accept it.
             ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
             ASSERT_EQ(::symlink(backup.c_str(), entry.c_str()), 0);
         },
         false},
        {"restore: a mount of another volume",
         [&](auto&) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             // The folder is empty and would pass; the faked mount is the only reason for the
             // refusal.
             mountPoints.insert(entry);
         },
         false},
        {"migrate: the original folder, nothing moved aside",
         [&](auto& t) {
             // A migration's entry passes with contents or without, as long as it is the recorded
             // source folder and nothing exists at the backup path. The identity is captured after
             // mkdir because it belongs to this very folder.
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             t.sourceIdentity = DataPathIdentity::capture(entry);
         },
         true, true},
        {"migrate: the original already moved aside",
         [&](auto& t) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             // The entry still has the recorded identity here, so the refusal comes from the
             // backup path being taken.
             ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
             t.sourceIdentity = DataPathIdentity::capture(entry);
         },
         false, true},
        {"migrate: no backup path recorded",
         [&](auto& t) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             t.sourceIdentity = DataPathIdentity::capture(entry);
             // The entry is the recorded folder and nothing was moved, but without a backup path
             // that second part cannot be proven, and the unproven state is refused.
             t.backupPath.reset();
         },
         false, true},
        {"migrate: another folder in its place",
         [&](auto& t) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             // The recorded original lives on elsewhere; the entry is another folder.
             t.sourceIdentity = DataPathIdentity::capture(path_components::parent(entry));
         },
         false, true},
        {"migrate: the entry already a mount point",
         [&](auto& t) {
             ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
             // The identity is captured so that it matches, which leaves the mount as the only
             // thing wrong with the entry.
             t.sourceIdentity = DataPathIdentity::capture(entry);
             mountPoints.insert(entry);
         },
         false, true},
        {"migrate: a symbolic link",
         [&](auto& t) {
             ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
             // The identity is that of the folder behind the link, so a check that followed the
             // link would find the recorded source.
             t.sourceIdentity = DataPathIdentity::capture(backup);
             ASSERT_EQ(::symlink(backup.c_str(), entry.c_str()), 0);
             // The link's target uses the usual backup path, and its existence alone would cause a
             // refusal. Naming a path where nothing exists leaves the link as the reason.
             t.backupPath = entry + "-elsewhere";
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        mountPoints.clear();
        DataTransferRecord t = c.isMigrate ? migrate : restore;
        c.arrange(t);
        EXPECT_EQ(entryText(t), c.passes ? "" : conflict);
    }
    // The folder a volume leaves behind is proven through a lease, which
    // gives it the mount-point mode.
    reset();
    ASSERT_EQ(::mkdir(entry.c_str(), 0), 0);
    ::chmod(entry.c_str(), 0);
    // This check is not read-only: the folder goes in with mode 0 and comes out with 0500,
    // although it passes and the entry remains an empty folder.
    EXPECT_EQ(entryText(restore), "");
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    reset();
}

TEST_F(VolumePreparation, ACancelKilledWhileRemovingThePartialCopyIsFinishedByTheNextOne) {
    // Killed right after a file went under the removal's name; then, in the
    // second case, the drive also loses power and brings the volume back
    // where the system mounts it.
    struct Case {
        const char* what;
        const char* fault;
        bool powerCut;
    };
    const std::vector<Case> cases = {
        {"killed", "treecopy.removal.renamed@2", false},
        {"killed, then the drive's power cut", "treecopy.removal.renamed@1", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The number gives each round a folder and a volume of its own, Killed1 and Killed2,
        // because the folder and volume of the first round are still there in the second.
        auto r = interruptedRestore("Killed" + std::to_string(++n), "volume-restore.copied");
        const std::string staging = *r.transfer.stagingPath;
        ASSERT_TRUE(exists(staging));
        // The copy was cut short: part of it never arrived.
        ASSERT_EQ(::unlink((staging + "/nested/other.txt").c_str()), 0);
        const std::string recovery = *r.transfer.backupPath;

        ASSERT_TRUE(killedAt(c.fault, [&] {
            try {
                // The false asks for the copy to be removed; with true, as in the test of cancels
                // without removal, the copy and the volume are kept and noted in the journal.
                ContainerVolumeMigrator::Preparation(migrator->volumes())
                    .cancelPreparationUsingOwners(r.transfer, false);
            } catch (...) {
                ::_exit(3);
            }
        }));
        // Read from the store because the killed process wrote to the journal after r.transfer was
        // taken. This newer record is also the one the next cancel must be given.
        const auto halfway = store.transfer(r.transfer.operationID);
        ASSERT_TRUE(halfway) << "the record stays until the copy is gone";
        ASSERT_TRUE(halfway->preparationRemovalBaseline) << "the partial snapshot was journaled before any removal";
        EXPECT_EQ(halfway->preparationRemovalParentIdentity, r.transfer.preparationParentIdentity);
        // Where the kill leaves the rest of the copy is not fixed: it can be under the staging
        // name or under the removal's name, and the next cancel has to cope with either.
        EXPECT_TRUE(exists(staging) || exists(deletingName(r.transfer))) << "part of the copy is left";
        expectCopyOf(mountedAt(r.mount.volumeUUID), r.onVolume, "the volume is untouched");
        if (c.powerCut) {
            host({"disk", "power-cut", diskName});
            // Fatal, because an empty mount point would make the comparison after it look at no
            // folder at all.
            ASSERT_FALSE(mountedAt(r.mount.volumeUUID).empty()) << "the drive's volumes come back after the cut";
            expectCopyOf(mountedAt(r.mount.volumeUUID), r.onVolume, "the volume after the cut");
        }

        // The next cancel finishes against the journaled snapshot.
        EXPECT_EQ(
            errorText([&] {
                // Passing r.transfer here would be refused: it lacks the removal snapshot that the
                // journal now holds, and the ledger accepts only a record equal to the journal's.
                ContainerVolumeMigrator::Preparation(migrator->volumes()).cancelPreparationUsingOwners(*halfway, false);
            }),
            "");
        EXPECT_FALSE(store.transfer(r.transfer.operationID)) << "the attempt is ended";
        EXPECT_FALSE(exists(staging));
        EXPECT_FALSE(exists(deletingName(r.transfer)));
        // The exact names were checked just before. Looking for the prefixes also catches remains
        // that were left beside the copy under some other ending.
        for (const char* prefix : {".moorwick-deleting-", ".moorwick-restore-staging-"})
            EXPECT_TRUE(listedNamesStartingWith(path_components::parent(staging), prefix).empty()) << prefix;
        EXPECT_FALSE(exists(recovery)) << "the private recovery mount is released";
        EXPECT_TRUE(store.record(r.path)) << "the folder stays journaled on its volume";
        EXPECT_TRUE(journal().preservedMaterials.empty());

        // Nothing was lost: the volume, mounted at the folder, holds all the data.
        if (!DataOperationSafety::isMountPoint(r.path)) migrator->mountRecordedVolume(*store.record(r.path));
        expectCopyOf(r.path, r.onVolume, "the data on its volume, back at the folder");
    }
}

TEST_F(VolumePreparation, ACancelRemovesNothingItCannotProveAndResumesOnceItCan) {
    auto r = interruptedRestore("Refused", "volume-restore.copied");
    const std::string staging = *r.transfer.stagingPath;
    const std::string deleting = deletingName(r.transfer);
    const TreeCopySnapshot copy = scan(staging);
    // Reads the record again on each call, since an earlier cancel in this test may have journaled
    // its snapshot. It can be used only while the record exists, as the result is dereferenced.
    const auto cancel = [&] {
        ContainerVolumeMigrator::Preparation(migrator->volumes())
            .cancelPreparationUsingOwners(*store.transfer(r.transfer.operationID), false);
    };
    // A refusal has to leave both halves in place: the copy as it was scanned at the start, and
    // the record without which a later cancel would have nothing to resume.
    const auto copyKept = [&](const char* what) {
        expectCopyOf(staging, copy, what);
        EXPECT_TRUE(store.transfer(r.transfer.operationID)) << what;
    };

    // The copy under both of its names: neither can be trusted.
    ASSERT_EQ(::mkdir(deleting.c_str(), 0700), 0);
    // Both names exist at once, although a rename leaves only one of them. The empty folder under
    // the removal's name must survive as well, which is checked before the test removes it.
    EXPECT_EQ(treeCopyCase(cancel, TreeCopyError::Case::sourceChanged), "");
    copyKept("both names");
    EXPECT_TRUE(exists(deleting));
    ASSERT_EQ(::rmdir(deleting.c_str()), 0);

    // A link in the copy's place.
    const std::string aside = staging + "-aside";
    // The real copy is kept intact behind the link. Had the cancel followed the link, the
    // comparison after the copy is moved back would show what it removed.
    ASSERT_EQ(::rename(staging.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(aside.c_str(), staging.c_str()), 0);
    EXPECT_EQ(errorText(cancel), localizedDescription(Failure::conflict(staging)));
    ASSERT_EQ(::unlink(staging.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), staging.c_str()), 0);
    copyKept("a link in its place");
    // The refusal came before the partial snapshot was journaled, so the next attempt still starts
    // from a snapshot taken of the real copy.
    EXPECT_FALSE(store.transfer(r.transfer.operationID)->preparationRemovalBaseline);

    // A name the partial snapshot does not know appears after it was journaled.
    ASSERT_TRUE(killedAt("volume-cancel.removalRecorded", [&] {
        try {
            cancel();
        } catch (...) {
            ::_exit(3);
        }
    }));
    ASSERT_TRUE(store.transfer(r.transfer.operationID)->preparationRemovalBaseline);
    writeFile(staging + "/written-later.txt", "not the copy's");
    // The file is in the folder but not in the journaled snapshot, so the proof fails before
    // anything is removed. A cancel that scanned the copy afresh would have taken the file for
    // part of it and deleted it.
    EXPECT_EQ(treeCopyCase(cancel, TreeCopyError::Case::verificationFailed), "");
    EXPECT_TRUE(exists(staging + "/written-later.txt"));
    EXPECT_TRUE(store.transfer(r.transfer.operationID)->preparationRemovalBaseline) << "the snapshot stays";
    ASSERT_EQ(::unlink((staging + "/written-later.txt").c_str()), 0);
    // Comes after the unlink, because the scan it compares with was taken before the stranger's
    // file existed.
    copyKept("an unknown name at the root");

    // Once the stranger is gone, the resumed cancel finishes.
    EXPECT_EQ(errorText(cancel), "");
    EXPECT_FALSE(store.transfer(r.transfer.operationID));
    EXPECT_FALSE(exists(staging));
}

TEST_F(VolumePreparation, CancelsThatNeedNoRemoval) {
    // Nothing was copied yet: the attempt ends without the source being touched.
    auto early = interruptedRestore("Early", "volume-restore.begun");
    // This early kill comes before the source was scanned and before a staging folder was made, so
    // there is nothing to prove and nothing to remove.
    ASSERT_FALSE(early.transfer.sourceBaseline);
    ASSERT_FALSE(exists(*early.transfer.stagingPath));
    // This may be empty, as the volume was unmounted before the restore started. The check below
    // asks only that the cancel leaves the mount state as it found it.
    const std::string before = mountedAt(early.mount.volumeUUID);
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes())
                      .cancelPreparationUsingOwners(early.transfer, false);
              }),
              "");
    EXPECT_FALSE(store.transfer(early.transfer.operationID));
    EXPECT_EQ(mountedAt(early.mount.volumeUUID), before) << "the source was neither mounted nor moved";

    // Preserving: the volume and the copy stay, the journal remembers them.
    auto kept = interruptedRestore("Kept", "volume-restore.copied");
    const std::string staging = *kept.transfer.stagingPath;
    const TreeCopySnapshot copy = scan(staging);
    EXPECT_EQ(
        errorText([&] {
            // With true the attempt still ends and its record goes, but the copy stays on the disk
            // and the journal gets an entry for the preserved material in its place.
            ContainerVolumeMigrator::Preparation(migrator->volumes()).cancelPreparationUsingOwners(kept.transfer, true);
        }),
        "");
    EXPECT_FALSE(store.transfer(kept.transfer.operationID));
    expectCopyOf(staging, copy, "the copy is kept");
    const auto materials = journal().preservedMaterials;
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials.front().originalPath, kept.path);
    // The journal holds the reason as already localized text, so the expected value goes through
    // the same lookup and the comparison holds in whichever language the test runs.
    EXPECT_EQ(materials.front().reason,
              localized("已结束未切换的尝试；卷和暂存材料保留在已知位置，未按卷名或路径猜测并删除。"));
    EXPECT_FALSE(exists(*kept.transfer.backupPath)) << "the private recovery mount is released";
    migrator->mountRecordedVolume(*store.record(kept.path));
    expectCopyOf(kept.path, kept.onVolume, "the volume is untouched");

    // An unknown operation: nothing happens.
    EXPECT_EQ(errorText([&] { migrator->cancelPreparation(uuid_text::random(), false); }), "");
}

TEST_F(VolumePreparation, OnlyACompleteUnchangedCopyIsPromoted) {
    auto r = interruptedRestore("Promote", "volume-restore.copied");
    const std::string staging = *r.transfer.stagingPath;

    // A removal has begun: never promoted.
    DataTransferRecord removing = r.transfer;
    // The copy on the disk is complete, so the removal snapshot is the only obstacle. The record
    // also differs from the journal's, yet the answer expected is a plain no and not the exception
    // the ledger check throws.
    removing.preparationRemovalBaseline = r.transfer.sourceBaseline;
    EXPECT_FALSE(
        ContainerVolumeMigrator::Preparation(migrator->volumes()).promoteCompletePreparationUsingOwners(removing));

    // Incomplete: not promotable, nothing changed.
    const std::string moved = dir / "other.txt";
    // Moved out and back by rename, not deleted and rewritten: the file keeps its contents and its
    // own metadata, so the copy can still be proven complete further down.
    ASSERT_EQ(::rename((staging + "/nested/other.txt").c_str(), moved.c_str()), 0);
    EXPECT_FALSE(
        ContainerVolumeMigrator::Preparation(migrator->volumes()).promoteCompletePreparationUsingOwners(r.transfer));
    // An incomplete copy gives an empty result without touching the journal, so the same record
    // can be used again for the promotion that succeeds.
    EXPECT_EQ(store.transfer(r.transfer.operationID), r.transfer);
    ASSERT_EQ(::rename(moved.c_str(), (staging + "/nested/other.txt").c_str()), 0);

    // Complete: verified, with the source as the restore's backup.
    const auto promoted =
        ContainerVolumeMigrator::Preparation(migrator->volumes()).promoteCompletePreparationUsingOwners(r.transfer);
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->phase, Phase::verified);
    // The source's baseline becomes the verified one because the copy was found equal to it. For a
    // restore the volume it was read from takes the role of the backup, hence the source identity
    // as backup identity.
    EXPECT_EQ(promoted->baseline, r.transfer.sourceBaseline);
    EXPECT_EQ(promoted->backupIdentity, r.transfer.sourceIdentity);
    EXPECT_FALSE(promoted->recoverableReason);
    // The returned record is the one that was journaled, so a caller can carry on with it without
    // reading the store again.
    EXPECT_EQ(store.transfer(r.transfer.operationID), promoted);
}

TEST_F(VolumePreparation, TheRestoreMountIsPutBackAndReleasedOnlyWhenItIsTheRecordedOne) {
    auto r = interruptedRestore("Release", "volume-restore.copied");
    const std::string recovery = *r.transfer.backupPath;
    const std::string mounts = path_components::parent(recovery);
    ASSERT_TRUE(DataOperationSafety::isMountPoint(recovery));
    // These are the mount's real flags at this moment. They serve below as the recorded original,
    // first unchanged and then with one more bit set.
    const auto flags = DiskUtility::mountFlags(recovery);
    ASSERT_TRUE(flags);

    // The ownership put-back: nothing to do where nothing is mounted or the
    // mount is already as it was; a mount changed otherwise is not ours.
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes())
                      .restoreFreshPreparationOwnership(r.transfer, r.path + "-absent", 0);
              }),
              "");
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes())
                      .restoreFreshPreparationOwnership(r.transfer, recovery, *flags);
              }),
              "");
    // The flags differ in the read-only bit and not in ownership. The put-back only undoes a
    // change of ownership, so this mount is refused and left as it is.
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes())
                      .restoreFreshPreparationOwnership(r.transfer, recovery,
                                                        *flags | Migrator::Volumes::MountFlag::readOnly);
              }),
              localizedDescription(Failure::conflict(recovery)));
    EXPECT_TRUE(DataOperationSafety::isMountPoint(recovery)) << "nothing remounted";

    // The staging mount root replaced: refused before anything is unmounted or removed.
    disk->unmount(recovery, false);
    // The unmount leaves the folder that served as mount point behind. The folder swaps below need
    // it, and they could not be done with a volume mounted on it.
    ASSERT_TRUE(exists(recovery));
    const std::string aside = mounts + "-aside";
    ASSERT_EQ(::rename(mounts.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(mounts.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(recovery.c_str(), 0700), 0);
    // Both the root and the recovery folder inside it are new here, so either would fail its
    // identity check. That the conflict names the root shows it is looked at first.
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).releasePrivateRestoreMount(r.transfer);
              }),
              localizedDescription(Failure::conflict(mounts)));
    EXPECT_TRUE(exists(recovery));
    ASSERT_EQ(::rmdir(recovery.c_str()), 0);
    ASSERT_EQ(::rmdir(mounts.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), mounts.c_str()), 0);

    // An empty folder at the mount point that is not the recorded one stays
    // (made while the recorded one still exists, so it cannot reuse its inode).
    const std::string replacement = recovery + "-new";
    ASSERT_EQ(::mkdir(replacement.c_str(), 0700), 0);
    ASSERT_EQ(::rmdir(recovery.c_str()), 0);
    ASSERT_EQ(::rename(replacement.c_str(), recovery.c_str()), 0);
    // The root is the recorded one again, so the conflict now names the recovery folder: it has
    // the right path and is empty, but it is another folder than the one journaled.
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).releasePrivateRestoreMount(r.transfer);
              }),
              localizedDescription(Failure::conflict(recovery)));
    EXPECT_TRUE(exists(recovery));
}

TEST_F(VolumePreparation, AMigrationsSourceIsItsFolderProvenUnchanged) {
    // A migration killed once its copy was made: the source is the folder.
    const auto interruptedMigration = [&](const std::string& name) {
        const std::string path = folder(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'm'));
        EXPECT_TRUE(killedAt("volume-migrate.copied", [&] {
            DataDirItem item;
            item.path = path;
            item.type = DataDirType::applicationSupport;
            try {
                migrator->migrate(item, "/Volumes/" + diskName, name, "com.example." + name, {}, std::nullopt);
            } catch (...) {
                ::_exit(3);
            }
        }));
        DataTransferRecord found;
        for (const auto& t : store.transfers())
            if (t.originalPath == path) found = t;
        EXPECT_EQ(found.phase, Phase::copying);
        return found;
    };

    // Complete and unchanged: its folder is the source, and the copy is promoted.
    const DataTransferRecord complete = interruptedMigration("Complete");
    // For a migration no volume is mounted to reach the source; the answer is the folder itself.
    // The true asks for its contents to be compared with the baseline as well.
    EXPECT_EQ(ContainerVolumeMigrator::Preparation(migrator->volumes()).mountPreparationSource(complete, true),
              complete.originalPath);
    const auto promoted =
        ContainerVolumeMigrator::Preparation(migrator->volumes()).promoteCompletePreparationUsingOwners(complete);
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->phase, Phase::verified);
    EXPECT_EQ(promoted->backupIdentity, complete.backupIdentity) << "a migration keeps its own";
    EXPECT_EQ(errorText([&] {
                  // The variable still holds the record from before the promotion, while the
                  // journal's is verified by now. The ledger check refuses it even though the
                  // folder itself has not changed.
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).mountPreparationSource(complete, false);
              }),
              journalChanged(complete.originalPath))
        << "no longer a preparation";

    // The new volume no longer mounted at its staging place: not promotable.
    const DataTransferRecord unmounted = interruptedMigration("Unmounted");
    // The copy lives on the new volume, so once that is unmounted there is nothing at the
    // preparation path to compare. The answer is again an empty result with the record unchanged,
    // not an error.
    disk->unmount(*unmounted.preparationPath, false);
    EXPECT_FALSE(
        ContainerVolumeMigrator::Preparation(migrator->volumes()).promoteCompletePreparationUsingOwners(unmounted));
    EXPECT_EQ(store.transfer(unmounted.operationID), unmounted);

    // A folder changed since the copy began fails the check with contents.
    writeFile(unmounted.originalPath + "/later.txt", "later");
    EXPECT_EQ(
        treeCopyCase(
            [&] { ContainerVolumeMigrator::Preparation(migrator->volumes()).mountPreparationSource(unmounted, true); },
            TreeCopyError::Case::verificationFailed),
        "");
    // The same changed folder passes without the comparison of contents: what is proven then is
    // that it is still the recorded folder, not that nothing was written into it.
    EXPECT_EQ(ContainerVolumeMigrator::Preparation(migrator->volumes()).mountPreparationSource(unmounted, false),
              unmounted.originalPath);
}

TEST_F(VolumePreparation, TheCancelByOperationRefusesABusyFolderAndEndsTheAttemptOtherwise) {
    auto r = interruptedRestore("Busy", "volume-restore.copied");
    {
        // The claim lasts as long as this object, so it needs a name and the braces around it. A
        // temporary would give the claim up before the cancel is tried.
        const auto running = ContainerVolumeMigratorInternals::claimCompleting(*migrator, r.path);
        EXPECT_EQ(errorText([&] { migrator->cancelPreparation(r.transfer.operationID, false); }),
                  localizedDescription(Failure::occupied(r.path)));
        EXPECT_EQ(store.transfer(r.transfer.operationID), r.transfer) << "nothing done";
    }
    // Free again: the cancel, source ownership honoured, removes the copy.
    EXPECT_EQ(errorText([&] { migrator->cancelPreparation(r.transfer.operationID, false); }), "");
    EXPECT_FALSE(store.transfer(r.transfer.operationID));
    EXPECT_FALSE(exists(*r.transfer.stagingPath));
    // The cancel claims the folder itself while it works. A claim left behind would make each
    // later operation on this folder fail as occupied.
    EXPECT_TRUE(migrator->volumes().completingPaths().empty()) << "the claim goes with the cancel";
}

TEST_F(VolumePreparation, ARestartCancelsTheAttemptAndRunsItAgainUnderTheSameOperation) {
    // A restore whose copy was cut short comes back to the local disk.
    auto r = interruptedRestore("Again", "volume-restore.copied");
    // Makes the copy incomplete, so that it cannot be carried on with and the restart has to copy
    // again from the volume.
    ASSERT_EQ(::unlink((*r.transfer.stagingPath + "/nested/other.txt").c_str()), 0);
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).restartPreparation(r.transfer, {});
              }),
              "");
    // The same operation ran again: its record is switched, or closed once
    // its cleanup removed the old volume; no other operation took the folder.
    if (const auto restored = store.transfer(r.transfer.operationID)) EXPECT_TRUE(restored->isDataSwitchComplete());
    // A restart that began a new operation would show up here as a second record for the folder.
    // The check also holds when the record was closed and none is left.
    for (const auto& t : store.transfers())
        if (t.originalPath == r.path) EXPECT_EQ(t.operationID, r.transfer.operationID);
    EXPECT_FALSE(DataOperationSafety::isMountPoint(r.path));
    expectCopyOf(r.path, r.onVolume, "the data back in its folder");

    // A migration cut short while copying goes onto a new volume.
    const std::string path = folder("Onward");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/data.txt", std::string(4096, 'o'));
    // An earlier point than the "copied" one used elsewhere: the new volume exists and is
    // journaled, but the copy onto it has not been finished.
    ASSERT_TRUE(killedAt("volume-migrate.copying", [&] {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        try {
            migrator->migrate(item, "/Volumes/" + diskName, "Onward", "com.example.Onward", {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    DataTransferRecord migration;
    for (const auto& t : store.transfers())
        if (t.originalPath == path) migration = t;
    ASSERT_TRUE(migration.isPreparationRecoverable());
    ASSERT_TRUE(migration.recoveryMountRecord) << "the mount it was heading for is journaled";
    EXPECT_EQ(
        errorText([&] { ContainerVolumeMigrator::Preparation(migrator->volumes()).restartPreparation(migration, {}); }),
        "");
    if (const auto migrated = store.transfer(migration.operationID)) EXPECT_TRUE(migrated->isDataSwitchComplete());
    for (const auto& t : store.transfers())
        if (t.originalPath == path) EXPECT_EQ(t.operationID, migration.operationID);
    // The two directions end in opposite states: the restored folder above is plain again, while a
    // finished migration leaves a volume mounted over its folder.
    EXPECT_TRUE(DataOperationSafety::isMountPoint(path));
    EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'o')) << "the data on its new volume";
}

TEST_F(VolumePreparation, AMigrationCancelDeletesOnlyItsNeverActivatedVolume) {
    const std::string path = folder("Abandoned");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/data.txt", std::string(4096, 'a'));
    const TreeCopySnapshot before = scan(path);
    ASSERT_TRUE(killedAt("volume-migrate.copying", [&] {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        try {
            migrator->migrate(item, "/Volumes/" + diskName, "Abandoned", "com.example.Abandoned", {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    DataTransferRecord migration;
    for (const auto& t : store.transfers())
        if (t.originalPath == path) migration = t;
    // The UUID of the volume the attempt created ties the deletion to that one volume. Without it
    // in the journal nothing would show which volume belongs to the attempt.
    ASSERT_TRUE(migration.createdVolumeUUID);
    const std::string created = *migration.createdVolumeUUID;

    // Another process journals the volume as a folder's own: it is not the attempt's to delete.
    const auto original = journal();
    // Built from the attempt's own recovery mount record, so it names the same volume and differs
    // in the folder. To the cancel it looks as if the volume were in use for another folder.
    ContainerMountRecord claimed = *migration.recoveryMountRecord;
    claimed.mountPointPath = folder("Elsewhere");
    rewriteJournal([&](auto& d) { d.mounts.push_back(claimed); });
    const std::string refusal = errorText([&] { migrator->cancelPreparation(migration.operationID, false); });
    // The conflict names the place where the new volume was prepared, not the folder that was to
    // be moved or the other folder that claims the volume.
    EXPECT_EQ(refusal, localizedDescription(Failure::conflict(*migration.preparationPath)));
    EXPECT_TRUE(store.transfer(migration.operationID)) << "the attempt stays journaled";
    EXPECT_EQ(disk->volumeInfo(created).volumeUUID.value_or(""), created) << "the volume is kept";
    // With the foreign claim gone, the same cancel succeeds on the same volume, so the claim was
    // what stopped it.
    rewriteJournal([&](auto& d) { d = original; });

    EXPECT_EQ(errorText([&] { migrator->cancelPreparation(migration.operationID, false); }), "");
    EXPECT_FALSE(store.transfer(migration.operationID));
    // Asking for a deleted volume makes volumeInfo throw, hence any error text counts here.
    EXPECT_NE(errorText([&] { disk->volumeInfo(created); }), "") << "the never-activated volume is gone";
    EXPECT_FALSE(DataOperationSafety::isMountPoint(path));
    expectCopyOf(path, before, "the folder is as it was");
}

TEST_F(VolumePreparation, AJournalChangedByAnotherProcessStopsTheCancelBeforeItWritesOrRemoves) {
    auto r = interruptedRestore("Changed", "volume-restore.copied");
    const std::string staging = *r.transfer.stagingPath;
    const TreeCopySnapshot copy = scan(staging);
    // Right when the cancel looks at the copy, another process renames the
    // volume in the folder's mount record.
    std::function<void()> otherProcess = [&] { rewriteJournal([](auto& d) { d.mounts.front().volumeName += " (renamed)"; }); };
    auto watched = makeMigrator([&](const std::string& p) {
        // The function is taken out of the variable before it is called, so the journal is changed
        // once however often the path is asked about. The emptied variable later proves that the
        // hook was reached.
        if (p == staging && otherProcess) std::exchange(otherProcess, nullptr)();
        return DataOperationSafety::isMountPoint(p);
    });
    EXPECT_EQ(
        errorText([&] {
            ContainerVolumeMigrator::Preparation(watched->volumes()).cancelPreparationUsingOwners(r.transfer, false);
        }),
        journalChanged(r.path));
    EXPECT_FALSE(otherProcess) << "the other process ran";
    const auto kept = store.transfer(r.transfer.operationID);
    ASSERT_TRUE(kept);
    // Had the cancel written its snapshot from the document it read earlier, it would have
    // overwritten the other process's change. The journal therefore has to be compared again
    // before a write.
    EXPECT_FALSE(kept->preparationRemovalBaseline) << "the cancel wrote nothing over the other process's journal";
    expectCopyOf(staging, copy, "the copy is untouched");
}

TEST_F(VolumePreparation, ARestoreSourceMountedByTheSystemIsMovedOverTheFolderAndOneElsewhereIsRefused) {
    auto r = interruptedRestore("Moved", "volume-restore.copied");
    const std::string uuid = r.mount.volumeUUID;
    // Calls the system's tool directly, as a user or the system would mount the volume, without
    // the migrator's doing. The ASSERT leaves only this function, so the tests of the mount point
    // after each use are what stops the test.
    const auto diskutil = [&](const std::vector<std::string>& arguments) {
        ProcessCommandRunner runner;
        const auto result = runner.run("/usr/sbin/diskutil", arguments, 120);
        ASSERT_EQ(result.status, 0) << result.stderrText();
    };
    // The killed restore left the volume at its private recovery mount point. It has to come off
    // there before it can be mounted anywhere else.
    disk->unmount(*r.transfer.backupPath, false);

    // Mounted at a place that is neither the folder, the recovery mount
    // point nor the system's own: refused, nothing moved.
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    diskutil({"mount", "-mountPoint", elsewhere, uuid});
    ASSERT_EQ(mountedAt(uuid), elsewhere);
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).mountPreparationSource(r.transfer, false);
              }),
              localizedDescription(Failure::conflict(elsewhere)));
    EXPECT_EQ(mountedAt(uuid), elsewhere);
    EXPECT_FALSE(DataOperationSafety::isMountPoint(r.path));

    // The system's own mount of it is checked and moved over the folder.
    disk->unmount(elsewhere, false);
    // Without a mount point the system chooses the place itself, under /Volumes by the volume's
    // name, as the next line confirms.
    diskutil({"mount", uuid});
    ASSERT_EQ(mountedAt(uuid), "/Volumes/" + r.mount.volumeName);
    EXPECT_EQ(ContainerVolumeMigrator::Preparation(migrator->volumes()).mountPreparationSource(r.transfer, true),
              r.path);
    EXPECT_EQ(mountedAt(uuid), r.path);

    // From there the cancel ends the attempt: the copy and the recovery mount point go.
    EXPECT_EQ(
        errorText([&] {
            // The old record still serves: moving the source over the folder changed the mount and
            // not the journal, otherwise the ledger would refuse it here.
            ContainerVolumeMigrator::Preparation(migrator->volumes()).cancelPreparationUsingOwners(r.transfer, false);
        }),
        "");
    EXPECT_FALSE(store.transfer(r.transfer.operationID));
    EXPECT_FALSE(exists(*r.transfer.stagingPath));
    EXPECT_FALSE(exists(*r.transfer.backupPath));
    expectCopyOf(r.path, r.onVolume, "the data on its volume over the folder");
}

TEST_F(VolumePreparation, TheSourcesOriginalMountOptionsArePutBackOverTheFolder) {
    // A volume mounted over its folder ignoring ownership, as earlier
    // versions mounted it; a restore of it stopped right after it began, and
    // its mount then switched to honour ownership as the restore does.
    const std::string path = folder("Options");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/data.txt", std::string(4096, 'p'));
    DataDirItem item;
    item.path = path;
    item.type = DataDirType::applicationSupport;
    const auto moved = migrator->migrate(item, "/Volumes/" + diskName, "Options", "com.example.Options", {}, std::nullopt);
    const std::string uuid = moved.record.volumeUUID;
    disk->unmount(path, false);
    ProcessCommandRunner runner;
    // Mounted by hand because the options matter: "noowners" sets the ignore-ownership flag that
    // the restore is then expected to record as the original state.
    const auto mounted = runner.run(
        "/usr/sbin/diskutil", {"mount", "nobrowse", "-mountPoint", path, "-mountOptions", "noowners", uuid}, 120);
    ASSERT_EQ(mounted.status, 0) << mounted.stderrText();
    ASSERT_TRUE(killedAt("volume-restore.begun", [&] {
        try {
            migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    DataTransferRecord restore;
    for (const auto& t : store.transfers())
        if (t.direction == Direction::restore && t.originalPath == path) restore = t;
    // The restore journals the source's flags when it begins, before it switches them. After a
    // kill this record is the only place that tells which options to put back.
    ASSERT_TRUE(restore.originalSourceMountFlags);
    const uint32_t original = *restore.originalSourceMountFlags;
    ASSERT_TRUE(original & Migrator::Volumes::MountFlag::ignoreOwnership);
    // Does by hand what the restore would have done next, so that the volume is in the switched
    // state while the record still names the original flags.
    ContainerVolumeMigratorInternals::setOwnershipForRestore(*migrator, path, original, true);
    ASSERT_FALSE(DiskUtility::mountFlags(path).value_or(0) & Migrator::Volumes::MountFlag::ignoreOwnership)
        << "switched";

    // A journal changed meanwhile stops it before the remount.
    const auto before = journal();
    rewriteJournal([](auto& d) { d.mounts.front().volumeName += " (renamed)"; });
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).restorePreparationMountOptions(restore);
              }),
              journalChanged(path));
    // The journal is compared before the mount is touched: the volume still honours ownership, so
    // the refused call did not remount it.
    EXPECT_FALSE(DiskUtility::mountFlags(path).value_or(0) & Migrator::Volumes::MountFlag::ignoreOwnership)
        << "not remounted";
    rewriteJournal([&](auto& d) { d = before; });

    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).restorePreparationMountOptions(restore);
              }),
              "");
    // Only the flags in the compared mask count, as others may differ after a remount. The
    // dont-browse bit is added to the expected side because the put-back sets it, even where the
    // original lacked it.
    EXPECT_EQ(DiskUtility::mountFlags(path).value_or(0) & Migrator::Volumes::MountFlag::compared,
              (original | Migrator::Volumes::MountFlag::dontBrowse) & Migrator::Volumes::MountFlag::compared);
    EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), uuid);
    // A second call finds the flags already as recorded and ends without an error, so an
    // interrupted put-back can simply be repeated.
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::Preparation(migrator->volumes()).restorePreparationMountOptions(restore);
              }),
              "")
        << "already back";
}

TEST_F(VolumePreparation, ARestoreCopyCutShortIsRemovedOnProofFromItsRecordInEitherForm) {
    // The copy hashes the volume's files as it reads them: its record holds
    // the scanned tree, digests pending, until it has read every file. A
    // record written by the earlier program held the digests before the
    // first node.
    struct Form {
        const char* what;
        bool earlier;
    };
    int n = 0;
    for (const auto& form : {Form{"digests pending", false}, Form{"digests recorded before the copy", true}}) {
        SCOPED_TRACE(form.what);
        auto r = interruptedRestore("Cut" + std::to_string(++n), "treecopy.node-copied@2");
        // What the rest of the test dereferences: the scanned source, the destination folder the
        // copy was made into, and the mount point the source was read from.
        ASSERT_TRUE(r.transfer.sourceBaseline && r.transfer.destinationIdentity && r.transfer.backupPath);
        const std::string staging = *r.transfer.stagingPath;
        ASSERT_TRUE(exists(staging));
        TreeCopySnapshot recorded = decoded(*r.transfer.sourceBaseline->load());
        EXPECT_TRUE(recorded.contentDigestsPending);
        if (form.earlier) {
            // The killed restore could not unmount anything, so the volume is still mounted at its
            // recovery place and its files can be hashed there.
            const std::string source = *r.transfer.backupPath;
            // Folders and other kinds carry no digest. The entry paths are relative to the tree's
            // root, so "nested/deep.txt" is read from below the mount point.
            for (size_t i = 0; i < recorded.entries.size(); ++i)
                if (recorded.entries.kind(i) == TreeCopySnapshot::Entry::Kind::file)
                    recorded.entries.setDigest(i, Sha256::digest(readFile(source + "/" + recorded.entries.path(i))));
            // Cleared only after the digests are in place; the flag and the digests have to agree,
            // because the flag tells a reader whether it can compare contents by them.
            recorded.contentDigestsPending = false;
            const std::string bytes = recorded.binaryPropertyList();
            rewriteJournal([&](auto& d) {
                for (auto& t : d.transfers)
                    if (t.operationID == r.transfer.operationID) t.sourceBaseline = plist::Data(bytes.begin(), bytes.end());
            });
            // The journal now holds the rewritten baseline, so the record in hand has to be
            // replaced by it before the ledger will accept it.
            r.transfer = *store.transfer(r.transfer.operationID);
        }
        EXPECT_FALSE(
            ContainerVolumeMigrator::Preparation(migrator->volumes()).promoteCompletePreparationUsingOwners(r.transfer))
            << "a partial copy is not promoted";
        // The failed promotion left no trace, so the cancel that follows starts from exactly the
        // interrupted state.
        EXPECT_EQ(store.transfer(r.transfer.operationID), r.transfer);

        EXPECT_EQ(errorText([&] {
                      ContainerVolumeMigrator::Preparation(migrator->volumes())
                          .cancelPreparationUsingOwners(r.transfer, false);
                  }),
                  "");
        EXPECT_FALSE(store.transfer(r.transfer.operationID)) << "the attempt is ended";
        EXPECT_FALSE(exists(staging));
        EXPECT_FALSE(exists(deletingName(r.transfer)));
        EXPECT_TRUE(journal().preservedMaterials.empty());
        if (!DataOperationSafety::isMountPoint(r.path)) migrator->mountRecordedVolume(*store.record(r.path));
        expectCopyOf(r.path, r.onVolume, "the data on its volume, back at the folder");
    }
}

TEST_F(VolumePreparation, TheSourceHonoursOwnershipOnlyWhileTheOperationRuns) {
    const std::string path = folder("Prepared");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/data.txt", std::string(4096, 'd'));
    ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
    writeFile(path + "/nested/deep.txt", "deep", 0600);
    DataDirItem item;
    item.path = path;
    item.type = DataDirType::applicationSupport;
    const auto moved = migrator->migrate(item, "/Volumes/" + diskName, "App", "com.example.app", {}, std::nullopt);
    disk->unmount(path, false);
    ASSERT_TRUE(killedAt("volume-restore.copyPrepared", [&] {
        try {
            migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    // The source's baseline as an earlier version recorded it: read with
    // ownership honoured.
    rewriteJournal([](auto& d) {
        for (auto& t : d.transfers) {
            // The finished migration's record may be in the same document, and a restore may lack
            // a baseline; neither is to be rewritten.
            if (t.direction != Direction::restore || !t.sourceBaseline) continue;
            TreeCopySnapshot s = baseline_file::decode(*t.sourceBaseline);
            // An absent value stands for a source read with ownership honoured. That is what makes
            // the switch necessary in this test; the last test sets the value and sees the
            // operation run without one.
            s.ownershipCompatibility.reset();
            const std::string bytes = s.binaryPropertyList();
            t.sourceBaseline = plist::Data(bytes.begin(), bytes.end());
        }
    });
    std::optional<DataTransferRecord> transfer;
    for (const auto& t : store.transfers())
        if (t.direction == Direction::restore && t.originalPath == path) transfer = t;
    ASSERT_TRUE(transfer && transfer->sourceBaseline && transfer->backupPath);
    const std::string source = *transfer->backupPath;
    ASSERT_EQ(DiskUtility::mountedVolumeUUID(source).value_or(""), moved.record.volumeUUID);
    // The source as an interrupted preparation may leave it: ignoring ownership.
    const uint32_t honouring = DiskUtility::mountFlags(source).value_or(0);
    // The kill may have left the mount in either state, so it is brought to the one the cases
    // start from. The flags passed are the present ones plus the bit to be set.
    if (!(honouring & Flag::ignoreOwnership))
        disk->setOwnershipForRestore(source, honouring | Flag::ignoreOwnership, false);
    const uint32_t original = DiskUtility::mountFlags(source).value_or(0);
    ASSERT_TRUE(original & Flag::ignoreOwnership);

    // What the migrator reads of the source's flags; a case may make a later
    // reading differ, as if someone remounted the volume meanwhile.
    int reading = 0;
    std::optional<int> differentFrom;  // the reading from which the flags look changed
    bool operationRan = false;
    Migrator::Configuration configuration = worldMigratorConfiguration(disk, store, dir.path());
    // Reports the real flags except for the source, whose readings are counted and can be made to
    // look changed. The added read-only bit is not an ownership change, so the migrator must take
    // it for someone else's remount.
    configuration.mountFlags = [&](const std::string& p) -> std::optional<uint32_t> {
        const auto real = DiskUtility::mountFlags(p);
        if (p != source || !real) return real;
        ++reading;
        // With 2, the first reading is real and those from the second on look changed, which falls
        // before the switch. With -1 the count is ignored and the flags look changed once the
        // operation has run, which falls into the put-back.
        if (differentFrom && (*differentFrom < 0 ? operationRan : reading >= *differentFrom))
            return *real | Flag::readOnly;
        return real;
    };
    const auto scripted = std::make_unique<Migrator>(configuration);
    const std::string changed = localizedDescription(DataOperationSafetyFailure::conflict(source));

    struct Case {
        const char* what;
        bool fails;
        std::optional<int> differentFrom;  // -1: once the operation ran
        bool runs;
        std::string expected;  // what is thrown: the operation's error, the refusal, or the combined error
    };
    const std::string operationText = "operation failed";
    // The first two cases show that the operation's result passes through and the options come
    // back. The others make the flags look changed before the operation, after its success and
    // after its failure; in the last one neither error may hide the other.
    const std::vector<Case> cases = {
        {"a succeeding operation", false, std::nullopt, true, ""},
        {"a failing operation", true, std::nullopt, true, operationText},
        {"flags changed before the switch", false, 2, false, changed},
        {"the restore failing after success", false, -1, true, changed},
        {"the restore failing after a failure", true, -1, true, "combined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader holds these by reference and the migrator is shared by the cases, so a count
        // left from the previous case would move the point at which the flags change.
        reading = 0;
        differentFrom = c.differentFrom;
        operationRan = false;
        std::optional<uint32_t> during;
        std::string thrown;
        try {
            ContainerVolumeMigrator::Preparation(scripted->volumes()).withPreparationOwnership(*transfer, true, [&] {
                operationRan = true;
                // Asks the system and not the scripted reader, so this is the volume's true state
                // at the moment the operation runs.
                during = DiskUtility::mountFlags(source);
                if (c.fails) throw Error("Test.Operation", 7, "operation failed");
            });
        } catch (const MigrationError& e) {
            // The combined error counts only if it carries the operation's own error first and the
            // put-back's refusal second. Otherwise its text is kept, so the failed comparison
            // shows what came instead.
            if (e.errorCase() == MigrationError::Case::ownershipRollbackFailed && e.firstError() && e.secondError() &&
                e.firstError()->domain() == "Test.Operation" &&
                localizedDescription(*e.secondError()) == changed)
                thrown = "combined";
            else
                thrown = localizedDescription(e);
        } catch (const Error& e) {
            thrown = localizedDescription(e);
        }
        EXPECT_EQ(thrown, c.expected);
        EXPECT_EQ(operationRan, c.runs);
        if (c.runs) {
            ASSERT_TRUE(during);
            EXPECT_FALSE(*during & Flag::ignoreOwnership) << "ownership is honoured while the operation runs";
        }
        if (c.differentFrom == -1) {
            // The restore refused: the volume still honours ownership; put it back for the next case.
            EXPECT_FALSE(DiskUtility::mountFlags(source).value_or(0) & Flag::ignoreOwnership);
            // The put-back refused because of the scripted flags, so the real volume is still
            // switched. The disk is used directly here, past the scripted reader.
            disk->setOwnershipForRestore(source, original, false);
        }
        // Holds for each case, also for the one stopped before the switch, where the options were
        // never changed.
        EXPECT_EQ(DiskUtility::mountFlags(source).value_or(0) & Flag::compared, original & Flag::compared)
            << "the original mount options are back";
    }
    disk->unmount(source, false);
}

// On the journal's records alone: no volume is looked at when nothing is to switch.
TEST(PreparationOwnership, TheScopeRunsTheOperationDirectlyWhenNothingIsToSwitch) {
    TempDir dir;
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    // No source volume is set up for this migrator. A case that tried to switch ownership would
    // have nothing to work on and would fail before its operation ran.
    Migrator::Configuration configuration;
    configuration.store = &store;
    configuration.stagingMountRootPath = dir / "support/mounts";
    configuration.homeDirectory = dir.path();
    auto migrator = std::make_unique<Migrator>(configuration);
    // Starts from a migration's record and is turned into an interrupted restore. The cases are
    // copies of it that differ in the one thing that makes the switch needless.
    DataTransferRecord restore = mountMigration(dir / "Notes", opA);
    restore.phase = Phase::needsRecovery;
    restore.recoverableReason = "interrupted";
    restore.direction = Direction::restore;
    restore.sourceBaseline = snapshotBytes();
    DataTransferRecord ignoring = restore;
    {
        TreeCopySnapshot s = baseline_file::decode(*restore.sourceBaseline);
        // The reverse of the rewritten baseline in the test before: the value is present and says
        // the source was read ignoring ownership, so the copy can be compared without a switch.
        s.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, false, std::nullopt};
        const std::string bytes = s.binaryPropertyList();
        ignoring.sourceBaseline = plist::Data(bytes.begin(), bytes.end());
    }
    DataTransferRecord noBaseline = restore;
    noBaseline.sourceBaseline.reset();
    DataTransferRecord migration = restore;
    migration.direction = Direction::migrate;

    struct Case {
        const char* what;
        DataTransferRecord record;
        bool required;
    };
    // The first case alone says that no switch is required, although its record would allow one.
    // The other three do require it and are let through because of what the record says.
    const std::vector<Case> cases = {
        {"not required", restore, false},
        {"a migration", migration, true},
        {"a restore without a source baseline", noBaseline, true},
        {"a source recorded ignoring ownership", ignoring, true},
    };
    for (const auto& c : cases) {
        int runs = 0;
        // The source is never mounted here: were it, the call would fail
        // before the operation ran.
        EXPECT_NO_THROW(ContainerVolumeMigrator::Preparation(migrator->volumes())
                            .withPreparationOwnership(c.record, c.required, [&] { ++runs; }))
            << c.what;
        // Exactly one run: the operation must not be skipped when there is nothing to switch, nor
        // run again after a direct call.
        EXPECT_EQ(runs, 1) << c.what;
    }
    DataTransferRecord damaged = restore;
    // A single byte that is no property list. The baseline decides whether a switch is needed, so
    // it has to be decoded before the operation, and a failure there must not be taken for
    // "nothing to switch".
    damaged.sourceBaseline = plist::Data{'x'};
    int runs = 0;
    EXPECT_ANY_THROW(
        ContainerVolumeMigrator::Preparation(migrator->volumes()).withPreparationOwnership(damaged, true, [&] {
            ++runs;
        }));
    EXPECT_EQ(runs, 0) << "a baseline that does not decode stops before the operation";
}
