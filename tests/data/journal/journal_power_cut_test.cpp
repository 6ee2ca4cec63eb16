// Every phase of the journal's roads, taken down the two ways a Mac loses a
// writer: the process killed at each step of the journal's replacement (and
// inside a transition's proof from the disk), and the power cut of the disk
// that holds the user's home folder. After each, the journal is the one
// before the phase or the one after it, never anything else; it reads and
// validates; and the next writer completes the phase (a phase may stamp its
// time, so the killed writer's journal and the next one's are not compared
// byte for byte). What a transition has returned from survives the cut.
#include "data/journal/BaselineFile.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string home = [] {
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "/Users/tester");
}();
const std::string original = home + "/Library/Containers/com.example.notes";
const std::string destination = "/Volumes/External/Moorwick/com.example.notes";
const std::string mountedOriginal = home + "/Library/Containers/com.example.mail";

using Check = ContainerMountStore::Check;

// One transition of a road: it reads what it needs from the store, so that a
// killed child and the parent after it compute the same change.
struct Phase {
    std::string name;
    std::function<void(ContainerMountStore&, const Check&)> run;
    bool checked = false;  // whether the transition runs a proof from the disk
};

TreeCopySnapshot sourceSnapshot() {
    const auto bytes = snapshotBytes();
    return TreeCopySnapshot::fromPropertyList(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The same as a copy that hashes its source as it reads it records it: before
// its first node with the digests pending, then with them.
TreeCopySnapshot pendingSourceSnapshot() {
    TreeCopySnapshot s = sourceSnapshot();
    s.contentDigestsPending = true;
    return s;
}
TreeCopySnapshot digestedSourceSnapshot() {
    TreeCopySnapshot s = sourceSnapshot();
    s.entries.setDigest(1, Sha256::digest("abc"));
    return s;
}

R linkRestore() {
    R r;
    r.operationID = opB;
    r.mode = R::Mode::symlink;
    r.direction = R::Direction::restore;
    r.appName = "Notes";
    r.dataDirType = "container";
    r.originalPath = original;
    r.activePath = destination;
    r.destinationPath = original;
    r.backupPath = destination;
    r.stagingPath = home + "/Library/Containers/" + R::restoreStagingName(opB);
    r.sourceIdentity = identity(301, volumeX);
    r.backupIdentity = identity(301, volumeX);
    r.priorOperationID = opA;
    r.createdAt = at(30);
    return r;
}

// Sets the phase of the stored transfer (and what the mover learned with it).
Phase advance(const std::string& op, R::Phase phase, std::function<void(R&)> learn = {}) {
    return {std::string("phase ") + std::to_string(static_cast<int>(phase)) + " of " + op,
            [=](ContainerMountStore& s, const Check&) {
                R t = *s.transfer(op);
                t.phase = phase;
                if (learn) learn(t);
                s.updateTransfer(t);
            }};
}

// A link migration from its intent to the removal of the retained copy, then
// the restore that brings the data home again.
std::vector<Phase> linkRoad() {
    return {
        {"intent", [](ContainerMountStore& s, const Check&) { s.beginTransfer(symlinkMigration(original, destination)); }},
        {"copy prepared",
         [](ContainerMountStore& s, const Check&) {
             s.prepareCopy(opA, destination, identity(300, volumeX), pendingSourceSnapshot());
         }},
        {"destination claimed",
         [](ContainerMountStore& s, const Check&) { s.claimCopyDestination(opA, identity(301, volumeX)); }},
        {"copy digested",
         [](ContainerMountStore& s, const Check&) { s.completeCopyBaseline(opA, digestedSourceSnapshot()); }},
        advance(opA, R::Phase::copying),
        advance(opA, R::Phase::verified,
                [](R& t) {
                    t.baseline = snapshotBytes(501, 301);
                    t.backupIdentity = identity(100);
                }),
        advance(opA, R::Phase::switching),
        {"committed", [](ContainerMountStore& s, const Check&) { s.commitMigration(std::nullopt, *s.transfer(opA)); }},
        {"kept", [](ContainerMountStore& s, const Check&) {
             s.setCleanupDisposition(R::CleanupDisposition::keep, *s.transfer(opA));
         }},
        {"released", [](ContainerMountStore& s, const Check&) { s.setCleanupDisposition(std::nullopt, *s.transfer(opA)); }},
        {"cleanup requested", [](ContainerMountStore& s, const Check&) { s.requestCleanup(opA); }},
        {"deletion begun",
         [](ContainerMountStore& s, const Check&) { s.beginCleanupDeletion(opA, identity(900), std::nullopt); }},
        {"finished", [](ContainerMountStore& s, const Check&) { s.finishTransfer(opA, true); }},
        {"restore intent", [](ContainerMountStore& s, const Check&) { s.beginTransfer(linkRestore()); }},
        advance(opB, R::Phase::copying),
        advance(opB, R::Phase::verified,
                [](R& t) {
                    t.destinationIdentity = identity(500);
                    t.baseline = snapshotBytes(501, 500);
                }),
        {"restore switching", [](ContainerMountStore& s, const Check&) { s.beginRestore(*s.transfer(opB), std::nullopt); }},
        {"restore finalized",
         [](ContainerMountStore& s, const Check&) { s.finalizeTransfer(opB, *s.transfer(opB)->baseline); }},
        {"restore cleanup requested", [](ContainerMountStore& s, const Check&) { s.requestCleanup(opB); }},
        {"restore deletion begun",
         [](ContainerMountStore& s, const Check&) { s.beginCleanupDeletion(opB, identity(901, volumeX), std::nullopt); }},
        {"restore finished", [](ContainerMountStore& s, const Check&) { s.finishTransfer(opB, true); }},
    };
}

// The same migration of a folder large enough that its snapshots are kept
// beside the journal, to the removal of its retained copy.
std::vector<Phase> largeLinkRoad() {
    const auto source = [](bool digested) {
        const auto bytes = largeSnapshotBytes(7);
        TreeCopySnapshot s = TreeCopySnapshot::fromPropertyList(std::string(bytes.begin(), bytes.end()));
        s.contentDigestsPending = !digested;
        if (digested)
            for (size_t file = 1; file < s.entries.size(); ++file) s.entries.setDigest(file, Sha256::digest("abc"));
        return s;
    };
    return {
        {"intent", [](ContainerMountStore& s, const Check&) { s.beginTransfer(symlinkMigration(original, destination)); }},
        {"copy prepared",
         [=](ContainerMountStore& s, const Check&) {
             s.prepareCopy(opA, destination, identity(300, volumeX), source(false));
         }},
        {"destination claimed",
         [](ContainerMountStore& s, const Check&) { s.claimCopyDestination(opA, identity(301, volumeX)); }},
        {"copy digested", [=](ContainerMountStore& s, const Check&) { s.completeCopyBaseline(opA, source(true)); }},
        advance(opA, R::Phase::copying),
        advance(opA, R::Phase::verified,
                [](R& t) {
                    t.baseline = largeSnapshotBytes(301);
                    t.backupIdentity = identity(100);
                }),
        advance(opA, R::Phase::switching),
        {"committed", [](ContainerMountStore& s, const Check&) { s.commitMigration(std::nullopt, *s.transfer(opA)); }},
        {"cleanup requested", [](ContainerMountStore& s, const Check&) { s.requestCleanup(opA); }},
        {"deletion begun",
         [](ContainerMountStore& s, const Check&) { s.beginCleanupDeletion(opA, identity(900), std::nullopt); }},
        {"finished", [](ContainerMountStore& s, const Check&) { s.finishTransfer(opA, true); }},
    };
}

// A volume migration to its end, then a restore that fails after taking the
// mount away and is rolled back automatically.
std::vector<Phase> mountRoad() {
    auto restore = [] {
        R r;
        r.operationID = opB;
        r.mode = R::Mode::mount;
        r.direction = R::Direction::restore;
        r.appName = "Notes";
        r.bundleIdentifier = "com.example.notes";
        r.dataDirType = "container";
        r.originalPath = mountedOriginal;
        r.activePath = mountedOriginal;
        r.destinationPath = mountedOriginal;
        r.backupPath = home + "/Library/Containers/.moorwick-backup-" + opB;
        r.stagingPath = home + "/Library/Containers/.moorwick-staging-" + opB;
        r.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string(volumeX)};
        r.createdAt = at(40);
        return r;
    };
    auto mount = [] {
        auto m = mountRecord(mountedOriginal);
        m.createdAt = at(21);
        return m;
    };
    return {
        {"mount intent", [](ContainerMountStore& s, const Check&) { s.beginTransfer(mountMigration(mountedOriginal)); }},
        advance(opA, R::Phase::copying),
        advance(opA, R::Phase::verified,
                [](R& t) {
                    t.destinationIdentity = identity(400, volumeX);
                    t.backupIdentity = identity(200);
                    t.baseline = snapshotBytes(501, 400);
                }),
        advance(opA, R::Phase::switching),
        {"mount committed", [=](ContainerMountStore& s, const Check&) { s.commitMigration(mount(), *s.transfer(opA)); }},
        {"mount paused", [](ContainerMountStore& s, const Check&) { s.setManuallyUnmounted(true, s.recordsStrict().at(0)); }},
        {"mount resumed",
         [](ContainerMountStore& s, const Check&) { s.setManuallyUnmounted(false, s.recordsStrict().at(0)); }},
        {"cleanup requested", [](ContainerMountStore& s, const Check&) { s.requestCleanup(opA); }},
        {"cleanup failed",
         [](ContainerMountStore& s, const Check&) {
             s.recordCleanupRetry(CleanupRetryTarget::transfer(opA), true, at(50), std::string("磁盘忙"));
         }},
        {"deletion begun",
         [](ContainerMountStore& s, const Check&) { s.beginCleanupDeletion(opA, identity(901), std::nullopt); }},
        {"finished", [](ContainerMountStore& s, const Check&) { s.finishTransfer(opA, true); }},
        {"restore intent",
         [=](ContainerMountStore& s, const Check&) {
             R r = restore();
             r.recoveryMountRecord = s.recordsStrict().at(0);
             s.beginTransfer(r);
         }},
        {"restore source learned",
         [](ContainerMountStore& s, const Check&) {
             R r = *s.transfer(opB);
             r.sourceIdentity = identity(700, volumeX);
             s.updateTransfer(r);
         }},
        advance(opB, R::Phase::copying),
        advance(opB, R::Phase::verified,
                [](R& t) {
                    t.destinationIdentity = identity(701);
                    t.baseline = snapshotBytes(501, 701);
                }),
        {"mount taken away",
         [](ContainerMountStore& s, const Check&) { s.beginRestore(*s.transfer(opB), s.recordsStrict().at(0)); }},
        {"rollback completed",
         [](ContainerMountStore& s, const Check& check) {
             const R r = *s.transfer(opB);
             s.finishAutomaticMountRollback(r, std::string("清理中"), {*r.stagingPath}, check);
         },
         true},
        {"rollback retired",
         [](ContainerMountStore& s, const Check& check) {
             s.finishAutomaticMountRollback(*s.transfer(opB), std::nullopt, {}, check);
         },
         true},
    };
}

// Attempts that never switch: one cancelled before it started, one ended with
// its leftovers kept as material that is then removed step by step.
std::vector<Phase> unswitchedRoad() {
    return {
        {"intent", [](ContainerMountStore& s, const Check&) { s.beginTransfer(symlinkMigration(original, destination)); }},
        {"cancelled",
         [](ContainerMountStore& s, const Check& check) { s.cancelUnstartedMigration(*s.transfer(opA), check); }, true},
        {"second intent",
         [](ContainerMountStore& s, const Check&) { s.beginTransfer(symlinkMigration(original, destination, opC)); }},
        {"copy prepared",
         [](ContainerMountStore& s, const Check&) {
             s.prepareCopy(opC, destination, identity(300), sourceSnapshot());
         }},
        {"ended into material",
         [](ContainerMountStore& s, const Check& check) {
             s.endUnswitchedTransfer(*s.transfer(opC), std::string("复制未完成"), check);
         },
         true},
        {"removal checkpointed",
         [](ContainerMountStore& s, const Check&) {
             s.checkpointPreservedRemoval(snapshotBytes(), *s.preservedMaterial(opC));
         }},
        {"material removed",
         [](ContainerMountStore& s, const Check&) { s.removePreservedMaterialRecord(*s.preservedMaterial(opC)); }},
    };
}

// A journal an earlier version left: a switched link migration with its link,
// a mounted volume, and cleanup records of the volume and of a restored one.
Document earlierJournal() {
    R t = symlinkMigration(original, destination);
    t.phase = R::Phase::awaitingUserVerification;
    t.destinationIdentity = identity(301, volumeX);
    t.backupIdentity = identity(100);
    t.baseline = snapshotBytes();
    const auto mount = mountRecord(mountedOriginal);
    Document d;
    d.transfers = {t};
    d.managedLinks = {ManagedDataLinkRecord{t.operationID, t.sourceID, t.originalPath, t.destinationPath,
                                            *t.destinationIdentity, t.appName, t.bundleIdentifier, t.dataDirType,
                                            t.createdAt}};
    d.mounts = {mount};
    d.cleanups = {
        ContainerCleanupRecord{opB, ContainerCleanupRecord::Kind::migrationBackup, mount,
                               home + "/Library/Containers/.kept", std::nullopt, std::nullopt, std::nullopt},
        ContainerCleanupRecord{opC, ContainerCleanupRecord::Kind::restoredVolume, mountRecord(original, volumeY),
                               home + "/Library/Containers/restored", std::nullopt, std::nullopt, std::nullopt},
    };
    return d;
}

// The upkeep of such a journal: interventions, legacy cleanups, and the end of
// a folder's link history.
std::vector<Phase> upkeepRoad() {
    return {
        {"intervention set",
         [](ContainerMountStore& s, const Check&) { s.setRemountIntervention(volumeX, std::string("需要密码")); }},
        {"intervention cleared",
         [](ContainerMountStore& s, const Check&) { s.setRemountIntervention(volumeX, std::nullopt); }},
        {"cleanups reconciled",
         [](ContainerMountStore& s, const Check&) { s.reconcileLegacyCleanups(s.recordsStrict().at(0)); }},
        {"restored cleanup finished",
         [](ContainerMountStore& s, const Check& check) {
             const auto inspection = s.recordsForInspection();
             s.finishCleanup(inspection.cleanups.at(0), true, check);
         },
         true},
        {"history detached",
         [](ContainerMountStore& s, const Check& check) {
             s.detachSymlinkHistory(original, s.transfers(), s.managedLink(original), "只替换了本地链接", check);
         },
         true},
    };
}

class JournalPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat homeStat {}, usersStat {};
        if (!std::getenv("MOORWICK_SANDBOX") || ::stat(home.c_str(), &homeStat) != 0 ||
            ::stat((home + "/..").c_str(), &usersStat) != 0 || homeStat.st_dev == usersStat.st_dev)
            GTEST_SKIP() << "needs a sandbox world whose home folder is its own disk";
        // Tests may not write the user's own journal: this one lives beside it, on the same disk.
        ASSERT_EQ(shell("rm -rf '" + root + "'"), 0);
    }
    void TearDown() override { shell("rm -rf '" + root + "'"); }

    // The journal's bytes, or "" when there is none.
    std::string bytes() const {
        struct stat st {};
        return ::lstat(journal.c_str(), &st) == 0 ? readFile(journal) : std::string();
    }
    static void cut() { worldHost({"disk", "power-cut", "Macintosh HD"}); }

    // Runs the phase in a child that dies where `fault` says (or inside its
    // proof from the disk when `fault` is null); answers the signal it died of.
    int killedIn(const Phase& phase, const char* fault) const {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (fault) ::setenv("MOORWICK_FAULT", fault, 1);
            try {
                ContainerMountStore store(journal);
                phase.run(store, [fault] {
                    if (!fault) ::kill(::getpid(), SIGKILL);
                });
            } catch (const StoreError& e) {
                std::fprintf(stderr, "the killed writer was refused first: %s\n", e.message().c_str());
                ::_exit(3);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "the killed writer failed first: %s\n", e.what());
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) ? WTERMSIG(status) : 100 + WEXITSTATUS(status);
    }

    // The journal reads, validates, and holds nothing but itself and its lock.
    void expectSound(const std::string& where) const {
        ContainerMountStore store(journal);
        EXPECT_NO_THROW(store.transfers()) << where;
        EXPECT_NO_THROW(store.recordsStrict()) << where;
        auto names = folder_names::list(folder);
        ASSERT_TRUE(names) << where;
        for (const auto& name : *names) {
            if (name == "container-mounts.plist" || name == "container-mounts.plist.lock") continue;
            ADD_FAILURE() << where << ": a writer's leftover stayed beside the journal: " << name;
        }
    }

    // Puts a journal in place as a finished write would have left it.
    void seed(const Document& d) const {
        ASSERT_EQ(shell("mkdir -p '" + folder + "'"), 0);
        writeFile(journal, d.encoded().serialize(plist::Format::binary), 0600);
        ASSERT_EQ(shell("sync -f '" + journal + "'"), 0);
        ContainerMountStore(journal).validateDocument(d);
    }

    void walk(const std::vector<Phase>& road) {
        for (const Phase& phase : road) {
            SCOPED_TRACE(phase.name);
            const std::string before = bytes();

            // Killed before its replacement is in place: nothing changed.
            const char* earlyFaults[] = {"durable-write.created", "durable-write.synced", "durable-write.before-rename"};
            for (const char* fault : earlyFaults) {
                ASSERT_EQ(killedIn(phase, fault), SIGKILL) << fault;
                ASSERT_EQ(bytes(), before) << "a writer killed at " << fault << " changed the journal";
            }
            if (phase.checked) {
                ASSERT_EQ(killedIn(phase, nullptr), SIGKILL);
                ASSERT_EQ(bytes(), before) << "a writer killed inside its check changed the journal";
            }

            // Killed between its rename and the folder's flush, then the power
            // goes: the old journal or the new one.
            ASSERT_EQ(killedIn(phase, "durable-write.renamed"), SIGKILL);
            const std::string renamed = bytes();
            ASSERT_NE(renamed, before) << "the killed writer's rename is not visible";
            cut();
            const std::string afterCut = bytes();
            ASSERT_TRUE(afterCut == before || afterCut == renamed) << "the cut left a journal that never was";

            // The next writer completes the phase; what it returned from
            // survives the next cut.
            if (afterCut == before) ASSERT_NO_THROW({
                    ContainerMountStore store(journal);
                    phase.run(store, {});
                });
            expectSound("after the phase");
            const std::string done = bytes();
            cut();
            ASSERT_EQ(bytes(), done) << "the returned phase was lost in the cut";
            expectSound("after the cut");
        }
    }

    const std::string root = home + "/Library/Journal Power Cut";
    const std::string folder = root + "/Moorwick";
    const std::string journal = folder + "/container-mounts.plist";
};

