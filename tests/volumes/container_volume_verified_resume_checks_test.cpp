// The checks a verified resume stands on: the journal snapshot refuses every
// change it did not make itself, the transfer's paths must have exactly the
// shape the program gives them, the volume is accepted only where the
// transfer may have it, and beginning a restore's switch takes only its own
// mount off the remount list.
#include "core/l10n/Localization.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "tests/volumes/VerifiedResumeFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;

// Each case takes a snapshot of the journal, alters it in memory and hands it to one of the two
// checks: the ledger check for records that differ from the journal, the topology check for paths
// and links between transfers. The second half writes to the store itself, once through the resume
// and once past it.
TEST_F(VerifiedResume, TheSnapshotChecksRefuseEveryChangeAndEveryPathOfTheWrongShape) {
    using Internals = ContainerVolumeMigratorInternals;
    std::string migrated;
    TreeCopySnapshot before;
    const DataTransferRecord migration = migrationKilledAt("volume-migrate.verified", migrated, before);
    std::string restored;
    // A second interrupted transfer gives the journal two records. The reordering case needs them,
    // since reversing a list of one would change nothing.
    const DataTransferRecord restore = restoreKilledAt("volume-restore.verified", false, restored);
    const auto journal = store.transfers();

    using Change = std::function<void(Migrator::Volumes::VerifiedMountResume&)>;
    // The unchanged cases come first and must pass, so that a refusal further down can be put down
    // to the change made there.
    struct Case {
        const char* what;
        // Points at one of the two local records above, which outlive the table. It picks the
        // transfer whose operation ID the snapshot is taken for.
        const DataTransferRecord* transfer;
        bool topology;  // else the ledger
        Change change;
        // The path the conflict must name. It is the folder of the transfer being resumed, even
        // where the altered value is a backup or staging path.
        std::string refusedFor;  // empty: passes
    };
    const std::string parent = path_components::parent(migrated);
    // A well-formed UUID that belongs to neither transfer. Cases that use it keep the right name
    // shape, so the check has to notice the wrong folder or the wrong operation instead.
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
             // For a parent P whose last part is "home" this gives P/../home/name. It leads back
             // to the same folder but is spelled differently, so resolving the path before
             // comparing it would let it through.
             s.transfer.originalPath = parent + "/../" + path_components::lastComponent(parent) + "/" +
                                       path_components::lastComponent(migrated);
         },
         migrated},
        {"a backup name that does not end in a UUID", &migration, true,
         [&](auto& s) {
             // Folder, prefix and container name are all right; only "later" stands where the UUID
             // belongs.
             s.transfer.backupPath =
                 parent + "/.moorwick-migration-backup-" + path_components::lastComponent(migrated) + "-later";
         },
         migrated},
        {"a backup in another folder", &migration, true,
         [&](auto& s) {
             // Here the name is complete, UUID included, and only the parent folder is wrong. A
             // check of the last path component alone would accept it.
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
             // The follower is a copy with its own ID whose priorOperationID points back at this
             // transfer. It is added to the snapshot's list only, while the resumed transfer stays
             // as it was, so the check has to look through the other transfers too.
             DataTransferRecord later = s.transfer;
             later.operationID = otherID;
             later.priorOperationID = s.transfer.operationID;
             s.transfers.push_back(later);
         },
         migrated},
        {"a restore staged for another operation", &restore, true,
         [&](auto& s) {
             // The staging folder lies in the right place under the right prefix. It is refused
             // because the ID at its end is not that of this operation.
             s.transfer.stagingPath = path_components::parent(restored) + "/.moorwick-restore-staging-" + otherID;
         },
         restored},
        {"a restore mounted privately for another operation", &restore, true,
         [&](auto& s) { s.transfer.backupPath = dir / ("support/mounts/recovery-" + otherID); }, restored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so one case's change does not carry over into the next.
        Migrator::Volumes::VerifiedMountResume resume =
            ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).verifiedMountResume(c.transfer->operationID);
        c.change(resume);
        // An empty text means that nothing was thrown, which is what the cases with an empty
        // refusedFor are compared with.
        const std::string text = errorText([&] {
            if (c.topology)
                ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).requireVerifiedResumeTopology(resume);
            else
                ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).requireVerifiedResumeLedger(resume);
        });
        EXPECT_EQ(text, c.refusedFor.empty() ? "" : localizedDescription(Failure::conflict(c.refusedFor)));
    }
    EXPECT_EQ(store.transfers(), journal) << "the checks never write";

    // The resume's own write keeps the snapshot the whole truth; a write by
    // anyone else does not.
    Migrator::Volumes::VerifiedMountResume resume =
        ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).verifiedMountResume(migration.operationID);
    // The flag is set on a copy, so at this point the snapshot still agrees with the journal. The
    // save gets both: the new record to write and the snapshot to bring up to date. Had it written
    // the journal alone, the ledger check that follows would refuse the resume's own change.
    DataTransferRecord marked = resume.transfer;
    marked.candidateActivationAttempted = true;
    Internals::saveVerifiedResume(*migrator, marked, resume);
    EXPECT_NO_THROW(ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).requireVerifiedResumeLedger(resume));
    // The foreign write goes to the restore, not to the migration being resumed. The snapshot
    // covers the whole journal, so it is out of date all the same, and the conflict names the
    // migration's folder.
    DataTransferRecord elsewhere = *store.transfer(restore.operationID);
    elsewhere.recoverableReason = "written by another process";
    store.updateTransfer(elsewhere);
    EXPECT_EQ(errorText([&] {
                  ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).requireVerifiedResumeLedger(resume);
              }),
              localizedDescription(Failure::conflict(migrated)));
    // The save makes the same demand: with an outdated snapshot it throws, even though the record
    // it is to write is the one it saved before.
    EXPECT_THROW(Internals::saveVerifiedResume(*migrator, marked, resume), Failure);
}

