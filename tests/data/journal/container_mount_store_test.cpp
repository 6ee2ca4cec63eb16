// The journal's engine: loading, the two locks, schema versions, saving only
// real changes, announcing them after the locks are free, and what a crash or
// a rival writer leaves behind.
#include "data/journal/BaselineFile.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/ForwardingFileSystem.hpp"

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// One test edits the last letter of this path inside the stored journal and expects
// com.example.notez back, so a change to this string must be carried to that expectation.
const std::string original = "/Users/tester/Library/Containers/com.example.notes";
const std::string destination = "/Volumes/External/Moorwick/com.example.notes";

// Runs `body` in a child process and returns how it ended (the signal, or 0).
int inChild(const std::function<void()>& body, const char* fault = nullptr) {
    // The child gets a copy of the test's memory, so `body` can use the captured fixture, yet
    // nothing it changes in memory comes back. Only files on disk and the exit status reach the
    // parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Set after the fork, so the fault exists in the child alone and the parent's later writes
        // run without it.
        if (fault) ::setenv("MOORWICK_FAULT", fault, 1);
        try {
            // All ways out of the child go through _exit, which runs no destructors and no exit
            // handlers. Returning instead would unwind into the test runner and destroy the
            // parent's fixture objects a second time.
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Signal numbers and exit codes share one range here: an exception in `body` gives 3, a normal
    // return gives 0, and a kill gives 9. Callers expect SIGKILL, which neither of the exit codes
    // can imitate.
    return WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
}

// Observes the journal's change notification for a scope.
class Observation {
public:
    // The callback ignores the notification's string argument. Bodies usually capture locals of
    // the test by reference, so an Observation has to be declared after the variables it touches
    // and is then destroyed before them.
    explicit Observation(std::function<void()> body)
        : token_(NotificationCenter::defaultCenter().addObserver(ContainerMountStore::recordsDidChangeNotification,
                                                                 [body](const std::string&) { body(); })) {}
    // Without the removal, a later test's write would call a body whose captured locals are gone.
    ~Observation() { NotificationCenter::defaultCenter().removeObserver(token_); }

private:
    // The handle returned by addObserver, needed only to remove the same observer again.
    uint64_t token_;
};

}  // namespace

// Follows one store from no journal through a write without effect and a real write to a journal
// deleted behind its back.
TEST(ContainerMountStore, MissingJournalReadsEmptyAndAnUnchangedWriteStoresNothing) {
    JournalFixture f;
    EXPECT_TRUE(f.store.transfers().empty()) << "no journal and an existing parent folder is an empty journal";
    int posted = 0;
    Observation token([&] { ++posted; });
    // The journal holds no transfers, so opA names nothing and the call has nothing to change. It
    // still goes through the whole write path, which is what leaves the folder and lock file
    // checked next.
    f.store.recordCleanupRetry(CleanupRetryTarget::transfer(opA), true, plist::now(), std::nullopt);
    struct stat st {};
    EXPECT_EQ(::stat((f.dir / "Moorwick").c_str(), &st), 0) << "the first write attempt creates the folder";
    EXPECT_EQ(::stat(f.store.lockFilePath().c_str(), &st), 0) << "and the lock file";
    // `st` still describes the lock file here. The check has to stay before the next stat call,
    // which reuses the same struct.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::stat(f.journal.c_str(), &st), 0) << "but no journal when nothing changed";
    EXPECT_EQ(posted, 0);

    f.store.beginTransfer(symlinkMigration(original, destination));
    EXPECT_EQ(posted, 1);
    auto stored = f.document();
    EXPECT_EQ(stored.schemaVersion, 3);
    EXPECT_EQ(stored.transfers.size(), 1u);

    // The document the store keeps of a journal that is gone since is not answered.
    EXPECT_EQ(f.store.transfers().size(), 1u);
    // Removed with a plain system call, so the store gets no word of it and has to notice on its
    // next read.
    ASSERT_EQ(::unlink(f.journal.c_str()), 0);
    EXPECT_TRUE(f.store.transfers().empty()) << "a journal removed since reads as none";
    f.store.beginTransfer(symlinkMigration(original, destination));
    EXPECT_EQ(f.document().transfers.size(), 1u) << "a write starts from no journal, not the one kept";
}

