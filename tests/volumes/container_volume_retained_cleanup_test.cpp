// Removing what a switched volume transfer retained, on real volumes of the
// world: the kept folder after a migration, the old volume after a restore
// wherever it is found. A file added to the kept folder keeps it and names
// itself; a writer in the live data refuses with the process named; a disk
// utility that answers success and keeps the volume leaves the record open.
#include "core/fs/DurableFileIO.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/volumes/RetainedCleanupFixture.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
using Phase = DataTransferRecord::Phase;

namespace {

// The fixture has the same name as the migrator's nested class, so the tests write that class with
// its qualifier; the bare name would mean the fixture.
class RetainedCleanup : public RetainedCleanupWorld {};

// A cleanup recorded by an earlier version, on a journal and folders alone:
// the mount points and the mount flags are the test's own.
class LegacyCleanupRecord : public ::testing::Test {
protected:
    // Fills what both kinds of record share. The local path is only a default, which the test
    // replaces with a folder of its own before the record is journaled.
    static ContainerCleanupRecord cleanupRecord(ContainerCleanupRecord::Kind kind) {
        ContainerCleanupRecord c;
        c.id = "7D1C2B3A-0000-4000-8000-000000000001";
        c.kind = kind;
        c.mountRecord.volumeName = "Moorwick-Data";
        c.mountRecord.volumeUUID = "AAAAAAAA-0000-4000-8000-000000000001";
        c.localPath = "/Users/u/Library/Data";
        return c;
    }

    TempDir dir;
    ContainerMountStore store{dir / "container-mounts.plist"};
    // The migrator's mount check reads this set at each call, so a test can turn a path into a
    // mount point, or back, without building a new migrator. It is declared before the migrator,
    // whose callback refers to it.
    std::set<std::string> mountPoints;
    // No disk client is configured: the record has to be settled from the journal, the folders and
    // the two callbacks below.
    std::unique_ptr<Migrator> migrator = [this] {
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "mounts";
        // Answers with flags that are present and zero, which is different from an empty optional,
        // for any path asked about.
        c.mountFlags = [](const std::string&) { return std::optional<uint32_t>(0); };
        c.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        return std::make_unique<Migrator>(c);
    }();
};

// A disk utility whose volume deletion answers success and deletes nothing.
class KeepingRunner : public ShellCommandRunning {
public:
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        // The size is tested first so that a short argument list is not indexed past its end. Only
        // this one command is faked; the others reach the real runner, so the volume is still
        // inspected and unmounted in earnest.
        if (arguments.size() >= 2 && arguments[0] == "apfs" && arguments[1] == "deleteVolume") {
            ShellCommandResult done;
            done.status = 0;
            return done;
        }
        return real.run(executable, arguments, timeout);
    }
    // The overload with standard input passes through unchanged, so a command sent this way is not
    // intercepted.
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        return real.run(executable, arguments, standardInput, timeout);
    }
    ProcessCommandRunner real;
};

// Gives the name the kernel holds for the process, which changes when it executes another program.
// If the process is gone the file cannot be opened and the result is empty.
std::string processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

TEST_F(RetainedCleanup, TheKeptFolderGoesAndTheRecordClosesWithTheLiveDataWhole) {
    const Moved moved = migrated("Notes");
    // The path is copied out before the cleanup runs, because closing the record may leave no
    // transfer to read it from.
    const std::string kept = *store.transfer(moved.operationID)->backupPath;
    ASSERT_TRUE(exists(kept));
    auto migrator = makeMigrator();

    ContainerVolumeMigrator::RetainedCleanup(migrator->volumes()).performRetainedTransferCleanup(moved.operationID);

    EXPECT_FALSE(exists(kept));
    // The removal uses a temporary name beside the kept folder; nothing with that prefix may stay
    // behind in the parent.
    EXPECT_TRUE(listedNamesStartingWith(path_components::parent(kept), ".moorwick-deleting-").empty());
    EXPECT_TRUE(closed(moved.operationID));
    EXPECT_TRUE(DataOperationSafety::isMountPoint(moved.path)) << "the live data stays on its volume";
    expectLiveData(moved);
    // The migrator keeps a set of cleanups in progress. An entry left in it would make a later
    // cleanup of the same transfer look occupied.
    EXPECT_TRUE(migrator->volumes().runningCleanups().empty());
    EXPECT_NO_THROW(
        ContainerVolumeMigrator::RetainedCleanup(migrator->volumes()).performRetainedTransferCleanup(moved.operationID))
        << "a second run has nothing to do";
}