// The lookup takes the volume's UUID and the places allowed for it. It has three outcomes, tried
// in turn: the place where the volume is mounted, a conflict when it is mounted somewhere else,
// and no value when it is not mounted.
TEST_F(VerifiedResume, TheVolumeIsAcceptedOnlyWhereTheTransferMayHaveIt) {
    using Internals = ContainerVolumeMigratorInternals;
    std::string path;
    TreeCopySnapshot before;
    const DataTransferRecord atStaging = migrationKilledAt("volume-migrate.verified", path, before);
    const std::string uuid = *atStaging.createdVolumeUUID;
    Migrator::Volumes::VerifiedMountResume resume =
        ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).verifiedMountResume(atStaging.operationID);

    // The kill left the volume at the staging mount point, the second of the two allowed places.
    // The result tells the caller which of them it is.
    EXPECT_EQ(Internals::verifiedResumeVolume(*migrator, uuid, {path, *atStaging.stagingPath}, resume),
              atStaging.stagingPath);
    std::optional<Failure::Case> refused;
    try {
        // The volume has not moved; only the staging path is gone from the list. If the call
        // returned normally, refused would stay empty and the comparison below would fail.
        Internals::verifiedResumeVolume(*migrator, uuid, {path}, resume);
    } catch (const Failure& e) {
        refused = e.failureCase();
    }
    EXPECT_EQ(refused, Failure::Case::conflict) << "mounted where it may not be";

    disk->unmount(*atStaging.stagingPath, false);
    // The same list that was refused a moment ago is accepted now, because the volume is no longer
    // mounted anywhere else.
    EXPECT_EQ(Internals::verifiedResumeVolume(*migrator, uuid, {path}, resume), std::nullopt)
        << "not mounted is no error";

    // A volume name that leads out of the automatic mount root is never followed.
    for (const std::string name : {"a/b", "../Users", ""}) {
        // The automatic mount point is /Volumes/ followed by the recorded name. "../Users" would
        // turn that into /Users, "a/b" into a folder one level deeper, and an empty name into the
        // mount root itself.
        Migrator::Volumes::VerifiedMountResume named = resume;
        named.transfer.recoveryMountRecord->volumeName = name;
        EXPECT_EQ(Internals::verifiedResumeAutomaticPath(*migrator, uuid, named), std::nullopt) << name;
    }
}