TEST_F(JournalPowerCut, ALinkMigrationAndItsRestore) {
    walk(linkRoad());
    ContainerMountStore store(journal);
    EXPECT_TRUE(store.transfers().empty()) << "both finished transfers were pruned";
}

TEST_F(JournalPowerCut, AVolumeMigrationAndTheRollbackOfItsRestore) {
    walk(mountRoad());
    ContainerMountStore store(journal);
    EXPECT_TRUE(store.transfers().empty());
    EXPECT_EQ(store.recordsStrict().size(), 1u) << "the rollback put the mount back";
}

TEST_F(JournalPowerCut, AttemptsThatNeverSwitched) {
    walk(unswitchedRoad());
    ContainerMountStore store(journal);
    EXPECT_TRUE(store.transfers().empty());
    EXPECT_FALSE(store.preservedMaterial(opC));
}

TEST_F(JournalPowerCut, TheUpkeepOfAJournalAnEarlierVersionLeft) {
    seed(earlierJournal());
    walk(upkeepRoad());
    ContainerMountStore store(journal);
    EXPECT_TRUE(store.transfers().empty());
    EXPECT_TRUE(store.managedLinks().empty());
    EXPECT_TRUE(store.recordsForInspection().cleanups.empty());
    EXPECT_EQ(store.recordsStrict().size(), 1u);
    EXPECT_FALSE(store.remountIntervention(volumeX));
}

}  // namespace

