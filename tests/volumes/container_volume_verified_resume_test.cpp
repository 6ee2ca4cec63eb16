// Verified volume transfers finished from the journal after an interruption,
// on real volumes of the world. Each starting state is what a kill of the
// forward migration or restore leaves (the volume at its staging mount point,
// unmounted, over the folder; the restore's verified staging copy beside the
// folder, the copy already moved in). The resume is killed at each of its own
// durable steps and a second resume finishes: the data is whole at its place,
// the kept copy whole beside it, the journal at its end. The snapshot checks
// refuse every change and every path of the wrong shape before anything moves.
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
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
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

namespace {

// Runs the program named by MOORWICK_HOST, so the first call has to come after SetUp's sandbox
// check. A non-zero status fails the test with the command's error text but doesn't stop it; the
// result still goes back to the caller.
ShellCommandResult host(const std::vector<std::string>& arguments) {
    ProcessCommandRunner runner;
    ShellCommandResult r = runner.run(std::getenv("MOORWICK_HOST"), arguments, 120);
    EXPECT_EQ(r.status, 0) << "moorwick-host failed: " << r.stderrText();
    return r;
}

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone. A failure of any other kind also reads as absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isMountPoint(const std::string& path) { return DataOperationSafety::isMountPoint(path); }

// Leaves out the entries that the migrator counts as a volume's own system artifacts, so a plain
// folder and the root of a volume can be held against the same snapshot.
TreeCopySnapshot scan(const std::string& root) {
    return TreeScanner::scanContents(root, Migrator::volumeSystemArtifacts(), TreeCopyProfile::strictData, true,
                                     false, 0);
}

// Needs a record that already carries its baseline, as the optional is dereferenced unchecked. The
// callers pass transfers that were killed at or after their verified step.
TreeCopySnapshot baselineOf(const DataTransferRecord& transfer) {
    return TreeCopySnapshot::decoded(plist::Value::parse(transfer.baseline->data(), transfer.baseline->size()));
}

// For a tree that should still be the one scanned earlier: it compares in the sourceUnchanged
// mode. A tree written by a transfer goes through expectCopyOf instead, which compares in the
// copyResult mode against the journal's baseline.
void expectSameTree(const std::string& at, const TreeCopySnapshot& recorded, const std::string& what) {
    EXPECT_NO_THROW(SnapshotComparison::verifyUnchanged(at, recorded, TreeCopyProfile::strictData,
                                                        DataTransferVerification::sourceUnchanged))
        << what;
}

void expectCopyOf(const std::string& at, const TreeCopySnapshot& baseline, const std::string& what) {
    EXPECT_NO_THROW(SnapshotComparison::verifyCopy(at, baseline, TreeCopyProfile::strictData,
                                                   DataTransferVerification::copyResult))
        << what;
}

// Turns a refusal into text that can be compared with the text of the expected failure. An empty
// result means the call returned normally; an exception that is not an Error passes through and
// fails the test.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return "";
}

// What the dispatcher and the automatic recovery do with a verified
// transfer: one snapshot, its two checks, the resume of its direction.
void resumeVerified(Migrator& migrator, const std::string& operationID) {
    // The order matters: both checks judge the same snapshot that the resume then works from, and
    // both throw before anything moves. Taking a second snapshot between them would let the resume
    // act on a state that was not checked.
    Migrator::VerifiedMountResume resume = migrator.verifiedMountResume(operationID);
    migrator.requireVerifiedResumeLedger(resume);
    migrator.requireVerifiedResumeTopology(resume);
    // Decoded from the snapshot's own transfer and not read from the store again, so the baseline
    // belongs to the record that was just checked.
    const TreeCopySnapshot baseline = baselineOf(resume.transfer);
    if (resume.transfer.direction == Direction::migrate)
        migrator.resumeVerifiedMountMigration(resume, baseline);
    else
        migrator.resumeVerifiedMountRestore(resume, baseline);
}