// The first half offers a snapshot whose listed mount is not the transfer's and expects a refusal
// without a write. The second half begins the switch with a true snapshot and follows the mount
// record from the list into the transfer.
TEST_F(VerifiedResume, BeginningARestoreSwitchTakesItsOwnMountOffTheListAndNoOtherOne) {
    using Internals = ContainerVolumeMigratorInternals;
    std::string path;
    const DataTransferRecord verified = restoreKilledAt("volume-restore.verified", false, path);
    // The interrupted restore still has its mount listed. Without this the later check that the
    // record is gone would prove nothing.
    ASSERT_TRUE(store.record(path));

    // A listed mount of the same folder that is not the transfer's own.
    Migrator::Volumes::VerifiedMountResume foreign =
        ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).verifiedMountResume(verified.operationID);
    // The mount point stays the same and only the bundle identifier differs. The edit touches the
    // snapshot, not the store.
    for (auto& m : foreign.mounts)
        if (m.mountPointPath == path) m.bundleIdentifier = "com.example.other";
    const auto journal = store.transfers();
    EXPECT_EQ(errorText([&] { Internals::beginVerifiedResumeRestore(*migrator, foreign); }),
              localizedDescription(Failure::conflict(path)));
    // The refusal has to come before the first write: the phase has not moved on and the folder's
    // mount is still listed.
    EXPECT_EQ(store.transfers(), journal);
    EXPECT_TRUE(store.record(path));

    Migrator::Volumes::VerifiedMountResume resume =
        ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).verifiedMountResume(verified.operationID);
    // Read before the switch begins, because afterwards the list has no record for this folder to
    // compare with.
    const ContainerMountRecord own = *store.record(path);
    Internals::beginVerifiedResumeRestore(*migrator, resume);
    const auto t = store.transfer(verified.operationID);
    EXPECT_EQ(t->phase, Phase::switching);
    EXPECT_EQ(t->recoveryMountRecord, own) << "the transfer keeps its mount for the recovery";
    EXPECT_FALSE(store.record(path)) << "nothing remounts the volume over the restored folder";
    // The snapshot is passed by reference and must end up equal to the stored transfer, or the
    // resume's next ledger check would refuse its own switch.
    EXPECT_EQ(resume.transfer, *t);
    EXPECT_NO_THROW(ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).requireVerifiedResumeLedger(resume))
        << "the snapshot follows the journal";
}