TEST_F(RetainedCleanup, AFileAddedToTheKeptFolderKeepsItAndTheFailureNamesIt) {
    const Moved moved = migrated("Mail");
    const DataTransferRecord before = *store.transfer(moved.operationID);
    const std::string kept = *before.backupPath;
    // The file is added one level down, so a look at the top folder's entries alone would not find
    // it.
    writeFile(kept + "/nested/added-later.txt", "new");

    // The user's retry of the pending cleanup.
    const std::string text = errorText([&] { makeMigrator()->cleanupRetainedTransfer(moved.operationID); });

    EXPECT_NE(text.find("added-later.txt"), std::string::npos) << text;
    EXPECT_EQ(readFile(kept + "/nested/added-later.txt"), "new");
    EXPECT_EQ(readFile(kept + "/nested/deep.txt"), "deep") << "nothing of the kept folder goes";
    EXPECT_EQ(readFile(kept + "/data.txt"), std::string(4096, 'd'));
    const auto after = store.transfer(moved.operationID);
    ASSERT_TRUE(after);
    // The record is checked field by field and not as a whole, because this entry point writes the
    // refusal into the recoverable reason.
    EXPECT_EQ(after->phase, before.phase) << "refused before the journal was told";
    // The parent's identity is journaled when a deletion begins, so its absence shows that none
    // had begun.
    EXPECT_FALSE(after->cleanupParentIdentity);
    EXPECT_EQ(after->baseline, before.baseline);
    EXPECT_EQ(after->recoverableReason.value_or(""), text) << "the reason stays for the user to see";
    expectLiveData(moved);
}

TEST_F(RetainedCleanup, AWriterInTheLiveDataRefusesWithTheProcessNamed) {
    const Moved moved = migrated("Writer");
    const DataTransferRecord before = *store.transfer(moved.operationID);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // `exec` replaces the shell, so the child's own process ID becomes that of `sleep`, which
    // inherits the open file. The append redirection opens the live file for writing without
    // truncating it, so its content stays as it was.
    if (writer == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec sleep 600 >> '" + moved.path + "/data.txt'").c_str(), nullptr);
        ::_exit(127);
    }
    // The shell opens the redirection before it executes `sleep`, so once the name has changed the
    // file is surely held open. Starting the cleanup sooner could miss the writer.
    ASSERT_TRUE(eventually([&] { return processName(writer) == "sleep"; }));

    // The failure is kept for later, so that the writer is killed and reaped before an assertion
    // can leave the test.
    std::optional<DataOperationSafetyFailure> refused;
    try {
        ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
            .performRetainedTransferCleanup(moved.operationID);
    } catch (const DataOperationSafetyFailure& e) {
        refused = e;
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);

    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->failureCase(), DataOperationSafetyFailure::Case::writers);
    EXPECT_NE(localizedDescription(*refused).find("sleep"), std::string::npos) << localizedDescription(*refused);
    // Unlike the retry in the test before, this entry point leaves the record entirely equal, with
    // no reason written into it.
    EXPECT_EQ(store.transfer(moved.operationID), before);
    EXPECT_TRUE(exists(*before.backupPath));
}