// Each case puts something unacceptable where the journal should be, then tries the strict read, a
// write and the tolerant read against it. The first two must fail with the same error case, the
// third must answer empty.
TEST(ContainerMountStore, UnreadableJournalsAreErrorsAndStayByteIdentical) {
    struct Case {
        const char* what;
        std::function<void(JournalFixture&)> make;
        StoreError::Case expected;
        // Zero means the case has no version to check; the loop then skips the schemaVersion
        // comparison.
        int64_t version = 0;
    };
    // Writes the document through the fixture and not through the store, so a version the store
    // would refuse can reach the disk.
    auto rawDocument = [](JournalFixture& f, int64_t version) {
        Document d;
        d.schemaVersion = version;
        f.writeDocument(d);
    };
    Case cases[] = {
        {"an empty file", [](JournalFixture& f) { ::mkdir((f.dir / "Moorwick").c_str(), 0700), writeFile(f.journal, ""); },
         StoreError::Case::unreadable},
        {"a symbolic link to a valid journal",
         [](JournalFixture& f) {
             Document d;
             ::mkdir((f.dir / "Moorwick").c_str(), 0700);
             // The link's target is a properly encoded journal, so the refusal can only come from
             // the link itself and not from bad content.
             writeFile(f.dir / "elsewhere.plist", d.encoded().serialize(plist::Format::binary));
             ASSERT_EQ(::symlink((f.dir / "elsewhere.plist").c_str(), f.journal.c_str()), 0);
         },
         StoreError::Case::unreadable},
        {"a directory", [](JournalFixture& f) { ::mkdir((f.dir / "Moorwick").c_str(), 0700), ::mkdir(f.journal.c_str(), 0700); },
         StoreError::Case::unreadable},
        {"a future schema", [&](JournalFixture& f) { rawDocument(f, 14); }, StoreError::Case::unsupportedSchema, 14},
        {"an unknown old schema", [&](JournalFixture& f) { rawDocument(f, 1); }, StoreError::Case::unsupportedSchema, 1},
        {"a folder that is a link to a folder, without journal",
         [](JournalFixture& f) {
             ::mkdir((f.dir / "real").c_str(), 0700);
             // Here the folder is the link and no journal exists. Unlike the plain missing journal
             // of the previous test, this must not read as empty.
             ASSERT_EQ(::symlink((f.dir / "real").c_str(), (f.dir / "Moorwick").c_str()), 0);
         },
         StoreError::Case::unreadable},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture f;
        // An ASSERT that fails inside `make` returns from that lambda only. The loop body carries
        // on, so the checks below may fail as well.
        c.make(f);
        std::string before;
        struct stat st {};
        // lstat does not follow links, so the symlink and directory cases count as having no
        // regular file. The byte comparison then runs for the empty file and the two schema cases.
        bool exists = ::lstat(f.journal.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (exists) before = f.bytes();
        // The strict read comes first, and the write below must be refused for the same reason: a
        // write has to load the journal before it can change it.
        auto error = storeError([&] { f.store.transfers(); });
        EXPECT_EQ(error.storeCase(), c.expected);
        if (c.version) {
            EXPECT_EQ(error.schemaVersion(), c.version);
        }
        EXPECT_EQ(storeError([&] { f.store.beginTransfer(symlinkMigration(original, destination)); }).storeCase(),
                  c.expected);
        EXPECT_TRUE(f.store.records().empty()) << "the tolerant read answers with no records";
        if (exists) {
            EXPECT_EQ(f.bytes(), before) << "a journal the store cannot accept is never rewritten";
        }
        EXPECT_EQ(error.sourceText(), "迁移记录无法读取，数据和记录已保留，未继续更改。");
        if (c.expected == StoreError::Case::unreadable) {
            // The person reads one sentence; the log learns which file failed.
            auto named = error.userInfo().find(user_info_key::filePath);
            ASSERT_NE(named, error.userInfo().end());
            // rfind with position 0 matches only at the start, so this asks whether the named path
            // begins with the test's folder.
            EXPECT_EQ(named->second.rfind(f.dir.path(), 0), 0u) << named->second;
        }
    }
}

// Every file call of a write made to fail in turn: the error names the file
// that failed, an interrupted call is tried again, and the journal holds its
// old content or its new.
TEST(ContainerMountStore, EveryFailedFileCallIsNamedAndAnInterruptedOneIsRetried) {
    using Fault = files::FaultingFileSystem::Fault;
    // EIO stands for a call that truly fails and may surface as an error. EINTR is an interruption
    // the file code has to absorb, so no error may come out of it.
    for (int code : {EIO, EINTR}) {
        // The number of file calls in a write is not fixed here. If a write makes 20, rounds 1 to
        // 20 each break one of them, and round 21 finds nothing to break and ends the loop.
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE((code == EIO ? std::string("EIO") : "EINTR") + " at call " + std::to_string(n));
            // Stops the test should the fault be injected in round after round without end; raise
            // it if a write ever needs that many file calls.
            ASSERT_LT(n, 500u);
            JournalFixture f;
            Document d;
            d.mounts = {mountRecord(original)};
            // Written before the faulting file system is installed, so preparing the journal can
            // neither fail nor use up the call count.
            f.writeDocument(d);
            files::FaultingFileSystem faulting(f.dir.path());
            // Declared after `faulting`, so it is destroyed first, while the file system it refers
            // to still exists.
            files::ScopedFileSystem installed(faulting);
            faulting.arm({Fault::error, code, n, {}});
            std::optional<Error> failure;
            try {
                f.store.setRemountIntervention(volumeX, "later");
            } catch (const Error& e) {
                failure = e;
            }
            // Taken before the fault is disarmed, since it decides below whether this round was
            // the last one.
            const bool injected = faulting.injected();
            // Disarmed before the journal is read back, otherwise a fault not yet reached could
            // strike that read instead of the write under test.
            faulting.arm({});
            if (failure) {
                EXPECT_NE(code, EINTR) << faulting.injectedCall();
                auto named = failure->userInfo().find(user_info_key::filePath);
                EXPECT_TRUE(named != failure->userInfo().end() && named->second.rfind(f.dir.path(), 0) == 0)
                    << faulting.injectedCall() << " unnamed";
            }
            // A failure does not tell which side of the replacement it hit. No value (the old
            // content) and "later" (the new) are both right, while anything else would be a torn
            // journal.
            auto now = f.store.remountIntervention(volumeX);
            EXPECT_TRUE(!now || *now == "later");
            if (!injected) {
                // With no fault injected the write ran undisturbed, so the new value has to be
                // there.
                EXPECT_EQ(now, "later");
                break;
            }
        }
    }
}