namespace {

// A process that keeps the file open for writing until it is killed.
pid_t holdOpen(const std::string& file) {
    // The pipe makes the caller wait until the child has tried to open the file. Otherwise the
    // resume could run before the file is held and find nothing to refuse.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Opened without O_CREAT or O_TRUNC, so the file must exist and its contents stay as they
        // are. What the resume meets is the open descriptor, not a changed copy.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    // Starts as neither answer, so a read that delivers nothing counts as a failure to hold the
    // file.
    char answer = 0;
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return answer == 'y' ? holder : -1;
}

// The guard matters beyond tidiness: kill with 0 would signal the test's own process group, and
// with -1 every process it may signal. Waiting for the child reaps it and makes sure its
// descriptor is closed on return.
void release(pid_t holder) {
    if (holder <= 0) return;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

}  // namespace

// Both directions start from a kill right after the copy was verified. One thing on the disk is
// then changed, the resume is tried once, and the journal, the mount records and the mounts must
// be as they were.
TEST_F(VerifiedResume, AResumeRefusesAChangedOrBusyCopyBeforeAnythingMoves) {
    struct Case {
        const char* what;
        // Chooses which interrupted transfer is prepared, and so which places are inspected after
        // the refusal.
        Direction direction;
        // Changes the disk after the interruption; returns a process to end afterwards.
        std::function<pid_t(const DataTransferRecord&, const std::string& path)> change;
        std::optional<Failure::Case> refusal;  // none: the copier's own error
    };
    // Changed contents end in an error without a failure case. An open file has a case of its own:
    // volumeHolders on the migration's volume, writers in the restore's staged copy.
    const std::vector<Case> cases = {
        {"a file added to the original after the copy was verified", Direction::migrate,
         [](const DataTransferRecord&, const std::string& path) {
             // Goes into the original folder, which still lies at its own path because the switch
             // has not begun. The 0 returned here tells release that there is no process to end.
             writeFile(path + "/late.txt", "late");
             return pid_t(0);
         },
         std::nullopt},
        {"a file changed on the volume after the copy was verified", Direction::migrate,
         [](const DataTransferRecord& t, const std::string&) {
             // This time the original is untouched and the copy on the volume, still mounted at
             // staging, is the one that differs.
             writeFile(*t.stagingPath + "/data.txt", "changed");
             return pid_t(0);
         },
         std::nullopt},
        {"a process holding a file on the volume", Direction::migrate,
         [](const DataTransferRecord& t, const std::string&) { return holdOpen(*t.stagingPath + "/data.txt"); },
         Failure::Case::volumeHolders},
        {"a file added to the staged copy", Direction::restore,
         [](const DataTransferRecord& t, const std::string&) {
             writeFile(*t.stagingPath + "/late.txt", "late");
             return pid_t(0);
         },
         std::nullopt},
        {"a process writing into the staged copy", Direction::restore,
         [](const DataTransferRecord& t, const std::string&) { return holdOpen(*t.stagingPath + "/data.txt"); },
         Failure::Case::writers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        TreeCopySnapshot before;
        const DataTransferRecord t = c.direction == Direction::migrate
                                         ? migrationKilledAt("volume-migrate.verified", path, before)
                                         : restoreKilledAt("volume-restore.verified", false, path);
        // Both lists are read after the kill and before the resume, so a difference later on can
        // only come from the attempt to resume.
        const auto journal = store.transfers();
        const auto mounts = store.recordsStrict();
        const pid_t holder = c.change(t, path);
        std::optional<Failure::Case> refused;
        // Needed beside refused, which stays empty both when the resume succeeds and when it ends
        // in an Error without a case.
        bool failed = false;
        try {
            resumeVerified(*migrator, t.operationID);
        } catch (const Failure& e) {
            failed = true;
            refused = e.failureCase();
        } catch (const Error&) {
            failed = true;
        }
        // The holder must live through the resume and be gone afterwards, or it would keep the
        // volume or the staged copy busy after its case.
        release(holder);
        EXPECT_TRUE(failed);
        EXPECT_EQ(refused, c.refusal);
        EXPECT_EQ(store.transfers(), journal) << "nothing is written";
        EXPECT_EQ(store.recordsStrict(), mounts);
        // Everything stays where the interruption left it.
        if (c.direction == Direction::migrate) {
            EXPECT_TRUE(isMountPoint(*t.stagingPath));
            EXPECT_FALSE(isMountPoint(path));
            // No backup means that the original was not moved aside, so the folder at path is
            // still the original.
            EXPECT_FALSE(exists(*t.backupPath));
        } else {
            EXPECT_TRUE(isMountPoint(path));
            EXPECT_TRUE(exists(*t.stagingPath));
        }
    }
}

// A restore killed after its move has its copy in the folder's place and no staging folder left.
// Both existing at once leaves open which one is the copy, so the resume must stop instead of
// choosing.
TEST_F(VerifiedResume, ACopyAlreadyInPlaceWithItsStagingFolderBackIsRefused) {
    std::string path;
    const DataTransferRecord t = restoreKilledAt("volume-restore.moved", false, path);
    // Success also shows that the path was free, since mkdir fails on an existing entry: the
    // staged copy really had been moved away.
    ASSERT_EQ(::mkdir(t.stagingPath->c_str(), 0700), 0);
    const auto journal = store.transfers();
    // The conflict names the staging folder, the thing that is in the way, and not the restored
    // folder.
    EXPECT_EQ(errorText([&] { resumeVerified(*migrator, t.operationID); }),
              localizedDescription(Failure::conflict(*t.stagingPath)));
    EXPECT_EQ(store.transfers(), journal);
}