// Gives each test a disk of its own, a fresh home and an empty journal. A starting state is made
// by running the real migrator until a named fault kills it; the test then resumes from what the
// store and the volumes hold. Resumes and checks go through the same store and disk objects that
// the migrator was configured with.
class VerifiedResume : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so nothing below it is attached or created, and TearDown
        // can leave at once.
        if (std::getenv("MOORWICK_SANDBOX") == nullptr || std::string(std::getenv("MOORWICK_SANDBOX")) != "1")
            GTEST_SKIP() << "not inside a sandbox world";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";
        // Static, because the fixture is built anew for each test: the first test in a process
        // gets Resume Disk 1, the next Resume Disk 2, and no two of them meet under /Volumes.
        static int disks = 0;
        diskName = "Resume Disk " + std::to_string(++disks);
        host({"disk", "attach", diskName, "--size", "512M"});
        ASSERT_EQ(::mkdir((dir / "support").c_str(), 0700), 0);
        // mkdir makes one level at a time, so each parent has to stand before its child in this
        // list.
        for (const char* d : {"home", "home/Library", "home/Library/Application Support"})
            ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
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

    // The migrator gets a plain pointer to the fixture's store and shares its disk, so what it
    // writes can be read back through the store directly.
    std::unique_ptr<Migrator> makeMigrator() {
        Migrator::Configuration c;
        c.disk = disk;
        c.store = &store;
        c.stagingMountRootURL = dir / "support/mounts";
        c.homeDirectory = dir / "home";
        return std::make_unique<Migrator>(c);
    }
    std::string externalRoot() const { return "/Volumes/" + diskName; }

    // A new data folder with a small tree; its scan before anything moved.
    std::string newFolder(TreeCopySnapshot& before) {
        // Static, so that the cases of one test, which share a home and a journal, each get a
        // folder of their own: App-1, App-2 and so on. transferOf relies on this when it looks a
        // transfer up by its path.
        static int n = 0;
        const std::string path = dir / ("home/Library/Application Support/App-" + std::to_string(++n));
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        EXPECT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        // Scanned before the folder is handed to a migration, so it can later prove that the
        // original kept aside is still the same tree.
        before = scan(path);
        return path;
    }
    void migrateFolder(const std::string& path) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        // The folder's name serves as the app's name and as the end of its bundle identifier:
        // App-3 gives com.example.App-3. The mount records of two cases therefore differ in more
        // than their path.
        const std::string app = path_components::lastComponent(path);
        migrator->migrate(item, externalRoot(), app, "com.example." + app, {}, std::nullopt);
    }
    // The forward migration of a new folder, killed at `fault`.
    DataTransferRecord migrationKilledAt(const std::string& fault, std::string& path, TreeCopySnapshot& before) {
        // Made outside the killed call, because what that call assigns is lost with its process.
        // The path and the scan have to be known here to find and judge what it left.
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
        // Read while the folder's volume is still listed: this is the record the restore is asked
        // to undo, and it is needed whether or not the volume is unmounted next.
        const ContainerMountRecord record = *store.record(path);
        if (fromRecovery) disk->unmount(path, false);
        EXPECT_TRUE(killedAt(fault, [&] {
            try {
                // If the restore throws instead of reaching the fault, the process leaves at once
                // with status 3. The exception can't run on into the test's own code there, and
                // the end isn't mistaken for the kill.
                migrator->restoreRetainingOriginal(record, 0, {}, std::nullopt);
            } catch (...) {
                ::_exit(3);
            }
        })) << fault;
        return *transferOf(path, Direction::restore);
    }
    // The direction is part of the key, since a restored folder was moved out first and both
    // transfers carry the same original path.
    std::optional<DataTransferRecord> transferOf(const std::string& path, Direction direction) {
        for (const auto& t : store.transfers())
            if (t.direction == direction && t.originalPath == path) return t;
        return std::nullopt;
    }

    void expectMigrationFinished(const std::string& path, const std::string& operationID,
                                 const TreeCopySnapshot& before) {
        // Judges by the journal as it stands now, not by the record the caller got after the kill,
        // which still shows the interrupted state.
        const auto t = store.transfer(operationID);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->phase, Phase::awaitingUserVerification);
        EXPECT_EQ(store.record(path), t->recoveryMountRecord) << "the volume is recorded for remounting";
        // The two fallbacks differ on purpose: with no volume mounted and no UUID recorded, the
        // comparison is "" against "-" and fails, where two equal fallbacks would pass.
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), t->createdVolumeUUID.value_or("-"));
        expectCopyOf(path, baselineOf(*t), "the volume over the folder");
        expectSameTree(*t->backupPath, before, "the original kept aside");
        ASSERT_TRUE(t->backupIdentity);
        // The backup has to be the very filesystem object that was the source, which a rename
        // keeps. A fresh copy with the same contents would not do.
        EXPECT_TRUE(t->sourceIdentity.matchesFilesystemObject(*t->backupIdentity));
        EXPECT_FALSE(isMountPoint(*t->stagingPath));
    }
    // The record's places mean other things than in a migration: stagingPath is the local copy
    // beside the folder, gone once it has become the folder, and backupPath is the private mount
    // point of the volume, not a kept folder.
    void expectRestoreFinished(const std::string& path, const std::string& operationID) {
        const auto t = store.transfer(operationID);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->phase, Phase::awaitingUserVerification);
        EXPECT_FALSE(isMountPoint(path));
        expectCopyOf(path, baselineOf(*t), "the restored folder");
        EXPECT_FALSE(exists(*t->stagingPath));
        EXPECT_FALSE(store.record(path)) << "the volume left the remount list";
        // In a restore the source is the volume, so its UUID comes from the source identity. A
        // migration's check takes it from createdVolumeUUID.
        const auto info = disk->volumeInfo(*t->sourceIdentity.volumeUUID);
        // A missing mount point and an empty one both count as unmounted.
        EXPECT_FALSE(info.mountPoint && !info.mountPoint->empty()) << "the retained volume stays unmounted";
        EXPECT_FALSE(exists(*t->backupPath)) << "the private mount point goes";
    }

    // Declaration order is needed here: the store's path is built from dir, and members are
    // destroyed in reverse, so the migrator goes before the store it points to, and the temporary
    // folder goes last.
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
    std::unique_ptr<Migrator> migrator;
};

}  // namespace