// Two records that claim one folder or one volume: which of them is damaged
// cannot be told, so both are set aside as stored and hold what they name,
// the rest of the journal is read and written, and forgetting one of them
// brings back the other.
TEST(ContainerMountStore, RecordsThatConflictAreBothSetAsideUntilOneIsForgotten) {
    const std::string folder = "/Users/tester/Library/Containers/a";
    const struct {
        const char* what;
        ContainerMountRecord second;
    } cases[] = {
        {"a folder inside the other's", mountRecord(folder + "/b", volumeY)},
        {"volumes whose UUIDs differ only in letter case", mountRecord("/Users/tester/Library/Containers/b", "aaaaaaaa-0000-4000-8000-000000000001")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture f;
        Document d;
        const ContainerMountRecord first = mountRecord(folder, "AAAAAAAA-0000-4000-8000-000000000001");
        // The third record shares neither a folder nor a volume with the other two, which shows
        // that a conflict stays with the records that caused it.
        d.mounts = {first, c.second, mountRecord("/Users/tester/Library/Containers/kept", volumeX)};
        f.writeDocument(d);

        const auto inspection = f.store.recordsForInspection();
        // Damaged entries are listed one by one and are not reported as a failure of the journal
        // as a whole.
        EXPECT_FALSE(inspection.validationError);
        EXPECT_EQ(inspection.mounts, std::vector{d.mounts[2]}) << "the record beside them is read";
        ASSERT_EQ(inspection.unreadableTransfers.size(), 2u);
        for (const auto& u : inspection.unreadableTransfers) {
            EXPECT_EQ(u.kind, JournalEntryKind::mount);
            EXPECT_EQ(u.failure.diagnosticFields().at("store_rule"), "Conflicting mount records");
        }
        EXPECT_EQ(f.store.recordsStrict(), inspection.mounts);

        // The set-aside records still hold their folders: a migration of `folder` is refused as
        // held by an unreadable entry, while the next line starts one for an unrelated folder
        // without trouble.
        const StoreError refusal = storeError([&] { f.store.beginTransfer(symlinkMigration(folder, destination, opB)); });
        EXPECT_TRUE(refusal.isHeldByUnreadable());
        f.store.beginTransfer(symlinkMigration(original, destination));
        // Looks at the raw property list, because the set-aside records would not show up among
        // the decoded ones. A count of exactly 1 rules out both a lost record and one written
        // twice.
        const plist::Value journal = plist::Value::parse(f.bytes());
        const plist::Array& stored = *journal.find("mounts")->arrayValue();
        for (const auto& m : d.mounts)
            EXPECT_EQ(std::count(stored.begin(), stored.end(), m.encoded()), 1) << "every record kept as stored";

        // Either entry would do. With one of the pair gone, the other no longer conflicts, so two
        // mounts are readable again: that one and the record that was never in doubt.
        f.store.forgetUnreadableTransfer(inspection.unreadableTransfers[1]);
        const auto after = f.store.recordsForInspection();
        EXPECT_TRUE(after.unreadableTransfers.empty());
        EXPECT_EQ(after.mounts.size(), 2u) << "the one left conflicts with nothing";
    }
}

// A flat journal has an array of mount records at its root instead of a dictionary with a schema
// version. The store reads it as it is and converts it only when a write really changes something.
TEST(ContainerMountStore, FlatJournalsStayFlatUntilTheirContentChanges) {
    JournalFixture f;
    ::mkdir((f.dir / "Moorwick").c_str(), 0700);
    plist::Array flat{mountRecord("/Users/tester/Library/Containers/a").encoded()};
    writeFile(f.journal, plist::Value(flat).serialize(plist::Format::binary));
    const std::string before = f.bytes();
    EXPECT_EQ(f.store.recordsStrict().size(), 1u);
    // opA matches nothing in this journal, so the write ends without a change. Converting the
    // format alone does not count as one.
    f.store.recordCleanupRetry(CleanupRetryTarget::legacy(opA), true, plist::now(), std::nullopt);
    EXPECT_EQ(f.bytes(), before) << "an unchanged flat journal is not rewritten";
    // The intervention is new content, so this save moves the journal to the dictionary form with
    // version 3.
    f.store.setRemountIntervention(volumeX, std::string("连接外部磁盘后重试"));
    auto stored = f.document();
    EXPECT_EQ(stored.schemaVersion, 3);
    EXPECT_EQ(stored.remountInterventions.at(volumeX), "连接外部磁盘后重试");
    EXPECT_TRUE(plist::Value::parse(f.bytes()).isDictionary());
}

// A save raises the version only as far as its content needs and otherwise keeps the one it found,
// even when the content that needed it is gone.
TEST(ContainerMountStore, SchemaVersionRisesWithContentAndNeverFalls) {
    JournalFixture f;
    auto t = symlinkMigration(original, destination);
    Document d;
    // One below what the deferred cleanup decision needs, so the expected 10 must come from that
    // change and not from the starting document.
    d.schemaVersion = 9;
    d.transfers = {t};
    f.writeDocument(d);
    f.store.setCleanupDisposition(R::CleanupDisposition::deferred, t);
    EXPECT_EQ(f.document().schemaVersion, 10) << "a retained-copy decision needs version 10";

    auto mount = mountRecord("/Users/tester/Library/Containers/other");
    Document withMount;
    withMount.schemaVersion = 12;
    withMount.mounts = {mount};
    // Replaces the journal of the first half through the fixture; the same store object then has
    // to work from the new file.
    f.writeDocument(withMount);
    // A manual pause is what lifts the version here, from 12 to 13.
    f.store.setManuallyUnmounted(true, mount);
    EXPECT_EQ(f.document().schemaVersion, 13);
    EXPECT_TRUE(f.store.isManuallyUnmounted(mount));
    f.store.setManuallyUnmounted(false, mount);
    EXPECT_EQ(f.document().schemaVersion, 13) << "removing the last pause keeps the version";
}

// Interventions and pauses are keyed by volume and mean nothing without the mount. A rollback that
// dropped only the mount would leave entries that no record explains.
TEST(ContainerMountStore, RemovingAMountPrunesItsInterventionAndPauseInTheSameSave) {
    JournalFixture f;
    auto t = mountMigration(original);
    auto mount = mountRecord(original);
    // Ties the transfer to the same mount record that the journal lists, which is the one the
    // rollback takes out.
    t.recoveryMountRecord = mount;
    Document d;
    d.schemaVersion = 13;
    d.mounts = {mount};
    d.transfers = {t};
    d.remountInterventions[volumeX] = "需要解锁";
    // The key is the volume and the value is the original folder, unlike the intervention above,
    // whose value is a message.
    d.manualMountPauses[volumeX] = original;
    f.writeDocument(d);
    f.store.finishAutomaticMountRollback(t, std::string("正在清理"), {}, {});
    auto stored = f.document();
    EXPECT_TRUE(stored.mounts.empty());
    EXPECT_TRUE(stored.remountInterventions.empty());
    EXPECT_TRUE(stored.manualMountPauses.empty());
}

// First a second process holds the writer lock, then the lock file itself is tampered with. No
// refused write may touch the journal.
TEST(ContainerMountStore, ARivalWriterIsRefusedAtOnceAndUnsafeLockFilesAreConflicts) {
    JournalFixture f;
    f.store.beginTransfer(symlinkMigration(original, destination));
    const std::string before = f.bytes();
    // Two pipes set the order between the processes: `ready` tells the parent that the lock is
    // held, `release` keeps the child alive until the parent is done.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t rival = ::fork();
    if (rival == 0) {
        // The child opens the lock file itself, since flock belongs to the open file description.
        // A description shared across the fork would make both processes owners of one lock.
        int fd = ::open(f.store.lockFilePath().c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
        char c;
        // Blocks until the parent writes. The lock goes when the child exits and its descriptor
        // closes, so no explicit unlock is needed.
        [[maybe_unused]] auto r = ::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c;
    // Without this wait the parent could try its write before the child has the lock, and the
    // write would then succeed.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // This has to return at once. The rival is released only further down, so a store that waited
    // for the lock would hang the test.
    auto busy = storeError([&] { f.store.updateTransfer(symlinkMigration(original, destination)); });
    EXPECT_EQ(busy.storeCase(), StoreError::Case::conflict);
    EXPECT_EQ(busy.message(), "Another process is updating migration records");
    EXPECT_NO_THROW(f.store.transfers()) << "readers do not take the writer lock";
    [[maybe_unused]] auto w = ::write(release[1], "x", 1);
    ::waitpid(rival, nullptr, 0);

    // The rival has already been waited for, so nobody holds the lock now and the refusal below is
    // due to the second name alone.
    ASSERT_EQ(::link(f.store.lockFilePath().c_str(), (f.dir / "second-name").c_str()), 0);
    EXPECT_EQ(storeError([&] { f.store.requestCleanup(opA); }).message(),
              "Another process is updating migration records")
        << "a lock file with a second hard link is not trusted";
    ::unlink((f.dir / "second-name").c_str());
    ::unlink(f.store.lockFilePath().c_str());
    // The link points to a name that was just removed. Opening through it would reach or create a
    // file other than the store's own lock file, so the open has to fail on the link.
    ASSERT_EQ(::symlink((f.dir / "second-name").c_str(), f.store.lockFilePath().c_str()), 0);
    EXPECT_EQ(storeError([&] { f.store.requestCleanup(opA); }).storeCase(), StoreError::Case::unreadable)
        << "a lock file replaced by a link is not followed";
    EXPECT_EQ(f.bytes(), before);
}

// Kills a writer at two points, during its check and just before the rename, and then shows that
// the same change goes through for the next writer.
TEST(ContainerMountStore, AWriterKilledInsideItsCheckOrBeforeItsRenameLeavesTheJournalUnchanged) {
    JournalFixture f;
    auto t = symlinkMigration(original, destination);
    f.store.beginTransfer(t);
    const std::string before = f.bytes();
    // Killed while its proof from the disk runs, under both locks.
    EXPECT_EQ(inChild([&] {
                  // A store of the child's own, as a separate process would have. The callback
                  // runs inside the cancellation, so the process dies with both locks taken and
                  // nothing saved.
                  ContainerMountStore store(f.journal);
                  store.cancelUnstartedMigration(t, [] { ::kill(::getpid(), SIGKILL); });
              }),
              SIGKILL);
    EXPECT_EQ(f.bytes(), before);
    // Killed after writing the new journal beside the old one, before the rename.
    EXPECT_EQ(inChild(
                  [&] {
                      ContainerMountStore store(f.journal);
                      // No check is passed this time; the named fault point set in the child's
                      // environment ends the process instead.
                      store.cancelUnstartedMigration(t, {});
                  },
                  "durable-write.before-rename"),
              SIGKILL);
    EXPECT_EQ(f.bytes(), before);
    // Read by the parent's store, which was never involved in the killed writes: the transfer is
    // still there and still readable.
    EXPECT_EQ(f.store.transfers().size(), 1u);
    // The dead writers' locks went with them: the next writer succeeds.
    f.store.cancelUnstartedMigration(t, {});
    EXPECT_TRUE(f.store.transfers().empty());
}

// Three cancellations fail, one by its own check and two by calling back into a store. After them
// the bytes and the notification count must be as before.
TEST(ContainerMountStore, FailedTransitionsChangeNothingAndReentranceIsRefused) {
    JournalFixture f;
    auto t = symlinkMigration(original, destination);
    f.store.beginTransfer(t);
    const std::string before = f.bytes();
    int posted = 0;
    Observation token([&] { ++posted; });
    // The check's exception reaches the caller with its own type and is not wrapped in a
    // StoreError.
    EXPECT_THROW(f.store.cancelUnstartedMigration(t, [] { throw std::runtime_error("the folder changed"); }),
                 std::runtime_error);
    auto reentrant = storeError([&] { f.store.cancelUnstartedMigration(t, [&] { f.store.transfers(); }); });
    EXPECT_EQ(reentrant.storeCase(), StoreError::Case::invalidState) << "a check that calls the store must not deadlock";
    // The spelling differs, but "." and ".." resolve to the same file. Comparing the paths as text
    // would give this store a lock of its own and miss the reentrant call.
    ContainerMountStore sameFileOtherSpelling(f.dir.path() + "/./Moorwick/../Moorwick/container-mounts.plist");
    EXPECT_EQ(storeError([&] { f.store.cancelUnstartedMigration(t, [&] { sameFileOtherSpelling.transfers(); }); })
                  .storeCase(),
              StoreError::Case::invalidState)
        << "stores on one file share one lock";
    EXPECT_EQ(f.bytes(), before);
    EXPECT_EQ(posted, 0);

    // Observers are told after the locks are free, so they may read the journal at once.
    size_t seen = 99;
    Observation reader([&] { seen = f.store.transfers().size(); });
    f.store.cancelUnstartedMigration(t, {});
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(seen, 0u);
}

// Both record types are given equal times, so the result shows only how ties are settled, and they
// are settled differently for transfers and mounts.
TEST(ContainerMountStore, ReadsSortTheirRecords) {
    JournalFixture f;
    auto a = symlinkMigration("/Users/tester/Library/Containers/one", "/Volumes/External/one", opB);
    auto b = symlinkMigration("/Users/tester/Library/Containers/two", "/Volumes/External/two", opA);
    // `a` is stored first but carries opB. Seeing opA in front therefore cannot be the stored
    // order left as it was.
    a.createdAt = b.createdAt = at(5);
    auto m1 = mountRecord("/Users/tester/Library/Containers/m1", volumeX);
    auto m2 = mountRecord("/Users/tester/Library/Containers/m2", volumeY);
    Document d;
    d.transfers = {a, b};
    // Stored with m2 ahead of m1 and expected back that way; a sort that is not stable could swap
    // them.
    d.mounts = {m2, m1};
    f.writeDocument(d);
    auto transfers = f.store.transfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].operationID, opA) << "equal times are ordered by identifier text";
    auto mounts = f.store.recordsStrict();
    EXPECT_EQ(mounts[0].volumeUUID, volumeY) << "equal times keep stored order";
    EXPECT_EQ(f.store.transfer(opB)->originalPath, a.originalPath);
    // An identifier without a transfer gives an empty result and no error.
    EXPECT_FALSE(f.store.transfer(opC));
}

// A store answers from what it decoded last only while the journal holds the
// very bytes it decoded: a journal changed behind it, by another store, by
// a copy put back, or in place with its size and time kept, is read again.
TEST(ContainerMountStore, AJournalChangedBehindTheStoreIsReadAgain) {
    const struct {
        const char* what;
        std::function<void(JournalFixture&, const std::string& earlier)> change;
        std::vector<std::string> originals;  // of the transfers read after the change
    } cases[] = {
        {"another store adds a transfer",
         [](JournalFixture& f, const std::string&) {
             // A second store object on the same file makes the change, so the first store's kept
             // document is out of date without its knowledge.
             ContainerMountStore(f.journal).beginTransfer(symlinkMigration(original + "-b", destination + "-b", opB));
         },
         {original, original + "-b"}},
        {"the copy from before the last write is put back",
         [](JournalFixture& f, const std::string& earlier) {
             // `earlier` dates from before the first transfer, so the expected list is empty. The
             // rename puts a different file under the journal's name.
             writeFile(f.dir / "earlier.plist", earlier, 0600);
             ASSERT_EQ(::rename((f.dir / "earlier.plist").c_str(), f.journal.c_str()), 0);
         },
         {}},
        {"a letter changed in place, size and modification time kept",
         [](JournalFixture& f, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat(f.journal.c_str(), &st), 0);
             std::string bytes = f.bytes();
             // Every copy of the path: the record's names of its folder agree.
             size_t changed = 0;
             // Each hit has its final letter overwritten, notes to notez, which keeps the length
             // and so every offset in the file. The search goes on one byte further, and the
             // edited copy no longer matches.
             for (auto at = bytes.find(original); at != std::string::npos; at = bytes.find(original, at + 1), ++changed)
                 bytes[at + original.size() - 1] = 'z';
             // Guards against a journal that does not hold the path as plain bytes; the case would
             // then change nothing and prove nothing.
             ASSERT_GT(changed, 0u);
             const int fd = ::open(f.journal.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
             // With the size unchanged and these times put back, a store that compared only size
             // and modification time would take the file for the one it had already read.
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
             ASSERT_EQ(::stat(f.journal.c_str(), &st), 0);
         },
         {"/Users/tester/Library/Containers/com.example.notez"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture f;
        f.writeDocument(Document{});
        ASSERT_TRUE(f.store.transfers().empty());
        const std::string earlier = f.bytes();
        f.store.beginTransfer(symlinkMigration(original, destination));
        // This read makes sure that the store holds a decoded document before the change; without
        // it the read afterwards would have nothing stale to fall back on.
        ASSERT_EQ(f.store.transfers().size(), 1u);
        c.change(f, earlier);
        std::vector<std::string> originals;
        for (const auto& t : f.store.transfers()) originals.push_back(t.originalPath);
        // The order of the reads is not the subject here, so both sides are compared sorted.
        std::sort(originals.begin(), originals.end());
        EXPECT_EQ(originals, c.originals);
    }
}

// Read under a lease that still holds, from the file its path still names,
// the journal is not opened again; anything that could have changed it (a
// writer's open, even one that wrote nothing, a file put in its place) has it
// read again, and a change that needs no writer does not.
TEST(ContainerMountStore, AJournalNobodyCouldHaveWrittenIsNotReadAgain) {
    // Passes each call on unchanged and counts only opens of the one path, so opens of the lock
    // file or other files do not blur the result.
    struct CountingOpens : ForwardingFileSystem {
        std::string path;
        int opens = 0;
        int open(const char* p, int f, mode_t m) override {
            if (path == p) ++opens;
            return ForwardingFileSystem::open(p, f, m);
        }
    };
    const struct {
        const char* what;
        std::function<void(JournalFixture&)> change;
        // The total over all reads in the loop, not per read. A 1 therefore also says that after
        // reading the file once more the store trusts it again.
        int opens;
    } cases[] = {
        {"nothing", [](JournalFixture&) {}, 0},
        {"its mode changed", [](JournalFixture& f) { ASSERT_EQ(::chmod(f.journal.c_str(), 0644), 0); }, 0},
        {"opened for writing and closed, nothing written",
         [](JournalFixture& f) {
             // Opening for writing conflicts with a read lease even if no byte is written, so the
             // store can no longer be sure and has to look again.
             const int fd = ::open(f.journal.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         1},
        {"the same bytes put in its place",
         [](JournalFixture& f) {
             // Equal content does not help: the path now names another file than the one the lease
             // was taken on.
             writeFile(f.dir / "same.plist", f.bytes(), 0600);
             ASSERT_EQ(::rename((f.dir / "same.plist").c_str(), f.journal.c_str()), 0);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture f;
        f.writeDocument(Document{});
        {
            UniqueFd probe(::open(f.journal.c_str(), O_RDONLY | O_CLOEXEC));
            // Where the file system grants no leases, the store cannot know that nobody wrote, and
            // the counts below would not hold, so the whole test is skipped.
            if (!content_digest_memo::HeldLease::take(probe.fd)) GTEST_SKIP() << "no lease on this file system";
        }
        f.store.beginTransfer(symlinkMigration(original, destination));
        ASSERT_EQ(f.store.transfers().size(), 1u);
        c.change(f);
        CountingOpens counting;
        counting.path = f.journal;
        // Installed only after the change, so that opens made while preparing the case are not
        // counted.
        files::ScopedFileSystem scoped(counting);
        // Each round reads twice, through transfers() and transfer(), which makes six reads
        // against an expected count of 0 or 1.
        for (int read = 0; read < 3; ++read) {
            ASSERT_EQ(f.store.transfers().size(), 1u);
            EXPECT_EQ(f.store.transfer(opA)->originalPath, original);
        }
        EXPECT_EQ(counting.opens, c.opens);
    }
}

namespace {

// A link migration whose copy is verified, both snapshots of a large folder.
R verifiedLargeMigration(ContainerMountStore& store) {
    // Takes the record through the store's own steps in order: begin, prepare, claim, copying,
    // verified. The journal and the files beside it are thus produced by real writes and not by
    // the fixture.
    R t = symlinkMigration(original, destination);
    store.beginTransfer(t);
    // The source snapshot and the later baseline are built from different arguments. Files beside
    // the journal are named by digest, so equal snapshots would end up as one file and not the two
    // that the tests count.
    const plist::Data source = largeSnapshotBytes(7);
    store.prepareCopy(opA, destination + "/./", identity(300, volumeX),
                      TreeCopySnapshot::fromPropertyList(std::string(source.begin(), source.end())));
    store.claimCopyDestination(opA, identity(301, volumeX));
    // The store changed the record during the two calls above. Updating from the local copy would
    // send back a record without those changes.
    t = *store.transfer(opA);
    t.phase = R::Phase::copying;
    store.updateTransfer(t);
    t.phase = R::Phase::verified;
    t.baseline = largeSnapshotBytes(301);
    t.backupIdentity = identity(100);
    store.updateTransfer(t);
    // Returned as stored, so callers can compare it directly with what another store reads.
    return *store.transfer(opA);
}

// The files beside the journal holding its snapshots, by name.
std::vector<std::string> besideFiles(const JournalFixture& f) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(f.dir / "Moorwick")) {
        const std::string name = e.path().filename();
        // Selects by name alone: strays, folders and helper copies with the prefix are listed too,
        // and only the lock file is left out.
        if (name.rfind("container-mounts.plist.", 0) == 0 && name != "container-mounts.plist.lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Does not follow links, and gives 0 for a missing path.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// A folder's large snapshots are written once, each in a file of its own
// beside the journal, and every later change rewrites only the small rest; a
// journal that still holds them (as earlier versions wrote it) is read and
// carried on; a file beside it that no journal names goes with the next write.
TEST(ContainerMountStore, LargeSnapshotsAreWrittenOnceBesideTheJournal) {
    // Used only to produce a verified record and to show where its snapshots go. The second
    // fixture then starts from the same record in the older layout.
    JournalFixture earlier;
    const R verified = verifiedLargeMigration(earlier.store);
    ASSERT_GE(verified.baseline->size(), ContainerMountStore::keptBesideBytes);
    ASSERT_GE(verified.sourceBaseline->size(), ContainerMountStore::keptBesideBytes);
    EXPECT_EQ(besideFiles(earlier).size(), 2u);
    EXPECT_LT(earlier.bytes().size(), ContainerMountStore::keptBesideBytes);

    // The same record as an earlier version stored it, whole in the journal.
    JournalFixture f;
    Document whole;
    whole.schemaVersion = 7;
    whole.transfers = {verified};
    // The fixture writes the whole document into the journal, so both snapshots sit inside it and
    // nothing lies beside it yet.
    f.writeDocument(whole);
    EXPECT_EQ(*f.store.transfer(opA), verified);
    // The name has the same form as a real snapshot's, the journal's name plus a digest, so the
    // store can tell the stray only by no record naming it.
    const std::string stray = f.journal + "." + Sha256::hex("no journal names this");
    writeFile(stray, "stray", 0600);
    const std::string folderAtAName = f.journal + "." + Sha256::hex("a folder");
    // A folder under such a name is not something the store wrote, and the clean-up has to leave
    // it alone.
    ASSERT_EQ(::mkdir(folderAtAName.c_str(), 0700), 0);

    R switching = verified;
    switching.phase = R::Phase::switching;
    // An ordinary phase change is enough to move both snapshots out of the journal and to remove
    // the stray in the same write.
    f.store.updateTransfer(switching);
    const auto names = besideFiles(f);
    ASSERT_EQ(names.size(), 3u) << "the two snapshots and the folder";
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(std::filesystem::is_directory(folderAtAName));
    EXPECT_LT(f.bytes().size(), ContainerMountStore::keptBesideBytes);
    // Inode numbers show whether a file was replaced: a snapshot written anew and renamed into
    // place would have the same name and bytes but normally another inode.
    std::vector<ino_t> inodes;
    for (const auto& name : names) inodes.push_back(inodeOf(f.dir / ("Moorwick/" + name)));

    switching.recoverableReason = "paused";
    f.store.updateTransfer(switching);
    std::vector<ino_t> after;
    for (const auto& name : besideFiles(f)) after.push_back(inodeOf(f.dir / ("Moorwick/" + name)));
    EXPECT_EQ(after, inodes) << "a snapshot written again";
    // Read by a new store as well as by the one that wrote it, so the record is shown to be
    // complete on disk and not only in memory.
    EXPECT_EQ(*ContainerMountStore(f.journal).transfer(opA), switching);
    EXPECT_EQ(*f.store.transfer(opA), switching);
}

// A record's compact snapshot is held once: a store that reads the journal
// again after another writer's change takes the snapshot it already holds,
// whether it trusts the file unchanged or reads it again.
TEST(ContainerMountStore, ACompactSnapshotReadAgainIsTheOneAlreadyHeld) {
    JournalFixture f;
    R changed = verifiedLargeMigration(f.store);
    ASSERT_TRUE(baseline_file::isCompact(*changed.sourceBaseline));
    ASSERT_GE(changed.sourceBaseline->size(), ContainerMountStore::keptBesideBytes);
    // A second store on the same file. It makes none of the changes, so it has to read the journal
    // again after each one.
    ContainerMountStore reader(f.journal);
    // Kept for the whole loop, so both rounds are compared with the very first read and not with
    // the one before.
    const R first = *reader.transfer(opA);
    for (const char* reason : {"paused", "paused again"}) {
        changed.recoverableReason = reason;
        f.store.updateTransfer(changed);
        const R again = *reader.transfer(opA);
        ASSERT_EQ(again, changed);
        EXPECT_EQ(again.sourceBaseline->load(), first.sourceBaseline->load()) << reason;
    }
}

// A file beside the journal that is not the snapshot the journal names by its
// digest and size is refused, by a store that read it before as by a new one:
// its transfer is set aside as stored, listed with the file and the failure,
// no change reaches it, and nothing beside the journal is removed.
TEST(ContainerMountStore, ASnapshotBesideTheJournalThatIsNotTheNamedOneIsRefused) {
    const struct {
        const char* what;
        std::function<void(const std::string& kept, const std::string& other)> change;
    } cases[] = {
        {"missing", [](const std::string& kept, const std::string&) { ASSERT_EQ(::unlink(kept.c_str()), 0); }},
        {"a pipe in its place",
         [](const std::string& kept, const std::string&) {
             ASSERT_EQ(::unlink(kept.c_str()), 0);
             // Opening a pipe for reading normally blocks until a writer comes. A store that did
             // so without checking the file's type would hang here.
             ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
         }},
        {"a link to a copy of it",
         [](const std::string& kept, const std::string&) {
             // The copy holds the right bytes, so digest and size would both fit and only the link
             // gives a reason to refuse.
             writeFile(kept + "-copy", readFile(kept), 0600);
             ASSERT_EQ(::unlink(kept.c_str()), 0);
             ASSERT_EQ(::symlink((kept + "-copy").c_str(), kept.c_str()), 0);
         }},
        {"a folder in its place",
         [](const std::string& kept, const std::string&) {
             ASSERT_EQ(::unlink(kept.c_str()), 0);
             ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
         }},
        {"cut short by a byte",
         [](const std::string& kept, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat(kept.c_str(), &st), 0);
             ASSERT_EQ(::truncate(kept.c_str(), st.st_size - 1), 0);
         }},
        {"a NUL byte written in place, size and time kept",
         [](const std::string& kept, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat(kept.c_str(), &st), 0);
             const std::string bytes = readFile(kept);
             // Looks from the middle onwards for a byte that is not already NUL, so that the write
             // below really alters the content and with it the digest.
             const size_t at = bytes.find_first_not_of('\0', bytes.size() / 2);
             ASSERT_NE(at, std::string::npos);
             const int fd = ::open(kept.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "\0", 1, static_cast<off_t>(at)), 1);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         }},
        {"the other snapshot in its place",
         [](const std::string& kept, const std::string& other) {
             // A complete and valid snapshot, only not the one named by this digest. Checking that
             // the file can be decoded would not be enough.
             writeFile(kept + "-other", readFile(other), 0600);
             ASSERT_EQ(::rename((kept + "-other").c_str(), kept.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture f;
        const R verified = verifiedLargeMigration(f.store);
        // Makes this store one that has read the good file, so the later refusal shows that it
        // does not answer from memory.
        ASSERT_EQ(*f.store.transfer(opA), verified) << "read back from beside the journal";
        const auto names = besideFiles(f);
        ASSERT_EQ(names.size(), 2u);
        // The names are sorted digests, so which of the two snapshots is damaged is left to
        // chance. Either one has to be enough to set the transfer aside.
        const std::string kept = f.dir / ("Moorwick/" + names[0]);
        c.change(kept, f.dir / ("Moorwick/" + names[1]));
        // Taken after the damage, as the state that the refused writes below must leave untouched.
        // Helper files made by the case are part of it.
        const std::string journal = f.bytes();
        const auto left = besideFiles(f);
        const auto refused = [&](const ContainerMountStore& store) {
            // The damaged transfer is missing from the normal list but appears in the inspection
            // with its identifier and folder, so those can still be read from the journal itself.
            EXPECT_TRUE(store.transfers().empty());
            const auto inspection = store.recordsForInspection();
            ASSERT_EQ(inspection.unreadableTransfers.size(), 1u);
            const auto& u = inspection.unreadableTransfers[0];
            EXPECT_EQ(u.operationID, opA);
            EXPECT_EQ(u.originalPath, original);
            EXPECT_NE(u.failingPath.find("container-mounts.plist."), std::string::npos);
        };
        refused(f.store);
        refused(ContainerMountStore(f.journal));
        R switching = verified;
        switching.phase = R::Phase::switching;
        // The caller holds a complete record with both snapshots in memory, yet the update is
        // refused: it must not overwrite an entry that the store could not read.
        EXPECT_THROW(f.store.updateTransfer(switching), StoreError);
        // Identifier and destination are new; only the folder overlaps, since it lies inside
        // `original`. The set-aside transfer still holds that folder.
        EXPECT_THROW(f.store.beginTransfer(symlinkMigration(original + "/Data", destination + "-inner", opB)), StoreError)
            << "a transfer inside the folder of a record that cannot be read";
        EXPECT_EQ(f.bytes(), journal);
        EXPECT_EQ(besideFiles(f), left) << "a file beside the journal was removed";
        // The undamaged snapshot belongs to a transfer that cannot be read at present. Taking it
        // for a stray would destroy the half that is still good.
        EXPECT_TRUE(std::filesystem::exists(f.dir / ("Moorwick/" + names[1])));
    }
}