TEST_F(RetainedCleanup, TheRetainedVolumeIsFoundWhereverItIsThenProvenAndDeleted) {
    enum class Where { unmounted, locked, atCleanupMountPoint, automaticMount };
    struct Case {
        const char* what;
        Where where;
    };
    const std::vector<Case> cases = {
        {"unmounted, as the restore left it", Where::unmounted},
        {"encrypted, locked and unmounted", Where::locked},
        {"already at its cleanup mount point", Where::atCleanupMountPoint},
        {"mounted by the system under /Volumes", Where::automaticMount},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<APFSVolumeEncryption::Credentials> encryption;
        // Only the locked case needs encryption; the other volumes are restored with no
        // credentials.
        if (c.where == Where::locked) encryption = APFSVolumeEncryption::Credentials{"correct horse battery", true};
        const Moved moved = restored("Photos" + std::to_string(++n), encryption);
        const DataTransferRecord restore = *store.transfer(moved.operationID);
        // The meaning of the backup path depends on the direction: after a migration it is the
        // kept folder, after a restore it is the place where the old volume is mounted for its
        // cleanup.
        const std::string cleanupMountPoint = *restore.backupPath;
        auto migrator = makeMigrator();  // an encrypted volume's passphrase comes from the keychain store
        if (c.where == Where::locked) {
            // Locking alone is not enough: the passphrase remembered in this process is dropped
            // too, so the cleanup has to obtain it again. The assertion then confirms the volume
            // really is locked.
            host({"volume", "lock", disk->volumeInfo(moved.volumeUUID).deviceIdentifier});
            APFSVolumeEncryption::forgetTransientPassphrase(moved.volumeUUID);
            ASSERT_TRUE(disk->volumeInfo(moved.volumeUUID).isLocked);
        } else if (c.where == Where::atCleanupMountPoint) {
            // The volume is mounted by hand at the very path the cleanup would use, so the cleanup
            // meets its mount point already taken by the right volume.
            ASSERT_EQ(::mkdir(cleanupMountPoint.c_str(), 0700), 0);
            migrator->volumes().mountVolume(moved.volumeUUID, cleanupMountPoint, "test",
                                            Migrator::Volumes::KnownMountPoint::unknown(), false, true, {});
        } else if (c.where == Where::automaticMount) {
            // Mounting by UUID with no path leaves the choice of place to the system. The check
            // confirms that it chose the recorded volume name under /Volumes.
            disk->run({"mount", moved.volumeUUID});
            ASSERT_EQ(disk->volumeInfo(moved.volumeUUID).mountPoint.value_or(""),
                      "/Volumes/" + restore.recoveryMountRecord->volumeName);
        }

        ContainerVolumeMigrator::RetainedCleanup(migrator->volumes()).performRetainedTransferCleanup(moved.operationID);

        EXPECT_FALSE(volumePresent(moved.volumeUUID));
        EXPECT_TRUE(closed(moved.operationID));
        EXPECT_FALSE(exists(cleanupMountPoint)) << "the empty cleanup mount point goes";
        // After a restore the live data is a plain local folder, so a mount over it would mean the
        // old volume had come back in its place.
        EXPECT_FALSE(DataOperationSafety::isMountPoint(moved.path));
        expectLiveData(moved);
    }
}

TEST_F(RetainedCleanup, AVolumeMountedElsewhereIsRefusedNamingWhereItIs) {
    const Moved moved = restored("Music");
    const DataTransferRecord before = *store.transfer(moved.operationID);
    auto migrator = makeMigrator();
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // This place is neither the cleanup mount point nor the system's own under /Volumes, so the
    // cleanup has no ground to unmount it there.
    migrator->volumes().mountVolume(moved.volumeUUID, elsewhere, "test", Migrator::Volumes::KnownMountPoint::unknown(),
                                    false, true, {});

    const std::string text = errorText([&] {
        ContainerVolumeMigrator::RetainedCleanup(migrator->volumes()).performRetainedTransferCleanup(moved.operationID);
    });

    // The conflict carries the path where the volume was found, which tells the user what to
    // unmount.
    EXPECT_EQ(text, localizedDescription(DataOperationSafetyFailure::conflict(elsewhere)));
    EXPECT_EQ(disk->volumeInfo(moved.volumeUUID).mountPoint.value_or(""), elsewhere) << "left where it is";
    EXPECT_EQ(store.transfer(moved.operationID), before);
    // The mount lies inside the test's temporary directory, so it is taken down before that
    // directory is torn down.
    disk->unmount(elsewhere, false);
}

TEST_F(RetainedCleanup, ADeletionThatAnswersSuccessAndKeepsTheVolumeLeavesTheRecordOpen) {
    const Moved moved = restored("Books");
    // Read before the cleanup, while the volume is certainly present, to compare with what the
    // cleanup journals about it.
    const std::string container = disk->apfsContainerUUID(moved.volumeUUID);
    auto keeping = std::make_shared<DiskUtility>(std::make_shared<KeepingRunner>(), 180);

    // The runner reports status 0, so the failure has to come from looking for the volume after
    // the command and not from the command's own answer.
    EXPECT_NE(errorText([&] {
                  ContainerVolumeMigrator::RetainedCleanup(makeMigrator(keeping)->volumes())
                      .performRetainedTransferCleanup(moved.operationID);
              }),
              "");

    ASSERT_TRUE(volumePresent(moved.volumeUUID));
    const auto open = store.transfer(moved.operationID);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->retainedCopyRemovedAt);
    EXPECT_EQ(open->phase, Phase::cleanupRequested);
    // Both sides are uppercased because the same UUID can be written in either letter case.
    EXPECT_EQ(ascii_case::uppercased(open->cleanupVolumeContainerUUID.value_or("")), ascii_case::uppercased(container))
        << "the deletion stays recorded as begun";
    expectLiveData(moved);

    // A disk utility that deletes finishes it.
    ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
        .performRetainedTransferCleanup(moved.operationID);
    // The second run starts from a record whose deletion had begun while the volume was still
    // present, and has to delete it instead of taking the recorded start as proof that it is gone.
    EXPECT_FALSE(volumePresent(moved.volumeUUID));
    EXPECT_TRUE(closed(moved.operationID));
    expectLiveData(moved);
}