TEST_F(VerifiedResume, AMigrationIsFinishedFromWhereverItsSwitchStopped) {
    struct Case {
        const char* forwardFault;  // where the forward migration died
        const char* way;
    };
    const std::vector<Case> cases = {
        {"volume-migrate.verified", "the whole switch from the staging mount point"},
        {"volume-migrate.switching", "the whole switch, the volume mounted at staging first"},
        {"volume-migrate.movedAside", "the original found at the backup, its identity recorded"},
        {"volume-migrate.activating", "the volume brought to the folder after the recorded move"},
        {"volume-migrate.mounted", "only the commit: the volume is over the folder"},
    };
    // The cases share one disk and one journal, so a later case is resumed beside whatever the
    // earlier ones left there. Each is picked out by its operation ID.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        std::string path;
        TreeCopySnapshot before;
        const DataTransferRecord t = migrationKilledAt(c.forwardFault, path, before);
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        expectMigrationFinished(path, t.operationID, before);
    }
}

TEST_F(VerifiedResume, AKillAtEachStepOfAMigrationResumeIsFinishedByTheNextResume) {
    struct Case {
        const char* forwardFault;
        const char* resumeFault;
    };
    // The forward fault is chosen so that the resume passes through the step it must die at.
    // stagingMounted needs a start where the volume has to be mounted at staging first, which
    // "switching" gives and "verified" doesn't; entryConfirmed needs the volume already over the
    // folder, which "mounted" gives.
    const std::vector<Case> cases = {
        {"volume-migrate.switching", "volume-resume-migrate.stagingMounted"},
        {"volume-migrate.verified", "volume-resume-migrate.switching"},
        {"volume-migrate.verified", "volume-resume-migrate.stagingUnmounted"},
        {"volume-migrate.verified", "volume-resume-migrate.movedAside"},
        {"volume-migrate.verified", "volume-resume-migrate.backupRecorded"},
        {"volume-migrate.verified", "volume-resume-migrate.activating"},
        {"volume-migrate.verified", "volume-resume-migrate.mountedAtEntry"},
        {"volume-migrate.verified", "volume-resume-migrate.committed"},
        {"volume-migrate.activating", "volume-resume-migrate.activating"},
        {"volume-migrate.activating", "volume-resume-migrate.mountedAtEntry"},
        {"volume-migrate.mounted", "volume-resume-migrate.entryConfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.forwardFault) + " then " + c.resumeFault);
        std::string path;
        TreeCopySnapshot before;
        const DataTransferRecord t = migrationKilledAt(c.forwardFault, path, before);
        // The first resume runs in the process that is killed, while t was read before it. t
        // therefore gives the places and the operation ID, but not the present phase.
        ASSERT_TRUE(killedAt(c.resumeFault, [&] {
            try {
                resumeVerified(*migrator, t.operationID);
            } catch (...) {
                ::_exit(3);
            }
        }));
        // Wherever it died, the original is whole at one of its two places.
        const bool movedAside = exists(*t.backupPath);
        // The backup is asked for first, because once the original has moved aside, its old path
        // may hold an empty folder or the volume mounted over it. Comparing there would judge the
        // wrong tree.
        expectSameTree(movedAside ? *t.backupPath : path, before, "the original after the kill");
        // A committed switch goes to its cleanup, not to another resume.
        if (!store.transfer(t.operationID)->isDataSwitchComplete()) {
            ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        }
        // The same end is expected whether one resume or two were run. For a kill after the commit
        // this shows that the first resume had already left the whole result in place.
        expectMigrationFinished(path, t.operationID, before);
    }
}

TEST_F(VerifiedResume, ARestoreIsFinishedFromWhereverItsSwitchStopped) {
    struct Case {
        const char* forwardFault;
        bool fromRecovery;
        bool unmountRecovery;  // a reboot took the private mount away
        const char* way;
    };
    const std::vector<Case> cases = {
        {"volume-restore.verified", false, false, "the volume still over the folder"},
        {"volume-restore.verified", true, false, "the volume at the private recovery mount point"},
        {"volume-restore.verified", true, true, "the volume not mounted: mounted privately first"},
        {"volume-restore.switching", false, false, "the switch begun in the journal"},
        {"volume-restore.placeCleared", false, false, "the volume unmounted, the folder's place cleared"},
        {"volume-restore.moved", false, false, "only the journal: the copy is already the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        std::string path;
        const DataTransferRecord t = restoreKilledAt(c.forwardFault, c.fromRecovery, path);
        if (c.unmountRecovery) {
            // Proves the starting state: a restore that read the volume privately has left it
            // mounted there. Without this the unmount below might not make the case it claims to.
            ASSERT_TRUE(isMountPoint(*t.backupPath));
            disk->unmount(*t.backupPath, false);
        }
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        expectRestoreFinished(path, t.operationID);
    }
}

TEST_F(VerifiedResume, AKillAtEachStepOfARestoreResumeIsFinishedByTheNextResume) {
    struct Case {
        const char* forwardFault;
        bool fromRecovery;
        bool unmountRecovery;
        const char* resumeFault;
    };
    // recoveryMounted is reached only when the resume has to mount the volume itself, hence the
    // one case with both flags set. In the last case the copy is already the folder when the
    // resume begins, and the kill comes at the journal step.
    const std::vector<Case> cases = {
        {"volume-restore.verified", true, true, "volume-resume-restore.recoveryMounted"},
        {"volume-restore.verified", false, false, "volume-resume-restore.switching"},
        {"volume-restore.verified", false, false, "volume-resume-restore.unmounted"},
        {"volume-restore.verified", true, false, "volume-resume-restore.placeCleared"},
        {"volume-restore.verified", false, false, "volume-resume-restore.moved"},
        {"volume-restore.verified", false, false, "volume-resume-restore.finalized"},
        {"volume-restore.moved", false, false, "volume-resume-restore.switching"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.forwardFault) + " then " + c.resumeFault);
        std::string path;
        const DataTransferRecord t = restoreKilledAt(c.forwardFault, c.fromRecovery, path);
        if (c.unmountRecovery) disk->unmount(*t.backupPath, false);
        // Taken before the resume is killed, so the local copy is judged by the baseline of the
        // interrupted restore and not by anything the resume may have written.
        const TreeCopySnapshot baseline = baselineOf(t);
        ASSERT_TRUE(killedAt(c.resumeFault, [&] {
            try {
                resumeVerified(*migrator, t.operationID);
            } catch (...) {
                ::_exit(3);
            }
        }));
        // One complete local copy exists at all times: staged or in place.
        expectCopyOf(exists(*t.stagingPath) ? *t.stagingPath : path, baseline, "the local copy after the kill");
        // A kill after the commit leaves no switch to resume, and the final checks must then hold
        // on what the first resume did. For an earlier kill the second resume has to finish from a
        // new snapshot.
        if (!store.transfer(t.operationID)->isDataSwitchComplete()) {
            ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        }
        expectRestoreFinished(path, t.operationID);
    }
}

TEST_F(VerifiedResume, TheSnapshotChecksRefuseEveryChangeAndEveryPathOfTheWrongShape) {
    using Internals = ContainerVolumeMigratorInternals;
    std::string migrated;
    TreeCopySnapshot before;
    // One open transfer of each direction in the same journal. The paths have different rules for
    // each, and the ledger cases need records besides the one being resumed.
    const DataTransferRecord migration = migrationKilledAt("volume-migrate.verified", migrated, before);
    std::string restored;
    const DataTransferRecord restore = restoreKilledAt("volume-restore.verified", false, restored);
    const auto journal = store.transfers();

    using Change = std::function<void(Migrator::VerifiedMountResume&)>;
    // A change is made to the snapshot in memory and not to the journal, then one of the two
    // checks is run on it. refusedFor is the folder that the conflict must name; it is the
    // unaltered path even where the change rewrites originalPath.
    struct Case {
        const char* what;
        const DataTransferRecord* transfer;
        bool topology;  // else the ledger
        Change change;
        std::string refusedFor;  // empty: passes
    };
    const std::string parent = path_components::parent(migrated);
    // A well-formed UUID that belongs to neither transfer. A name ending in it has the right
    // shape, so the refusal has to come from the folder or the operation being wrong.
    const std::string otherID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
    const std::vector<Case> cases = {
        {"the journal as it is", &migration, false, [](auto&) {}, ""},
        {"the paths as the migration made them", &migration, true, [](auto&) {}, ""},
        {"the paths as the restore made them", &restore, true, [](auto&) {}, ""},
        {"the same transfers in another order", &restore, false,
         [](auto& s) { std::reverse(s.transfers.begin(), s.transfers.end()); }, restored},
        {"a transfer someone else changed", &migration, false,
         [](auto& s) { s.transfers.front().recoverableReason = "elsewhere"; }, migrated},
        {"a mount record the resume did not write", &migration, false,
         [](auto& s) { s.mounts.push_back(*s.transfer.recoveryMountRecord); }, migrated},
        {"a managed link the resume did not write", &migration, false,
         [](auto& s) { s.links.push_back(ManagedDataLinkRecord{}); }, migrated},
        {"a cleanup the resume did not write", &migration, false,
         [](auto& s) { s.cleanups.push_back(ContainerCleanupRecord{}); }, migrated},
        {"an original path with a trailing slash", &migration, true,
         [](auto& s) { s.transfer.originalPath += "/"; }, migrated},
        {"an original path through '..'", &migration, true,
         [&](auto& s) {
             // Gives ".../Application Support/../Application Support/App-1", which leads to the
             // same folder as before. It is the spelling that is refused, not the place.
             s.transfer.originalPath = parent + "/../" + path_components::lastComponent(parent) + "/" +
                                       path_components::lastComponent(migrated);
         },
         migrated},
        {"a backup name that does not end in a UUID", &migration, true,
         [&](auto& s) {
             // The folder and the prefix are right and only the ending is wrong, so this case
             // tests the name alone. The next one does the reverse, with a valid name in the home
             // folder.
             s.transfer.backupPath =
                 parent + "/.moorwick-migration-backup-" + path_components::lastComponent(migrated) + "-later";
         },
         migrated},
        {"a backup in another folder", &migration, true,
         [&](auto& s) {
             s.transfer.backupPath =
                 dir / ("home/.moorwick-migration-backup-" + path_components::lastComponent(migrated) + "-" + otherID);
         },
         migrated},
        {"a migration staged outside the private mounts", &migration, true,
         [&](auto& s) { s.transfer.stagingPath = dir / ("support/" + s.transfer.operationID); }, migrated},
        {"a migration without its mount record", &migration, true,
         [](auto& s) { s.transfer.recoveryMountRecord.reset(); }, migrated},
        {"a later transfer following this one", &migration, true,
         [&](auto& s) {
             // The follower is put among the snapshot's transfers and tied to this one by
             // priorOperationID; the transfer itself is unchanged. The topology check therefore
             // has to look at the other records too.
             DataTransferRecord later = s.transfer;
             later.operationID = otherID;
             later.priorOperationID = s.transfer.operationID;
             s.transfers.push_back(later);
         },
         migrated},
        {"a restore staged for another operation", &restore, true,
         [&](auto& s) {
             s.transfer.stagingPath = path_components::parent(restored) + "/.moorwick-restore-staging-" + otherID;
         },
         restored},
        {"a restore mounted privately for another operation", &restore, true,
         [&](auto& s) { s.transfer.backupPath = dir / ("support/mounts/recovery-" + otherID); }, restored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new snapshot for each case, so that one change can't carry over into the next and
        // refuse it for the wrong reason.
        Migrator::VerifiedMountResume resume = migrator->verifiedMountResume(c.transfer->operationID);
        c.change(resume);
        const std::string text = errorText([&] {
            if (c.topology)
                migrator->requireVerifiedResumeTopology(resume);
            else
                migrator->requireVerifiedResumeLedger(resume);
        });
        // The whole text is compared, so a refusal of another kind, or one that names another
        // folder, fails as well. The three unchanged cases expect an empty text, which is what
        // errorText gives when nothing was thrown.
        EXPECT_EQ(text, c.refusedFor.empty() ? "" : localizedDescription(Failure::conflict(c.refusedFor)));
    }
    EXPECT_EQ(store.transfers(), journal) << "the checks never write";

    // The resume's own write keeps the snapshot the whole truth; a write by
    // anyone else does not.
    Migrator::VerifiedMountResume resume = migrator->verifiedMountResume(migration.operationID);
    DataTransferRecord marked = resume.transfer;
    marked.candidateActivationAttempted = true;
    // Saves the record and brings the snapshot along with it. Without the second part the resume
    // would take its own write for a foreign one at the next ledger check.
    Internals::saveVerifiedResume(*migrator, marked, resume);
    EXPECT_NO_THROW(migrator->requireVerifiedResumeLedger(resume));
    // Changes the restore's record, not the one being resumed. The ledger check still refuses,
    // since it covers the whole journal, and the conflict names the folder of the resume that was
    // stopped, not the folder whose record changed.
    DataTransferRecord elsewhere = *store.transfer(restore.operationID);
    elsewhere.recoverableReason = "written by another process";
    store.updateTransfer(elsewhere);
    EXPECT_EQ(errorText([&] { migrator->requireVerifiedResumeLedger(resume); }),
              localizedDescription(Failure::conflict(migrated)));
    // The save holds to the same rule: with a snapshot that has fallen behind the journal it
    // throws, even for a record it wrote before.
    EXPECT_THROW(Internals::saveVerifiedResume(*migrator, marked, resume), Failure);
}

TEST_F(VerifiedResume, TheVolumeIsAcceptedOnlyWhereTheTransferMayHaveIt) {
    using Internals = ContainerVolumeMigratorInternals;
    std::string path;
    TreeCopySnapshot before;
    const DataTransferRecord atStaging = migrationKilledAt("volume-migrate.verified", path, before);
    const std::string uuid = *atStaging.createdVolumeUUID;
    Migrator::VerifiedMountResume resume = migrator->verifiedMountResume(atStaging.operationID);

    // The list holds the places where the volume may be mounted, and the answer is the one where
    // it was found. There are three outcomes: a listed place, nothing when it is not mounted, and
    // a conflict when it is mounted elsewhere.
    EXPECT_EQ(Internals::verifiedResumeVolume(*migrator, uuid, {path, *atStaging.stagingPath}, resume),
              atStaging.stagingPath);
    // Stays empty if the call doesn't throw, so a wrongly accepted volume fails the comparison
    // below.
    std::optional<Failure::Case> refused;
    try {
        Internals::verifiedResumeVolume(*migrator, uuid, {path}, resume);
    } catch (const Failure& e) {
        refused = e.failureCase();
    }
    EXPECT_EQ(refused, Failure::Case::conflict) << "mounted where it may not be";

    disk->unmount(*atStaging.stagingPath, false);
    EXPECT_EQ(Internals::verifiedResumeVolume(*migrator, uuid, {path}, resume), std::nullopt)
        << "not mounted is no error";

    // A volume name that leads out of the automatic mount root is never followed.
    for (const std::string name : {"a/b", "../Users", ""}) {
        // Each name is set on a copy, so resume keeps the real volume name. "a/b" would add a
        // level, "../Users" would climb out, and an empty name would leave the mount root itself.
        Migrator::VerifiedMountResume named = resume;
        named.transfer.recoveryMountRecord->volumeName = name;
        EXPECT_EQ(Internals::verifiedResumeAutomaticPath(*migrator, uuid, named), std::nullopt) << name;
    }
}

TEST_F(VerifiedResume, BeginningARestoreSwitchTakesItsOwnMountOffTheListAndNoOtherOne) {
    using Internals = ContainerVolumeMigratorInternals;
    std::string path;
    // Killed at its verified step with the volume still over the folder, so the mount is still
    // listed and taking it off is left to the resume.
    const DataTransferRecord verified = restoreKilledAt("volume-restore.verified", false, path);
    ASSERT_TRUE(store.record(path));

    // A listed mount of the same folder that is not the transfer's own.
    Migrator::VerifiedMountResume foreign = migrator->verifiedMountResume(verified.operationID);
    // Only the bundle identifier is altered, and only in the snapshot. The path still matches, so
    // a check by path alone would take this mount for the transfer's own.
    for (auto& m : foreign.mounts)
        if (m.mountPointPath == path) m.bundleIdentifier = "com.example.other";
    const auto journal = store.transfers();
    EXPECT_EQ(errorText([&] { Internals::beginVerifiedResumeRestore(*migrator, foreign); }),
              localizedDescription(Failure::conflict(path)));
    EXPECT_EQ(store.transfers(), journal);
    EXPECT_TRUE(store.record(path));

    // Taken anew, because the refused snapshot still carries the altered record.
    Migrator::VerifiedMountResume resume = migrator->verifiedMountResume(verified.operationID);
    // Has to be read before the switch begins, which takes the record off the list; afterwards it
    // remains only in the transfer.
    const ContainerMountRecord own = *store.record(path);
    Internals::beginVerifiedResumeRestore(*migrator, resume);
    const auto t = store.transfer(verified.operationID);
    EXPECT_EQ(t->phase, Phase::switching);
    EXPECT_EQ(t->recoveryMountRecord, own) << "the transfer keeps its mount for the recovery";
    EXPECT_FALSE(store.record(path)) << "nothing remounts the volume over the restored folder";
    // The snapshot's transfer must equal the journal's after the write, or the resume's later
    // steps would work from the phase before the switch.
    EXPECT_EQ(resume.transfer, *t);
    EXPECT_NO_THROW(migrator->requireVerifiedResumeLedger(resume)) << "the snapshot follows the journal";
}