// Killed at every step of every write a phase makes (a snapshot's beside the
// journal first, then the journal's), then the power cut: the journal is the
// one before the phase or the one after it and reads with every snapshot it
// names; the next writer completes the phase and leaves beside the journal
// only the snapshots it names, which survive the next cut.
TEST_F(JournalPowerCut, AMigrationWhoseSnapshotsAreKeptBesideTheJournal) {
    const auto leftovers = [&](const std::string& journalBytes) {
        std::vector<std::string> left;
        for (const auto& name : folder_names::list(folder).value_or(std::vector<std::string>{})) {
            const std::string prefix = "container-mounts.plist.";
            const bool named = name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 64 &&
                               journalBytes.find(name.substr(prefix.size())) != std::string::npos;
            if (name != "container-mounts.plist" && name != "container-mounts.plist.lock" && !named) left.push_back(name);
        }
        return left;
    };
    // What the folder held before a phase (forced, so that the cuts keep
    // it), put back after each fault.
    const std::string saved = root + "/before";
    const auto putBack = [&] {
        ASSERT_EQ(shell("rm -rf '" + folder + "' && cp -a '" + saved + "' '" + folder + "' && sync -f '" + folder + "'"),
                  0);
    };
    bool keptBeside = false;
    for (const Phase& phase : largeLinkRoad()) {
        SCOPED_TRACE(phase.name);
        ASSERT_EQ(shell("mkdir -p '" + folder + "' && rm -rf '" + saved + "' && cp -a '" + folder + "' '" + saved +
                        "' && sync -f '" + saved + "'"),
                  0);
        const std::string before = bytes();
        for (const char* step : {"durable-write.created", "durable-write.synced", "durable-write.before-rename",
                                 "durable-write.renamed"}) {
            for (int pass = 1;; ++pass) {
                const std::string fault = std::string(step) + "@" + std::to_string(pass);
                const int ended = killedIn(phase, fault.c_str());
                if (ended != SIGKILL) {
                    ASSERT_EQ(ended, 100) << fault << ": the phase did not finish without its fault";
                    ASSERT_NE(bytes(), before) << fault;
                    putBack();
                    break;
                }
                cut();
                EXPECT_NO_THROW(ContainerMountStore(journal).transfers()) << fault;
                putBack();
            }
        }
        {
            ContainerMountStore store(journal);
            ASSERT_NO_THROW(phase.run(store, {}));
        }
        const std::string done = bytes();
        EXPECT_EQ(leftovers(done), std::vector<std::string>{}) << "beside the journal after the phase";
        keptBeside = keptBeside || done.find("keptBeside") != std::string::npos;
        cut();
        ASSERT_EQ(bytes(), done) << "the returned phase was lost in the cut";
        EXPECT_NO_THROW(ContainerMountStore(journal).transfers());
    }
    EXPECT_TRUE(keptBeside) << "no snapshot was kept beside the journal";
    // (A file the last phase removed may be back after its cut, named by no
    // journal: the next write removes it, as each phase's write did above.)
    EXPECT_TRUE(ContainerMountStore(journal).transfers().empty());
}