TEST_F(RetainedCleanup, RefusalsLeaveTheKeptFolderTheLiveDataAndTheRecordAsTheyWere) {
    struct Case {
        // `arrange` changes the world after the migration and before the cleanup; `expected`
        // builds the message from the same paths, which are known only once the case has run its
        // migration.
        const char* what;
        std::function<void(const Moved&, const std::string& kept)> arrange;
        std::function<std::string(const Moved&, const std::string& kept)> expected;  // empty: any failure
    };
    using F = DataOperationSafetyFailure;
    // Each case gets a migration of its own, so the damage done by one does not reach the next.
    const std::vector<Case> cases = {
        {"the live data's volume is no longer over the folder",
         [&](const Moved& m, const std::string&) { disk->unmount(m.path, false); },
         [](const Moved& m, const std::string&) { return localizedDescription(F::conflict(m.path)); }},
        {"another folder in the kept folder's place",
         [](const Moved&, const std::string& kept) {
             // The name is right and the folder is another one, so a cleanup that went by the path
             // alone would take it for the kept folder. A failed assertion here leaves only the
             // lambda.
             ASSERT_EQ(::rename(kept.c_str(), (kept + "-moved").c_str()), 0);
             ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
         },
         [](const Moved&, const std::string& kept) { return localizedDescription(F::conflict(kept)); }},
        {"a link in the kept folder's place",
         [](const Moved&, const std::string& kept) {
             // The link leads to the genuine kept folder, so following it would find matching
             // content. The refusal has to come from the entry itself being a link.
             ASSERT_EQ(::rename(kept.c_str(), (kept + "-moved").c_str()), 0);
             ASSERT_EQ(::symlink((kept + "-moved").c_str(), kept.c_str()), 0);
         },
         [](const Moved&, const std::string& kept) { return localizedDescription(F::conflict(kept)); }},
        {"the kept folder gone without a recorded deletion",
         [](const Moved&, const std::string& kept) {
             // A missing folder counts as removed only if the journal says a deletion had begun.
             // Here it says nothing of the kind, so the absence is a failed inspection and not a
             // finished cleanup.
             ASSERT_EQ(::rename(kept.c_str(), (kept + "-moved").c_str()), 0);
         },
         [](const Moved&, const std::string& kept) { return localizedDescription(F::inspection(kept)); }},
        {"the kept folder and its removal name both there",
         [](const Moved& m, const std::string& kept) {
             const std::string removing = path_components::appending(path_components::parent(kept),
                                                                     ".moorwick-deleting-" + m.operationID);
             // With both names present it is unclear which one holds the retained copy. The case
             // gives no expected text, so any failure passes.
             ASSERT_EQ(::mkdir(removing.c_str(), 0755), 0);
         },
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Moved moved = migrated("Refused" + std::to_string(++n));
        const DataTransferRecord before = *store.transfer(moved.operationID);
        const std::string kept = *before.backupPath;
        c.arrange(moved, kept);
        // Evaluated after the arrangement: where the case renamed the kept folder, its content is
        // checked under the "-moved" name, otherwise at its own path.
        const std::string keptAt = exists(kept + "-moved") ? kept + "-moved" : kept;

        const std::string text = errorText([&] {
            ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
                .performRetainedTransferCleanup(moved.operationID);
        });

        // A std::function left empty tests as false, which selects the weaker check that some
        // error was reported.
        if (c.expected) EXPECT_EQ(text, c.expected(moved, kept));
        else EXPECT_NE(text, "");
        EXPECT_EQ(store.transfer(moved.operationID), before);
        EXPECT_NO_THROW(SnapshotComparison::verifyCopy(keptAt, moved.data, TreeCopyProfile::strictData,
                                                       DataTransferVerification::copyResult))
            << "the kept folder is whole";
        EXPECT_TRUE(volumePresent(moved.volumeUUID));
        // The first case unmounts the live volume itself, so there the live data cannot be read at
        // the folder and only the volume's presence is checked.
        if (DataOperationSafety::isMountPoint(moved.path)) expectLiveData(moved);
    }
}

TEST_F(RetainedCleanup, ASecondCleanupOfTheSameTransferOnTheSameMigratorIsRefusedAtOnce) {
    const Moved moved = migrated("Twice");
    // Declared before the configuration because the callback refers to it. The pointer is still
    // empty when the callback is made and is set before the first cleanup can call it.
    std::unique_ptr<Migrator> migrator;
    std::string second;
    Migrator::Configuration c;
    c.disk = disk;
    c.store = &store;
    c.stagingMountRootPath = dir / "support/mounts";
    c.homeDirectory = dir / "home";
    // The hook runs inside the first cleanup, on the same thread, and starts a second one for the
    // same transfer. The second must refuse at once: waiting for the first would never end.
    c.synchronizeCleanupParent = [&](const std::string& parent) {
        second = errorText([&] {
            ContainerVolumeMigrator::RetainedCleanup(migrator->volumes())
                .performRetainedTransferCleanup(moved.operationID);
        });
        // The hook stands in for the step that makes the parent directory durable, so it has to do
        // that itself before the first run goes on.
        DurableFileIO::syncDirectory(parent, false);
    };
    migrator = std::make_unique<Migrator>(c);

    ContainerVolumeMigrator::RetainedCleanup(migrator->volumes()).performRetainedTransferCleanup(moved.operationID);

    EXPECT_EQ(second, localizedDescription(DataOperationSafetyFailure::occupied(moved.operationID)));
    EXPECT_TRUE(closed(moved.operationID)) << "the first run finishes";
    EXPECT_TRUE(migrator->volumes().runningCleanups().empty());
}

// The old volume of a restore is not read again before it goes when its files
// are provably those the restore hashed: their leases held until the volume
// was unmounted, and each is found with its status unchanged to the
// nanosecond. Mounting it elsewhere in between changes nothing; a file
// rewritten there with its size and modification time put back is read again,
// and the volume is kept.
TEST_F(RetainedCleanup, TheRetainedVolumeIsReadAgainOnlyWhereAFileMayHaveChangedSinceTheRestoreHashedIt) {
    // The three cases share one path through the test. The first two expect a deletion answered
    // from remembered digests; the third expects a new read and a refusal.
    enum class Between { nothing, mountedElsewhere, rewrittenElsewhere };
    struct Case {
        const char* what;
        Between between;
    };
    const std::vector<Case> cases = {
        {"left unmounted", Between::nothing},
        {"mounted elsewhere and unmounted again", Between::mountedElsewhere},
        {"a file rewritten elsewhere, its size and times put back", Between::rewrittenElsewhere},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One scope across the restore and its cleanup, as a move and its cleanup have.
        content_digest_memo::Scope rememberedDigests;
        // Not const, because the restore below replaces the operation ID and the expected data
        // with its own.
        Moved moved = migrated("Albums" + std::to_string(++n));
        // The volume's files were changed before the clock the restore reads as it unmounts it.
        const auto coarseNow = [] {
            // The coarse clock moves in ticks, and seconds and nanoseconds are joined into one
            // number: 2 s and 5 ns give 2,000,000,005.
            timespec now {};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        };
        const int64_t migratedAt = coarseNow();
        // Waits for a strictly later tick. Within the same tick a file's change time could equal
        // the clock read at the unmount, and it would not be provable that the file was older.
        ASSERT_TRUE(eventually([&] { return coarseNow() > migratedAt; })) << "the clock did not pass the migration";
        moved.operationID = makeMigrator()->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        // From here on the live data is what the restore put in place, so the baseline in the
        // restore's record is the one to compare with.
        moved.data = baselineOf(*store.transfer(moved.operationID));
        ASSERT_EQ(disk->volumeInfo(moved.volumeUUID).mountPoint.value_or(""), "") << "the restore leaves the volume unmounted";

        if (c.between != Between::nothing) {
            const std::string elsewhere = dir / ("elsewhere" + std::to_string(n));
            ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
            makeMigrator()->volumes().mountVolume(moved.volumeUUID, elsewhere, "test",
                                                  Migrator::Volumes::KnownMountPoint::unknown(), false, true, {});
            if (c.between == Between::rewrittenElsewhere) {
                const std::string file = elsewhere + "/data.txt";
                struct stat before {};
                ASSERT_EQ(::stat(file.c_str(), &before), 0);
                // The new content has the same 4096 bytes in length, and masking with 07777 keeps
                // the permission bits while dropping the file type.
                writeFile(file, std::string(4096, 'D'), before.st_mode & 07777);
                // The first entry is the access time and the second the modification time. The
                // change time cannot be set this way, so the file's status still differs from the
                // one remembered.
                const timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            }
            disk->unmount(elsewhere, false);
        }

        // The counter runs on for the whole process, so only the difference across the cleanup
        // belongs to this case.
        const int64_t recalledBefore = content_digest_memo::recalledBytes();
        const std::string text = errorText([&] {
            ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
                .performRetainedTransferCleanup(moved.operationID);
        });
        const int64_t recalled = content_digest_memo::recalledBytes() - recalledBefore;

        if (c.between == Between::rewrittenElsewhere) {
            EXPECT_NE(text, "") << "the changed volume was deleted";
            EXPECT_TRUE(volumePresent(moved.volumeUUID));
            EXPECT_FALSE(closed(moved.operationID));
            // The tree holds a file of 4096 bytes and one of 4. Recalling just the untouched small
            // one gives 4, while 4096 or more would mean the rewritten file had been included.
            EXPECT_LT(recalled, 4096) << "the rewritten file was answered from memory";
        } else {
            EXPECT_EQ(text, "");
            EXPECT_FALSE(volumePresent(moved.volumeUUID));
            EXPECT_TRUE(closed(moved.operationID));
            // Both files together are 4096 + 4 = 4100 bytes, so reaching that sum means neither
            // had to be hashed again.
            EXPECT_GE(recalled, 4096 + 4) << "the unchanged volume was read again";
        }
        expectLiveData(moved);
    }
}

TEST_F(LegacyCleanupRecord, IsFinishedInTheJournalOnlyOnceItsFolderIsProven) {
    ASSERT_EQ(::mkdir((dir / "Data").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "Elsewhere").c_str(), 0700), 0);
    // The two records differ in what they vouch for: one says a volume was restored into a local
    // folder, the other that an original was kept, and only the first may be settled here.
    ContainerCleanupRecord restored = cleanupRecord(ContainerCleanupRecord::Kind::restoredVolume);
    restored.localPath = dir / "Data";
    restored.restoreStagingPath = dir / ".moorwick-restore-staging-X";
    restored.mountRecord.mountPointPath = restored.localPath;
    restored.mountRecord.appName = "Notes";
    restored.mountRecord.dataDirType = "applicationSupport";
    restored.mountRecord.externalRootPath = "/Volumes/External";
    ContainerCleanupRecord backup = cleanupRecord(ContainerCleanupRecord::Kind::migrationBackup);
    backup.id = "7D1C2B3A-0000-4000-8000-000000000002";
    backup.localPath = dir / "Kept";
    // Writes the document straight into the store's file, replacing whatever was journaled, so
    // each record stands there alone.
    auto journal = [&](const ContainerCleanupRecord& c) {
        ContainerMountStore::Document document;
        document.cleanups = {c};
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
    };
    auto perform = [&](const ContainerCleanupRecord& c) {
        return Migrator::RetainedCleanup(migrator->volumes()).performCleanup(c, false);
    };
    auto stillRecorded = [&] { return store.recordsForInspection().cleanups.size() == 1; };

    // Refusals keep the record and say why.
    struct Refusal {
        const char* what;
        std::function<void()> arrange;
        std::string expected;
    };
    // The order matters: each arrangement starts from the folders the one before left. "Data" is
    // first swapped for a link, then put back and declared a mount point, then freed again with a
    // link at the staging path.
    const std::vector<Refusal> refusals = {
        {"a kept original is never dropped", [&] { journal(backup); },
         "无法完成数据安全检查，已停止操作并保留数据：" + backup.localPath},
        {"the folder is a link to the volume",
         [&] {
             journal(restored);
             // The real folder is set aside as "Real" and a link takes its name, so a check that
             // followed links would still see a directory.
             ASSERT_EQ(::rename((dir / "Data").c_str(), (dir / "Real").c_str()), 0);
             ASSERT_EQ(::symlink((dir / "Elsewhere").c_str(), (dir / "Data").c_str()), 0);
         },
         "未确认本地还原目录，未移除记录：" + restored.localPath},
        {"the folder is a mount point",
         [&] {
             ASSERT_EQ(::unlink((dir / "Data").c_str()), 0);
             ASSERT_EQ(::rename((dir / "Real").c_str(), (dir / "Data").c_str()), 0);
             mountPoints.insert(dir / "Data");
         },
         "未确认本地还原目录，未移除记录：" + restored.localPath},
        {"the staging entry is a dangling link",
         [&] {
             mountPoints.clear();
             // The target does not exist, so a lookup that followed the link would report the
             // staging path as free. The entry itself has to be seen for the record to be kept.
             ASSERT_EQ(::symlink((dir / "gone").c_str(), restored.restoreStagingPath->c_str()), 0);
         },
         "暂存对象归属无法确认，已保留。\n" + *restored.restoreStagingPath},
    };
    for (const auto& r : refusals) {
        r.arrange();
        // The record is chosen by a word in the expected message that occurs only in the first
        // case. A new case whose text contains that word would be run with the backup record.
        const ContainerCleanupRecord& c = r.expected.find("检查") != std::string::npos ? backup : restored;
        auto warning = perform(c);
        ASSERT_TRUE(warning) << r.what;
        EXPECT_EQ(warning->details, r.expected) << r.what;
        EXPECT_FALSE(warning->transferOperationID);
        EXPECT_TRUE(stillRecorded()) << r.what;
    }

    // With the link gone the record can be proven: the folder is a real directory, not a mount
    // point, and nothing stands at the staging path.
    ASSERT_EQ(::unlink(restored.restoreStagingPath->c_str()), 0);
    auto finished = perform(restored);
    EXPECT_FALSE(finished) << finished->details;
    const auto after = store.recordsForInspection();
    EXPECT_TRUE(after.cleanups.empty());
    // Settling moves the record instead of dropping it: the cleanup entry goes and one preserved
    // material takes its place.
    EXPECT_EQ(after.preservedMaterials.size(), 1u) << "the detached volume stays on record";
    EXPECT_TRUE(Migrator::Volumes::verifiedResumeEntryExists(dir / "Data")) << "nothing on disk is removed";
    // Finished already: nothing to do.
    EXPECT_FALSE(perform(restored));
}

// A restore cut short once its copy was made, then cancelled keeping its
// materials: the kept copy is the restore's own, so the leftover cleanup
// proves it where the restore put it and removes it, and the volume stays.
TEST_F(RetainedCleanup, TheKeptCopyOfACancelledRestoreIsRemovedOnProofAndTheVolumeStays) {
    const Moved moved = migrated("Kept");
    auto migrator = makeMigrator();
    disk->unmount(moved.path, false);
    // An exception in the restore ends that process with status 3, so it does not unwind into the
    // test's own code.
    ASSERT_TRUE(killedAt("volume-restore.copied", [&] {
        try {
            migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    // The finished migration of the same folder may still have its own transfer, so the path alone
    // does not pick out the restore.
    std::optional<DataTransferRecord> restore;
    for (const auto& t : store.transfers())
        if (t.direction == DataTransferRecord::Direction::restore && t.originalPath == moved.path) restore = t;
    ASSERT_TRUE(restore && restore->stagingPath);
    const std::string staging = *restore->stagingPath;
    // Cancelling with `true` keeps the materials: the two checks after it find the copy still at
    // its staging path and one preserved entry in the journal.
    migrator->cancelPreparation(restore->operationID, true);
    ASSERT_EQ(store.recordsForInspection().preservedMaterials.size(), 1u);
    ASSERT_TRUE(exists(staging));
    // Puts the volume back over the folder, so the last comparison reads the volume's data and not
    // the bare folder beneath it.
    migrator->mountRecordedVolume(*store.record(moved.path));

    EXPECT_EQ(Migrator::RetainedCleanup(migrator->volumes()).cleanupPreservedRestoreMaterials(moved.path, std::nullopt),
              std::vector<std::string>{});
    EXPECT_FALSE(exists(staging)) << "the kept copy is removed";
    // The journal entry has to go together with the copy; one left behind would name a path that
    // no longer exists.
    EXPECT_TRUE(store.recordsForInspection().preservedMaterials.empty());
    expectCopyOf(moved.path, moved.data, "the volume is untouched");
}