// A folder's baseline large enough to be written beside the journal in
// several pieces: the writer killed after its first piece, then the power
// cut, leaves the journal as it was, reading as before, and no file it
// names; the next writer removes the half-written file, writes the baseline
// whole, and it comes back, piece for piece, after the next cut.
TEST_F(JournalPowerCut, AWriterKilledWhileItWritesALargeBaselineLosesNothing) {
    ASSERT_EQ(shell("mkdir -p '" + folder + "'"), 0);
    const auto large = [] {
        const auto bytes = largeSnapshotBytes(7, 30000);
        TreeCopySnapshot s = TreeCopySnapshot::fromPropertyList(std::string(bytes.begin(), bytes.end()));
        s.contentDigestsPending = true;
        return s;
    }();
    const Phase intent{"intent",
                       [](ContainerMountStore& s, const Check&) { s.beginTransfer(symlinkMigration(original, destination)); }};
    const Phase prepared{"copy prepared", [&](ContainerMountStore& s, const Check&) {
                             s.prepareCopy(opA, destination, identity(300, volumeX), large);
                         }};
    ASSERT_EQ(killedIn(intent, "none-such"), 100);
    const std::string before = bytes();
    const auto named = [&] {
        std::vector<std::string> out;
        for (const auto& name : folder_names::list(folder).value_or(std::vector<std::string>{}))
            if (name != "container-mounts.plist" && name != "container-mounts.plist.lock") out.push_back(name);
        return out;
    };

    ASSERT_EQ(killedIn(prepared, "journal-baseline.streaming"), SIGKILL);
    const auto halfWritten = named();
    ASSERT_EQ(halfWritten.size(), 1u) << "the killed writer's piece of the baseline";
    EXPECT_EQ(halfWritten[0].rfind(DurableFile::temporaryPrefix, 0), 0u) << halfWritten[0];
    cut();
    EXPECT_EQ(bytes(), before);
    ASSERT_NO_THROW(ContainerMountStore(journal).transfers());
    EXPECT_EQ(ContainerMountStore(journal).transfers().at(0).sourceBaseline, std::nullopt);

    ASSERT_EQ(killedIn(prepared, "none-such"), 100);
    const std::string done = bytes();
    ASSERT_NE(done, before);
    const auto kept = named();
    ASSERT_EQ(kept.size(), 1u) << "only the baseline the journal names stays beside it";
    EXPECT_EQ(readFile(folder + "/" + kept[0]).substr(0, 8), "MWBASELN");
    cut();
    ASSERT_EQ(bytes(), done);
    const auto read = ContainerMountStore(journal).transfers().at(0).sourceBaseline;
    ASSERT_TRUE(read);
    EXPECT_EQ(baseline_file::decode(*read), large);
}
