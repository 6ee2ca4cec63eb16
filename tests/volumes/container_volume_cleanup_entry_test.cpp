// Before anything a transfer retained is touched, the migrator proves where
// the live data is; the retained copies of a folder are found as one proven
// chain; the entry of a retained copy's removal decides whether it may run
// now, holds the application's launch lock and books a failure once.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Failure = DataOperationSafetyFailure;

// A journal and a migrator whose mount probes the test decides: a set of
// paths that count as mount points and the volume each one shows.
struct CleanupFixture : JournalFixture {
    std::string library = dir / "home/Library/Containers";
    std::string folder = library + "/com.example.notes";
    std::set<std::string> mountPoints;
    std::map<std::string, std::string> mountedVolumes;
    // Counts the calls of the volume probe. A test that expects zero shows that the code under
    // test refused or returned before it asked which volume is mounted.
    int volumeChecks = 0;
    // Runs once, in the middle of the next volume check. Tests use it to change the journal or
    // look at the launch lock while the cleanup code is halfway through its work.
    std::function<void()> duringVolumeCheck;
    // Declared last so that it is destroyed first: its probes read the members above through
    // `this`, and its configuration holds the address of the base's journal store.
    std::unique_ptr<Migrator> migrator;

    CleanupFixture() {
        // Both folders must exist before a test goes on. The record helpers capture the identity
        // of `folder` from the disk, and tests put the launch locks and the ejection pause file
        // under Moorwick.
        fs::create_directories(folder);
        fs::create_directories(dir / "Moorwick");
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "mounts";
        c.homeDirectory = dir / "home";
        // The probes look the answer up at each call, so a test may change the set and the map
        // after the migrator is built. Because they capture `this`, the fixture must stay where it
        // was constructed.
        c.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        c.mountedVolumeUUID = [this](const std::string& p) -> std::optional<std::string> {
            ++volumeChecks;
            // The exchange empties the member before the hook is called, so a hook that leads to
            // another volume check cannot start itself again. The map is searched after the hook,
            // so the answer reflects what the hook changed.
            if (duringVolumeCheck) std::exchange(duringVolumeCheck, nullptr)();
            auto found = mountedVolumes.find(p);
            if (found == mountedVolumes.end()) return std::nullopt;
            return found->second;
        };
        c.mountFlags = [](const std::string&) { return std::optional<uint32_t>(0); };
        migrator = std::make_unique<Migrator>(c);
    }

    // A finished migration onto a volume now mounted at the folder.
    R mountedMigration(const std::string& op = opA, const std::string& volume = volumeX) {
        // Building the record also changes the fixture: the folder becomes a mount point showing
        // `volume`. When a test builds several records, the last helper called decides what the
        // probes answer.
        R t = mountMigration(folder, op);
        t.createdVolumeUUID = volume;
        t.phase = R::Phase::awaitingUserVerification;
        // The source identity is invented, because no original folder exists at this stage. The
        // destination is captured from the real folder, which stands for the volume's root; the
        // proof compares it with the disk, and a different inode there is refused.
        t.sourceIdentity = identity(200);
        t.destinationIdentity = DataPathIdentity::capture(folder, volume);
        t.destinationVolumeUUID = volume;
        // The kept original is the source under another name, so the two identities are equal.
        // keptFolderMigration keeps them equal when it puts a real folder behind them.
        t.backupIdentity = t.sourceIdentity;
        t.baseline = snapshotBytes();
        mountPoints.insert(folder);
        mountedVolumes[folder] = volume;
        return t;
    }
    // The restore of `prior` back to the local folder, finished.
    R restoreAfter(const R& prior, const std::string& op = opB) {
        // Starts from a copy of the migration and turns it round: the place the data went to
        // becomes the source. `prior` must have a destination identity, since it is dereferenced
        // without a check.
        R t = prior;
        t.operationID = op;
        t.direction = R::Direction::restore;
        t.priorOperationID = prior.operationID;
        // A restore ends on the local disk, so neither a created nor a destination volume may stay
        // behind from the copied record.
        t.createdVolumeUUID.reset();
        t.destinationVolumeUUID.reset();
        t.sourceIdentity = *prior.destinationIdentity;
        // Captured without a volume UUID, unlike the migration's destination. In this fixture the
        // same directory on disk plays the mounted volume before the restore and the local folder
        // after it.
        t.destinationIdentity = DataPathIdentity::capture(folder);
        t.backupPath = dir / ("mounts/recovery-" + op);
        t.backupIdentity = prior.destinationIdentity;
        t.createdAt = at(30);
        // The folder leaves the set of mount points, but its entry in mountedVolumes stays. A test
        // that puts the mount point back therefore gets the old volume's UUID again.
        mountPoints.erase(folder);
        return t;
    }
    // A finished migration whose kept original waits beside the folder, the
    // folder standing for the volume through the probes.
    std::string backup;
    // Leaves two real trees on disk: the live data in `folder` and the kept original in `backup`.
    // Their contents differ on purpose, so a test can tell which of them a cleanup removed.
    R keptFolderMigration(const std::string& op = opA) {
        writeFile(folder + "/live.txt", "live");
        backup = library + "/" + R::migrationBackupName("com.example.notes", op);
        fs::create_directories(backup + "/Cache");
        writeFile(backup + "/Cache/state.db", "kept");
        writeFile(backup + "/settings.plist", "x");
        R t = mountedMigration(op);
        t.backupPath = backup;
        // Replaces the invented identity from mountedMigration with that of the real backup
        // folder, which therefore has to exist before this line.
        t.sourceIdentity = DataPathIdentity::capture(backup);
        t.backupIdentity = t.sourceIdentity;
        // The baseline is a real scan of the two files written above and replaces the fixed
        // snapshot bytes from mountedMigration. A file put into the backup after this scan would
        // not be part of the baseline.
        const std::string bytes =
            TreeCopySession::scanContents(backup, {}, TreeCopyProfile::strictData, false, false, 0)
                .binaryPropertyList();
        t.baseline = plist::Data(bytes.begin(), bytes.end());
        return t;
    }
    // The document is built from the arguments alone. A second call must name again each record
    // that is to stay, and mounts or links left out become empty lists.
    void write(std::vector<R> transfers, std::vector<ContainerMountRecord> mounts = {},
               std::vector<ManagedDataLinkRecord> links = {}) {
        Document d;
        d.schemaVersion = ContainerMountStore::newestReadableSchema;
        d.transfers = std::move(transfers);
        d.mounts = std::move(mounts);
        d.managedLinks = std::move(links);
        writeDocument(d);
    }
};

// The path is part of the sentence, so comparing texts also checks which path is blamed: the
// folder itself, the destination of a link, or a recovery mount point.
std::string conflict(const std::string& path) { return Failure::conflict(path).description(); }

// What the journal answers for damage: its one sentence, whether it refuses
// the whole journal or sets the damaged records aside; "no failure" when it
// reads every record.
std::string journalAnswer(CleanupFixture& f) {
    const std::string refusal = failureText([&] { f.store.transfers(); });
    // "no failure" is what failureText gives when nothing was thrown. Thanks to the short circuit,
    // the records set aside are looked at only after the journal as a whole could be read.
    if (refusal != "no failure" || f.store.recordsForInspection().unreadableTransfers.empty()) return refusal;
    // Throwing the error inside failureText gives the sentence in the same form as a real refusal,
    // so callers can compare the two texts directly.
    return failureText([] { throw ContainerMountStoreError::unreadable(); });
}

}  // namespace

// ---- the proof of the live data ---------------------------------------------

TEST(ActiveDataProof, ProvesTheNewestCompletedPlaceOfEachKind) {
    {
        CleanupFixture f;
        const R migrated = f.mountedMigration();
        f.write({migrated}, {mountRecord(f.folder)});
        ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";
        // Without a pinned location the proof accepts whatever place the journal names as the
        // newest. It returns the path of the live data, and the count below shows that one volume
        // check was enough.
        EXPECT_EQ(f.migrator->requireActiveData(migrated, std::nullopt), f.folder);
        EXPECT_EQ(f.volumeChecks, 1);
    }
    {
        CleanupFixture f;
        const R migrated = f.mountedMigration();
        const R restored = f.restoreAfter(migrated);
        f.write({migrated, restored});
        ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";
        // The migration's own place is gone; its successor's is proved.
        EXPECT_EQ(f.migrator->requireActiveData(migrated, std::nullopt), f.folder);
        EXPECT_EQ(f.volumeChecks, 0) << "a restored folder is proved without any volume";
        // Asked for the migration, the lookup answers with the restore's location. The id of a
        // superseded transfer thus still leads to where the data is now.
        EXPECT_EQ(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                      .currentActiveDataLocation(migrated.operationID),
                  Migrator::RetainedCleanup::activeDataLocation(restored));
    }
}

// Each case damages either the newest record or the state of the disk, then asks for the proof.
// The expected sentence tells a wrong volume apart from a folder that does not match its record.
TEST(ActiveDataProof, RefusesEveryPictureTheDiskDoesNotConfirm) {
    struct Case {
        const char* what;
        bool restored;  // the current place is a restore (else a mount migration)
        // Receives the newest transfer in the list that will be written, so in the restore cases
        // it is the restore that gets changed and the migration stays as it was.
        std::function<void(CleanupFixture&, R&)> change;
        std::function<std::string(CleanupFixture&)> expected;
        // Tells on which side of the volume probe the refusal falls. A missing created volume or
        // an ordinary folder is refused before the probe; a foreign volume or a different root
        // object is noticed only after it.
        bool volumeChecked;
    } cases[] = {
        {"migration without its created volume", false, [](CleanupFixture&, R& t) { t.createdVolumeUUID.reset(); },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
        {"migration whose folder is an ordinary folder", false,
         [](CleanupFixture& f, R&) { f.mountPoints.clear(); }, [](CleanupFixture& f) { return conflict(f.folder); },
         false},
        {"migration with another volume mounted", false,
         [](CleanupFixture& f, R&) { f.mountedVolumes[f.folder] = volumeY; },
         [](CleanupFixture& f) { return MigrationError::unexpectedMountedVolume(f.folder).description(); }, true},
        {"migration whose volume root is another object", false,
         [](CleanupFixture&, R& t) { t.destinationIdentity->inode = *t.destinationIdentity->inode + 1; },
         [](CleanupFixture& f) { return conflict(f.folder); }, true},
        {"restore whose folder became a mount point", true, [](CleanupFixture& f, R&) { f.mountPoints.insert(f.folder); },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
        {"restore whose folder became a link", true,
         [](CleanupFixture& f, R&) {
             // The path still leads to the very directory that was recorded, now through a link.
             // Code that followed the link would find the right identity, so the refusal has to
             // come from noticing the link itself.
             fs::rename(f.folder, f.folder + "-aside");
             fs::create_directory_symlink(f.folder + "-aside", f.folder);
         },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
        {"restore whose folder was replaced", true,
         [](CleanupFixture& f, R&) {
             // The old folder is moved aside and not deleted, so its inode stays in use. The new
             // folder cannot receive the same number and be mistaken for the recorded one.
             fs::rename(f.folder, f.folder + "-aside");
             fs::create_directories(f.folder);
         },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
    };
    // A fresh fixture per case keeps the probe count, the folders on disk and the journal of one
    // case from reaching the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanupFixture f;
        R migrated = f.mountedMigration();
        std::vector<R> transfers{migrated};
        if (c.restored) transfers.push_back(f.restoreAfter(migrated));
        c.change(f, transfers.back());
        // A restored folder is local, so its journal has no mount record; a live migration needs
        // one. Giving the restore cases a mount record would add a second contradiction to the one
        // being tested.
        f.write(transfers, c.restored ? std::vector<ContainerMountRecord>{} : std::vector{mountRecord(f.folder)});
        // The journal's own validation may refuse the damage first; either
        // way nothing is proved and no volume is asked.
        const std::string journalRefusal = journalAnswer(f);
        // The argument is the undamaged copy of the migration, while the change was made to the
        // list in the journal or to the disk. A refusal therefore shows that the proof reads the
        // journal and does not rely on the record it is handed.
        const std::string text = failureText([&] { f.migrator->requireActiveData(migrated, std::nullopt); });
        // The journal's own sentence is accepted only in cases where no volume should be asked.
        // Where the volume check is expected, the text has to be exactly the one from the proof.
        EXPECT_TRUE(text == c.expected(f) || (text == journalRefusal && !c.volumeChecked)) << text;
        EXPECT_EQ(f.volumeChecks > 0, c.volumeChecked);
    }
}

TEST(ActiveDataProof, APinnedLocationMustMatchExactly) {
    CleanupFixture f;
    const R migrated = f.mountedMigration(opA, volumeY);
    f.write({migrated}, {mountRecord(f.folder, volumeY)});
    // Taken from the same record the journal holds, so the first call matches. The same value with
    // one field respelled then has to fail, which leaves that field as the sole cause.
    auto expected = Migrator::RetainedCleanup::activeDataLocation(migrated);
    EXPECT_EQ(f.migrator->requireActiveData(migrated, expected), f.folder);
    expected.volumeUUID = ascii_case::lowercased(volumeY);
    EXPECT_EQ(failureText([&] { f.migrator->requireActiveData(migrated, expected); }), conflict(f.folder))
        << "a volume UUID spelt differently is another location";
    // The single check belongs to the matching call above; the refused call adds none.
    EXPECT_EQ(f.volumeChecks, 1) << "a pinned location that differs is refused before the disk is asked";
}

TEST(ActiveDataProof, AJournalThatChangesDuringTheVolumeCheckIsRefused) {
    CleanupFixture f;
    const R migrated = f.mountedMigration();
    f.write({migrated}, {mountRecord(f.folder)});
    // While the volume is being checked, a restore of the folder completes.
    R restored = f.restoreAfter(migrated);
    // restoreAfter took the folder out of the mount points. Without putting it back, the proof
    // would stop at the mount probe, the hook would never run and the conflict would come from the
    // wrong place.
    f.mountPoints.insert(f.folder);
    f.duringVolumeCheck = [&] { f.write({migrated, restored}); };
    // The probe still answers with the expected volume and the folder is the same object, so only
    // the journal has changed. The conflict shows that the journal is compared again after the
    // volume check.
    EXPECT_EQ(failureText([&] { f.migrator->requireActiveData(migrated, std::nullopt); }), conflict(f.folder));
}

TEST(ActiveDataProof, AnUnknownOrUnfinishedTransferIsTheJournalsRefusal) {
    CleanupFixture f;
    R migrated = f.mountedMigration();
    migrated.phase = R::Phase::switching;
    migrated.baseline.reset();
    f.write({migrated}, {mountRecord(f.folder)});
    // Here the transfer is in the journal but still switching; further down, opC is not in it at
    // all. Just the error type is checked in both, because the wording belongs to the journal.
    EXPECT_THROW(f.migrator->requireActiveData(migrated, std::nullopt), StoreError);
    R unknown = migrated;
    unknown.operationID = opC;
    EXPECT_THROW(f.migrator->requireActiveData(unknown, std::nullopt), StoreError);
}

// The proof weighs the original path, the link record and the destination. A missing original path
// still passes, since the data lies at the destination, but a real folder or a link leading
// elsewhere does not. Conflicts over the path name the folder; conflicts over the link record name
// the destination.
TEST(ActiveDataProof, ALinkMigrationIsProvedByItsManagedLinkAndDestination) {
    struct Case {
        const char* what;
        std::function<void(CleanupFixture&, R&, ManagedDataLinkRecord&)> change;
        std::function<std::string(CleanupFixture&, const R&)> expected;  // empty: proved
    } cases[] = {
        {"the link in place", [](CleanupFixture&, R&, ManagedDataLinkRecord&) {}, {}},
        {"the original path gone", [](CleanupFixture& f, R&, ManagedDataLinkRecord&) { fs::remove(f.folder); }, {}},
        {"a real folder at the original path",
         [](CleanupFixture& f, R&, ManagedDataLinkRecord&) {
             // fs::remove deletes the link and not what it points to. The destination stays
             // intact, so the real folder now standing at the original path is the one thing that
             // is wrong.
             fs::remove(f.folder);
             fs::create_directories(f.folder);
         },
         [](CleanupFixture& f, const R&) { return conflict(f.folder); }},
        {"a link that leads elsewhere",
         [](CleanupFixture& f, R&, ManagedDataLinkRecord&) {
             // The destination and its identity are still correct. The refusal has to come from
             // comparing where the link leads with where the record says it should.
             fs::remove(f.folder);
             fs::create_directories(f.dir / "Elsewhere");
             fs::create_directory_symlink(f.dir / "Elsewhere", f.folder);
         },
         [](CleanupFixture& f, const R&) { return conflict(f.folder); }},
        {"a link record of another transfer",
         [](CleanupFixture&, R&, ManagedDataLinkRecord& link) { link.operationID = opC; },
         [](CleanupFixture&, const R& t) { return conflict(t.activePath); }},
        {"a link record spelling the destination otherwise",
         [](CleanupFixture&, R&, ManagedDataLinkRecord& link) { link.destinationPath += "/"; },
         [](CleanupFixture&, const R& t) { return conflict(t.activePath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanupFixture f;
        const std::string destination = f.dir / "Ext/com.example.notes";
        fs::create_directories(destination);
        // The fixture created this as a real directory. It is still empty, which fs::remove
        // requires, and it has to go before a link can take its path.
        fs::remove(f.folder);
        fs::create_directory_symlink(destination, f.folder);
        R t = symlinkMigration(f.folder, destination);
        t.activePath = destination;
        t.phase = R::Phase::awaitingUserVerification;
        t.destinationIdentity = DataPathIdentity::capture(destination);
        t.backupIdentity = identity(300);
        t.baseline = snapshotBytes();
        ManagedDataLinkRecord link;
        link.operationID = t.operationID;
        link.originalPath = f.folder;
        link.destinationPath = destination;
        link.destinationIdentity = *t.destinationIdentity;
        link.appName = "Notes";
        link.dataDirType = "container";
        link.createdAt = at(11);
        // Runs after the disk and both records are complete and before anything is written, so a
        // case can alter any of the three.
        c.change(f, t, link);
        f.write({t}, {}, {link});
        const std::string text = failureText([&] { f.migrator->requireActiveData(t, std::nullopt); });
        // An empty function converts to false and marks a case that must be proved. The other
        // branch then insists that nothing was thrown.
        if (c.expected)  // a link record the journal itself refuses proves nothing either
            EXPECT_TRUE(text == c.expected(f, t) || text == journalAnswer(f)) << text;
        else
            EXPECT_EQ(text, "no failure");
    }
}

// ---- the retained lineage ---------------------------------------------------

namespace {

// Migrated onto a volume, restored, migrated onto another volume: three
// finished transfers of one folder, each continuing where the last left it.
struct ThreeMoves : CleanupFixture {
    R first, restore, second;
    // The order of these calls sets the final mount state: the first migration mounts the folder,
    // the restore takes the mount away, and the second migration mounts it again with volumeY.
    ThreeMoves() {
        first = mountedMigration(opA);
        restore = restoreAfter(first, opB);
        second = mountedMigration(opC, volumeY);
        second.priorOperationID = opB;
        // The link between two members is more than the prior id: the source of the later one must
        // be the object where the earlier one ended. A different identity here breaks the chain
        // with a conflict.
        second.sourceIdentity = *restore.destinationIdentity;
        second.createdAt = at(40);
    }
};

// Keeps the order of the records, so a comparison with a list of ids also checks that the lineage
// runs from the oldest transfer to the newest.
std::vector<std::string> ids(const std::vector<R>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.operationID);
    return out;
}

}  // namespace

TEST(RetainedLineage, FollowsTheFolderBackToItsFirstMove) {
    ThreeMoves f;
    f.write({f.first, f.restore, f.second}, {mountRecord(f.folder, volumeY)});
    ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";
    EXPECT_EQ(ids(f.migrator->volumes().retainedLineage(opC)), (std::vector<std::string>{opA, opB, opC}));
    // The chain ends at the transfer asked for. Although opB and opC follow opA in the journal,
    // asking for opA returns opA alone.
    EXPECT_EQ(ids(f.migrator->volumes().retainedLineage(opA)), std::vector<std::string>{opA})
        << "nothing before the first";
    EXPECT_TRUE(f.migrator->volumes().retainedLineage(uuid_text::random()).empty());

    // A member whose copy is gone keeps linking the chain without its baseline.
    f.first.retainedCopyRemovedAt = at(50);
    f.first.baseline.reset();
    f.write({f.first, f.restore, f.second}, {mountRecord(f.folder, volumeY)});
    // The journal may refuse this altered picture by its own rules, so the chain is checked only
    // if it reads every record.
    if (journalAnswer(f) == "no failure")
        EXPECT_EQ(ids(f.migrator->volumes().retainedLineage(opC)), (std::vector<std::string>{opA, opB, opC}));
}

// Two kinds of refusal are told apart: a proof that is absent is an inspection failure, and a
// proof that contradicts its neighbour is a conflict. Both stop the whole chain, including the
// members that are complete.
TEST(RetainedLineage, AMemberWithoutItsProofsRefusesTheWholeChain) {
    struct Case {
        const char* what;
        std::function<void(ThreeMoves&)> change;
        bool conflict;  // else inspection
    } cases[] = {
        {"no identity of the retained copy", [](ThreeMoves& f) { f.restore.backupIdentity.reset(); }, false},
        {"no baseline while the copy is kept", [](ThreeMoves& f) { f.first.baseline.reset(); }, false},
        {"a predecessor it does not continue", [](ThreeMoves& f) { f.second.sourceIdentity = identity(999); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreeMoves f;
        c.change(f);
        f.write({f.first, f.restore, f.second}, {mountRecord(f.folder, volumeY)});
        const std::string journalRefusal = journalAnswer(f);
        const std::string expected = c.conflict ? conflict(f.folder) : Failure::inspection(f.folder).description();
        const std::string text = failureText([&] { f.migrator->volumes().retainedLineage(opC); });
        EXPECT_TRUE(text == expected || text == journalRefusal) << text;
        EXPECT_NE(text, "no failure");
        // The cleanup has to give the same sentence as the lookup, so it stops at the incomplete
        // chain and does not go on to the members that could be proved.
        EXPECT_EQ(failureText([&] {
                      ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes()).cleanupRetainedLineage(opC);
                  }),
                  text)
            << "nothing is cleaned";
    }
}

// There are two kinds of negative answer. When a live migration follows the restore, the list is
// empty; when the restore is the newest but a mount record or the folder on disk contradicts it,
// the call throws.
TEST(RetainedLineage, ACompletedRestoreIsFoundOnlyWhenItAloneHoldsTheFolder) {
    {
        CleanupFixture f;
        const R migrated = f.mountedMigration(opA);
        const R restored = f.restoreAfter(migrated, opB);
        f.write({migrated, restored});
        EXPECT_EQ(ids(f.migrator->volumes().completedRestoreLineage(f.folder)), (std::vector<std::string>{opA, opB}));
        EXPECT_TRUE(f.migrator->volumes().completedRestoreLineage(f.folder + "/").empty())
            << "paths compare as written";

        // A migration that was rolled back never took the data away.
        R rolledBack = f.mountedMigration(opC, volumeY);
        // The rolled-back migration continues from the restore and is newer than it, so it would
        // displace the restore if its completed rollback were ignored.
        rolledBack.priorOperationID = opB;
        rolledBack.sourceIdentity = *restored.destinationIdentity;
        rolledBack.phase = R::Phase::needsRecovery;
        rolledBack.rollbackCompletedAt = at(60);
        rolledBack.createdAt = at(40);
        // mountedMigration marked the folder as mounted when it built the record. After the
        // rollback the folder is local again, and the probes have to say so.
        f.mountPoints.clear();
        f.write({migrated, restored, rolledBack});
        if (journalAnswer(f) == "no failure")
            EXPECT_EQ(ids(f.migrator->volumes().completedRestoreLineage(f.folder)),
                      (std::vector<std::string>{opA, opB}));
    }
    {
        ThreeMoves f;  // a live migration followed the restore
        f.write({f.first, f.restore, f.second}, {mountRecord(f.folder, volumeY)});
        EXPECT_TRUE(f.migrator->volumes().completedRestoreLineage(f.folder).empty());
    }
    {
        CleanupFixture f;  // the folder is mounted over again
        const R migrated = f.mountedMigration(opA);
        const R restored = f.restoreAfter(migrated, opB);
        // The newest transfer says the data is local while the mount record claims a volume for
        // the folder. No mount point is set, so the contradiction lies within the journal.
        f.write({migrated, restored}, {mountRecord(f.folder, volumeY)});
        const std::string text = failureText([&] { f.migrator->volumes().completedRestoreLineage(f.folder); });
        EXPECT_TRUE(text == conflict(f.folder) || text == journalAnswer(f)) << text;
        EXPECT_NE(text, "no failure");
    }
    {
        CleanupFixture f;  // the restored folder was replaced
        const R migrated = f.mountedMigration(opA);
        const R restored = f.restoreAfter(migrated, opB);
        f.write({migrated, restored});
        fs::rename(f.folder, f.folder + "-aside");
        fs::create_directories(f.folder);
        EXPECT_EQ(failureText([&] { f.migrator->volumes().completedRestoreLineage(f.folder); }), conflict(f.folder));
    }
}

// ---- the entry of a retained copy's removal ----------------------------------

namespace {

std::string logText() {
    // The logger is drained before its file is read, or an entry just logged could be absent from
    // the text. A file that cannot be read counts as an empty log.
    AppLogger::shared().drain();
    try {
        return readFile(AppLogger::shared().logFilePath());
    } catch (...) {
        return {};
    }
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The logger is shared by the tests of this process and several of them use the same operation id.
// Callers therefore compare the count before and after, not the bare number.
size_t summariesOf(const std::string& operationID) {
    size_t n = 0;
    for (const auto& s : AppLogger::shared().summaries().recentOperationSummariesSnapshot())
        if (s.operationID == operationID && s.category == "data_cleanup" && s.result == "failed") ++n;
    return n;
}

// Runs `body` as the maintenance pass does: automatic, at a fixed clock.
template <typename Body>
void automaticallyAt(plist::Date now, Body&& body) {
    // Both bindings are held in named locals so that they last until `body` has returned. A
    // discarded return value would end its binding at the semicolon.
    auto automatic = CleanupRetryContext::bindAutomatic(true);
    auto clock = CleanupRetryContext::bindNow([now] { return now; });
    body();
}

}  // namespace

TEST(RetainedCleanupEntry, RemovesTheKeptFolderAndClosesTheTransfer) {
    CleanupFixture f;
    R t = f.keptFolderMigration();
    // A failure count and a retry time are set beforehand so that the final check can see them
    // cleared when the transfer is closed.
    t.retryFailureCount = 2;
    t.nextAutomaticRetryAt = at(100);
    f.write({t}, {mountRecord(f.folder)});
    ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";
    bool lockedDuring = false;
    // The hook runs while the live data is being proved, that is, before the removal. It shows
    // that the launch lock is already held at that point.
    f.duringVolumeCheck = [&] {
        lockedDuring = ApplicationLaunchProtection::contains(t.bundleIdentifier, f.dir / "Moorwick/launch-locks");
    };
    f.migrator->cleanupRetainedTransfer(opA);
    EXPECT_TRUE(lockedDuring) << "the cleanup ran under the application's launch lock";
    EXPECT_FALSE(fs::exists(f.backup));
    EXPECT_EQ(readFile(f.folder + "/live.txt"), "live");
    const auto closed = f.store.transfer(opA);
    // A closed transfer may have left the journal or may stay with a removal time; both count as
    // closed. If it stays, the retry counters must be gone.
    EXPECT_TRUE(!closed || (closed->retainedCopyRemovedAt && !closed->retryFailureCount &&
                            !closed->nextAutomaticRetryAt));
}

TEST(RetainedCleanupEntry, LeavesAloneWhatTheUserKeptOrWhatIsNotDueYet) {
    // Each case: the kept copy stays, nothing is booked, and the call returns.
    struct Case {
        const char* what;
        std::function<void(R&)> change;
        bool automatic;
    } cases[] = {
        {"kept by the user", [](R& t) { t.cleanupDisposition = R::CleanupDisposition::keep; }, false},
        {"deferred by the user, automatic run", [](R& t) { t.cleanupDisposition = R::CleanupDisposition::deferred; },
         true},
        {"a second before the next retry", [](R& t) {
             t.retryFailureCount = 1;
             t.nextAutomaticRetryAt = at(101);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanupFixture f;
        R t = f.keptFolderMigration();
        c.change(t);
        f.write({t}, {mountRecord(f.folder)});
        ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";
        // The automatic cases run at 100, so a retry due at 101 is still ahead. The copy the user
        // chose to keep is tried in an ordinary run, which shows that this choice does not depend
        // on who starts the cleanup.
        if (c.automatic)
            automaticallyAt(at(100), [&] { f.migrator->cleanupRetainedTransfer(opA); });
        else
            f.migrator->cleanupRetainedTransfer(opA);
        EXPECT_EQ(readFile(f.backup + "/Cache/state.db"), "kept");
        // Comparing the whole record catches a change to any of its fields, not just to the retry
        // counters.
        EXPECT_EQ(f.store.transfer(opA), t) << "nothing booked";
        EXPECT_EQ(f.volumeChecks, 0) << "not even the live data was looked at";
    }
    {
        SCOPED_TRACE("the user's own run at the same moment goes ahead");
        CleanupFixture f;
        R t = f.keptFolderMigration();
        t.retryFailureCount = 1;
        t.nextAutomaticRetryAt = at(101);
        f.write({t}, {mountRecord(f.folder)});
        // The clock and the retry time are the same as in the case above, but the run is not bound
        // as automatic. The back-off holds back the automatic run and not this one.
        auto clock = CleanupRetryContext::bindNow([] { return at(100); });
        f.migrator->cleanupRetainedTransfer(opA);
        EXPECT_FALSE(fs::exists(f.backup));
    }
    {
        CleanupFixture f;
        f.write({});
        EXPECT_NO_THROW(f.migrator->cleanupRetainedTransfer(opA)) << "an unknown transfer is nothing to do";
        EXPECT_TRUE(f.store.transfers().empty());
    }
}

TEST(RetainedCleanupEntry, EachFailureIsBookedOnceAndBacksOffUpToADay) {
    CleanupFixture f;
    R t = f.keptFolderMigration();
    f.write({t}, {mountRecord(f.folder)});
    f.mountedVolumes[f.folder] = volumeY;  // the live data cannot be proven
    const std::string before = logText();
    const size_t summariesBefore = summariesOf(opA);
    const std::string expected = MigrationError::unexpectedMountedVolume(f.folder).description();
    // The wait grows with the stored count and stops growing at the fifth failure. Attempt 4 runs
    // at 4000 and books 4000 + 7200 = 11200; attempts 5 and 6 both store the count 5 and wait
    // 86400.
    const int64_t waits[] = {60, 300, 1800, 7200, 86400, 86400};
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        // The attempts are 1000 apart, so some come before the booked retry: attempt 3 books 3000
        // + 1800 = 4800, yet attempt 4 runs at 4000. It goes ahead because these runs are not
        // automatic.
        const plist::Date now = at(1000 * attempt);
        auto clock = CleanupRetryContext::bindNow([now] { return now; });
        EXPECT_EQ(failureText([&] { f.migrator->cleanupRetainedTransfer(opA); }), expected);
        const auto stored = f.store.transfer(opA);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->retryFailureCount, std::optional<int64_t>(std::min(attempt, 5)));
        EXPECT_EQ(stored->nextAutomaticRetryAt, at(1000 * attempt + waits[attempt - 1]));
    }
    EXPECT_EQ(readFile(f.backup + "/Cache/state.db"), "kept");
    // Cuts off what was logged before the six attempts. This relies on the log file only growing
    // between the two reads.
    const std::string added = logText().substr(before.size());
    EXPECT_EQ(occurrences(added, "操作执行失败"), 6u) << "one entry per failure, not one per lock level";
    EXPECT_EQ(summariesOf(opA) - summariesBefore, 6u);
    EXPECT_NE(added.find("diagnostic_code: OPERATION-FAILED"), std::string::npos) << added;
    EXPECT_NE(added.find("category: data_cleanup"), std::string::npos);

    // Once the live data is proven again, the removal clears the counters.
    f.mountedVolumes[f.folder] = volumeX;
    // The last failure booked a retry a day later. This run is not automatic, so it does not wait
    // for that time.
    f.migrator->cleanupRetainedTransfer(opA);
    EXPECT_FALSE(fs::exists(f.backup));
}

TEST(RetainedCleanupEntry, ALaunchInProgressRefusesWithoutBookingAFailure) {
    CleanupFixture f;
    R t = f.keptFolderMigration();
    f.write({t}, {mountRecord(f.folder)});
    const size_t summariesBefore = summariesOf(opA);
    // Holding the gate for the transfer's application in the same lock folder the cleanup uses
    // stands for an app that is just starting. The lock lasts until `launch` is reset further
    // down.
    auto launch = ApplicationLaunchGate::acquire(*t.bundleIdentifier, false, f.dir / "Moorwick/launch-locks");
    const std::string text = failureText([&] { f.migrator->cleanupRetainedTransfer(opA); });
    EXPECT_EQ(text, Failure::inspection("其他程序正在处理磁盘，请稍后重试。").description());
    // A busy lock says nothing about the retained copy, so it must not lengthen the back-off. The
    // record has to come back exactly as it was written.
    EXPECT_EQ(f.store.transfer(opA), t) << "no retry time for a refused lock";
    EXPECT_EQ(summariesOf(opA), summariesBefore);
    EXPECT_EQ(readFile(f.backup + "/Cache/state.db"), "kept");
    launch.reset();

    // Without a bundle identifier there is no application to lock out.
    t.bundleIdentifier.reset();
    f.write({t}, {mountRecord(f.folder)});
    // The gate is held again for the application, but the record no longer names one. The cleanup
    // has no lock to ask for and goes ahead.
    auto again = ApplicationLaunchGate::acquire("com.example.notes", false, f.dir / "Moorwick/launch-locks");
    f.migrator->cleanupRetainedTransfer(opA);
    EXPECT_FALSE(fs::exists(f.backup));
}

// chain(n) builds seven nested errors, numbered 0 to 6 from the outside in, and puts the code on
// number n alone. For n = 5 the search passes five errors and finds it on the sixth; for n = 6 it
// gives up and returns the general code.
TEST(RetainedCleanupEntry, TheReportedCodeIsFoundUpToSixErrorsDeep) {
    auto chain = [](int codeAt) {
        // Built from the innermost error outwards; error 0 is the outermost.
        Error inner("Test", 6, "innermost");
        if (codeAt == 6) inner.withDiagnosticField("diagnostic_code", "DEEP");
        for (int level = 5; level >= 0; --level) {
            Error outer("Test", level, "level");
            if (codeAt == level) outer.withDiagnosticField("diagnostic_code", "DEEP");
            outer.withUnderlying(inner);
            // `inner` holds the chain built so far. It has to be attached to the new error before
            // it is overwritten, and after the last pass it is the outermost error.
            inner = outer;
        }
        return inner;
    };
    EXPECT_EQ(Migrator::RetainedCleanup::cleanupFailureCode(chain(0)), "DEEP");
    EXPECT_EQ(Migrator::RetainedCleanup::cleanupFailureCode(chain(5)), "DEEP") << "the sixth error examined";
    EXPECT_EQ(Migrator::RetainedCleanup::cleanupFailureCode(chain(6)), "OPERATION-FAILED")
        << "the seventh is not examined";
}

// ---- the leftovers of unswitched restores -----------------------------------

namespace {

// A restore of the folder that stopped before its switch: its local copy
// waits beside the folder, kept in the journal as a preserved material.
struct PreservedRestore : CleanupFixture {
    // The three places a restore can leave behind all derive from its operation id: the staged
    // copy, the name that copy takes while it is removed, and the recovery mount point.
    std::string staging = library + "/" + R::volumeRestoreStagingName(opB);
    std::string removalName = library + "/" + R::deletingName(opB);
    std::string recoveryMountPoint = dir / (std::string("mounts/recovery-") + opB);
    DataTransferMaterial material;

    PreservedRestore() {
        writeFile(folder + "/live.txt", "live");
        fs::create_directories(staging + "/Cache");
        writeFile(staging + "/Cache/state.db", "copy");
        // The copy carries the same live.txt as the folder. In the case where a test swaps the
        // two, the check of the live data can still read "live" at the folder's path.
        writeFile(staging + "/live.txt", "live");
        R r = mountMigration(folder, opB);
        r.direction = R::Direction::restore;
        r.phase = R::Phase::copying;
        r.createdVolumeUUID.reset();
        // The folder stands for the volume the restore reads from, and the staged copy is the
        // destination. Both identities come from the disk, so the files and folders above have to
        // exist first.
        r.sourceIdentity = DataPathIdentity::capture(folder);
        r.destinationIdentity = DataPathIdentity::capture(staging);
        r.preparationParentIdentity = DataPathIdentity::capture(library);
        r.stagingPath = staging;
        r.backupPath.reset();
        const std::string bytes =
            TreeCopySession::scanContents(staging, {}, TreeCopyProfile::strictData, false, false, 0)
                .binaryPropertyList();
        // The baseline describes the staged copy as it is now. Files a test adds afterwards are
        // not in it, which is how an altered copy is recognised and left in place.
        r.baseline = plist::Data(bytes.begin(), bytes.end());
        material.id = opB;
        material.appName = "Notes";
        material.mode = R::Mode::mount;
        material.direction = R::Direction::restore;
        material.originalPath = folder;
        material.paths = {staging};
        material.reason = "cancelled";
        material.createdAt = at(5);
        // The material holds its own copy of the record. A test that wants to damage it has to
        // change `material.recoveryRecord` and then call save(), since the constructor writes
        // nothing to the journal.
        material.recoveryRecord = r;
    }
    // Writes a document holding this material and nothing else. Changes to `material` reach the
    // journal only through another call.
    void save() {
        Document d;
        d.schemaVersion = ContainerMountStore::newestReadableSchema;
        d.preservedMaterials = {material};
        writeDocument(d);
    }
    std::optional<DataTransferMaterial> stored() { return store.preservedMaterial(opB); }
};

}  // namespace

TEST(PreservedRestoreMaterials, TheCopyAndAnEmptyRecoveryMountPointGoThenTheEntry) {
    PreservedRestore f;
    fs::create_directories(f.recoveryMountPoint);
    f.save();
    ASSERT_TRUE(f.stored()) << failureText([&] { f.store.transfers(); });
    // The returned list holds one line per failure, so an empty list means that the cleanup had
    // nothing to report.
    EXPECT_EQ(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                  .cleanupPreservedRestoreMaterials(std::nullopt, std::nullopt),
              std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(f.staging));
    EXPECT_FALSE(fs::exists(f.recoveryMountPoint));
    EXPECT_FALSE(f.stored());
    EXPECT_EQ(readFile(f.folder + "/live.txt"), "live");
}

TEST(PreservedRestoreMaterials, WhatCannotBeProvedStaysWithARetryTime) {
    struct Case {
        const char* what;
        std::function<void(PreservedRestore&)> change;
        // Left empty where the exact wording is not checked. Such a case still has to yield one
        // line that begins with the application's name.
        std::function<std::string(PreservedRestore&)> failure;
    } cases[] = {
        {"a recorded staging folder of another name",
         [](PreservedRestore& f) { f.material.recoveryRecord->stagingPath = f.staging + "-other"; },
         [](PreservedRestore& f) { return conflict(f.folder); }},
        {"a leftover path outside its own places",
         [](PreservedRestore& f) { f.material.paths.push_back(f.library + "/elsewhere"); },
         [](PreservedRestore& f) { return conflict(f.folder); }},
        {"the copy switched into the folder's place",
         [](PreservedRestore& f) {
             // After the two renames the recorded copy is what lives at the folder's path, and an
             // empty folder has taken the staging name. A removal that went by names alone would
             // not notice that the copy has become the live data.
             fs::rename(f.folder, f.folder + "-aside");
             fs::rename(f.staging, f.folder);
             fs::create_directories(f.staging);
         },
         [](PreservedRestore& f) { return conflict(f.folder); }},
        {"a file added to the copy",
         [](PreservedRestore& f) { writeFile(f.staging + "/added.txt", "new"); }, {}},
        {"a recovery mount point that is not empty",
         [](PreservedRestore& f) {
             fs::create_directories(f.recoveryMountPoint);
             writeFile(f.recoveryMountPoint + "/x", "x");
         },
         [](PreservedRestore& f) { return conflict(f.recoveryMountPoint); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreservedRestore f;
        c.change(f);
        f.save();
        const auto failures = ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                                  .cleanupPreservedRestoreMaterials(f.folder, std::nullopt);
        // Each case produces a single line, even though the cleanup has several places to look at.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].rfind("Notes: ", 0), 0u) << failures[0];
        if (c.failure) EXPECT_EQ(failures[0], "Notes: " + c.failure(f));
        const auto kept = f.stored();
        ASSERT_TRUE(kept) << "the entry stays for a later run";
        EXPECT_EQ(kept->retryFailureCount, std::optional<int64_t>(1));
        EXPECT_TRUE(kept->nextAutomaticRetryAt);
        EXPECT_EQ(readFile(f.folder + "/live.txt"), "live") << "the live data is untouched";
    }
}

TEST(PreservedRestoreMaterials, PausesBackOffAndOtherMaterialsAreHonoured) {
    {
        PreservedRestore f;  // not due yet
        f.material.retryFailureCount = 1;
        f.material.nextAutomaticRetryAt = at(200);
        f.save();
        // This clock stays bound to the end of the block. All three runs below see the time 100
        // with a retry due at 200, so what differs is how each run treats the back-off.
        auto clock = CleanupRetryContext::bindNow([] { return at(100); });
        EXPECT_TRUE(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                        .cleanupPreservedRestoreMaterials(std::nullopt, false)
                        .empty());
        // With no explicit choice in the second argument, the run's own context decides: an
        // automatic run waits, and the user's run further down does not. Passing false, as above,
        // honours the back-off in either case.
        automaticallyAt(at(100), [&] {
            ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                .cleanupPreservedRestoreMaterials(std::nullopt, std::nullopt);
        });
        EXPECT_TRUE(fs::exists(f.staging)) << "a run that honours the back-off leaves it";
        ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
            .cleanupPreservedRestoreMaterials(std::nullopt, std::nullopt);
        EXPECT_FALSE(fs::exists(f.staging)) << "the user's own run does not wait";
    }
    {
        PreservedRestore f;  // another folder, another direction: passed over without a trace
        f.save();
        // The folder filter compares paths as text, so the trailing slash makes this a different
        // folder and the material is passed over.
        EXPECT_TRUE(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                        .cleanupPreservedRestoreMaterials(f.folder + "/", std::nullopt)
                        .empty());
        f.material.direction = R::Direction::migrate;
        f.save();
        EXPECT_TRUE(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                        .cleanupPreservedRestoreMaterials(std::nullopt, std::nullopt)
                        .empty());
        EXPECT_TRUE(fs::exists(f.staging));
        EXPECT_EQ(f.stored(), f.material) << "no retry record either";
    }
    {
        PreservedRestore f;  // an unreadable pause file stops the run with one line
        f.save();
        writeFile(f.dir / "Moorwick/disk-ejection-pauses.plist", "not a property list");
        // The filter names a folder that no material belongs to, yet one failure comes back. The
        // pause file is therefore read before any material is chosen.
        const auto failures = ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                                  .cleanupPreservedRestoreMaterials(f.folder + "-other", std::nullopt);
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_TRUE(fs::exists(f.staging));
        EXPECT_EQ(f.stored(), f.material);
    }
}

TEST(PreservedRestoreMaterials, AnInterruptedRemovalResumesAgainstItsCheckpoint) {
    PreservedRestore f;
    f.save();
    // An earlier run stored its checkpoint, renamed the copy and removed part of it.
    const std::string bytes =
        TreeCopySession::scanContents(f.staging, {}, TreeCopyProfile::strictData, false, false, 0).binaryPropertyList();
    // The scan is taken while the copy is still complete, so the checkpoint lists all that the
    // removal was meant to take away.
    const auto checkpointed = f.store.checkpointPreservedRemoval(plist::Data(bytes.begin(), bytes.end()), f.material);
    fs::rename(f.staging, f.removalName);
    // What remains is less than the checkpoint lists: live.txt and an empty Cache folder. The
    // resumed run has to accept entries that are already gone, or an interrupted removal could
    // never be finished.
    fs::remove(f.removalName + "/Cache/state.db");
    EXPECT_TRUE(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                    .cleanupPreservedRestoreMaterials(std::nullopt, std::nullopt)
                    .empty());
    EXPECT_FALSE(fs::exists(f.removalName));
    EXPECT_FALSE(f.stored());
    EXPECT_EQ(readFile(f.folder + "/live.txt"), "live");
    (void)checkpointed;
}

// ---- the completion of a finished transfer's cleanup --------------------------

TEST(TransferCleanupCompletion, ReportsEveryReasonLeftOnceAndInOrder) {
    PreservedRestore f;
    // Rolled-back migrations of the folder keep why their cleanup is unfinished.
    auto rolledBack = [&](const std::string& op, const std::string& path, const std::string& reason) {
        R t = mountMigration(path, op);
        t.phase = R::Phase::needsRecovery;
        t.rollbackCompletedAt = at(70);
        t.recoverableReason = reason;
        return t;
    };
    Document d;
    d.schemaVersion = ContainerMountStore::newestReadableSchema;
    // The reasons are stored as b, a, a, and the report has a once and then b, so duplicates are
    // merged and the order is that of the text. The fourth record spells its path with a trailing
    // slash and is left out as another folder's.
    d.transfers = {rolledBack("11111111-0000-4000-8000-000000000001", f.folder, "原数据入口已恢复；自动清理尚未完成：b"),
                   rolledBack("11111111-0000-4000-8000-000000000002", f.folder, "原数据入口已恢复；自动清理尚未完成：a"),
                   rolledBack("11111111-0000-4000-8000-000000000003", f.folder, "原数据入口已恢复；自动清理尚未完成：a"),
                   rolledBack("11111111-0000-4000-8000-000000000004", f.folder + "/", "elsewhere")};
    fs::create_directories(f.recoveryMountPoint);
    writeFile(f.recoveryMountPoint + "/x", "x");  // the material's removal fails at the end
    d.preservedMaterials = {f.material};
    f.writeDocument(d);
    ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";

    std::vector<FileCopyProgress> reported;
    // opA is not in the journal, so there is no retained copy to remove. The call still has to
    // clean the folder's leftover restore copy and gather the reasons why anything remains.
    const auto warning = ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                             .completeTransferCleanup(
                                 opA, R::Direction::restore, mountRecord(f.folder),
                                 [&](const FileCopyProgress& p) { reported.push_back(p); }, false);
    ASSERT_TRUE(warning) << "the unknown transfer still gets its folder's leftovers cleaned and reported";
    // The failure met in this run comes first, and the reasons stored by earlier rollbacks follow
    // it, one per line.
    EXPECT_EQ(warning->details, "Notes: " + conflict(f.recoveryMountPoint) + "\n" +
                                    "原数据入口已恢复；自动清理尚未完成：a\n原数据入口已恢复；自动清理尚未完成：b");
    EXPECT_EQ(warning->cleanup.kind, ContainerCleanupRecord::Kind::restoredVolume);
    EXPECT_EQ(warning->cleanup.localPath, f.folder);
    EXPECT_EQ(warning->transferOperationID, std::optional<std::string>(opA));
    EXPECT_FALSE(warning->needsRecordUpdateOnly);
    EXPECT_FALSE(fs::exists(f.staging)) << "the copy went before the mount point stopped it";
    // The cleanup announces its stage once and shows no byte progress, although it handles several
    // places.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].stage, DataTransferStage::cleaning);
    EXPECT_FALSE(reported[0].showsByteProgress);

    // The direction of the transfer chooses the kind of pending cleanup: a restore leaves an old
    // volume, a migration a kept original. An empty progress callback is accepted.
    const auto again = ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                           .completeTransferCleanup(opA, R::Direction::migrate, mountRecord(f.folder), {}, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cleanup.kind, ContainerCleanupRecord::Kind::migrationBackup);
    EXPECT_NE(again->cleanup.id, warning->cleanup.id) << "a new pending cleanup each time";
}

TEST(TransferCleanupCompletion, AKeptTransferTouchesNothingAndAFailedProofStopsBeforeTheLeftovers) {
    {
        PreservedRestore f;
        // Builds on the folder of the unswitched restore, so the two leftovers exist side by side:
        // the kept original of opA and the staged copy of opB.
        R kept = f.keptFolderMigration(opA);
        kept.cleanupDisposition = R::CleanupDisposition::keep;
        Document d;
        d.schemaVersion = ContainerMountStore::newestReadableSchema;
        d.transfers = {kept};
        d.mounts = {mountRecord(f.folder)};
        d.preservedMaterials = {f.material};
        f.writeDocument(d);
        ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";
        EXPECT_FALSE(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                         .completeTransferCleanup(opA, R::Direction::migrate, mountRecord(f.folder), {}, false));
        EXPECT_TRUE(fs::exists(f.backup));
        EXPECT_TRUE(fs::exists(f.staging)) << "not even the restore leftovers";
        EXPECT_EQ(f.volumeChecks, 0);
    }
    {
        PreservedRestore f;
        R migrated = f.keptFolderMigration(opA);
        Document d;
        d.schemaVersion = ContainerMountStore::newestReadableSchema;
        d.transfers = {migrated};
        d.mounts = {mountRecord(f.folder)};
        d.preservedMaterials = {f.material};
        f.writeDocument(d);
        // Changed after the journal was written, so the records are in order and the proof fails
        // only when it asks for the mounted volume.
        f.mountedVolumes[f.folder] = volumeY;  // another volume at the folder
        const auto warning = ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes())
                                 .completeTransferCleanup(opA, R::Direction::migrate, mountRecord(f.folder), {}, false);
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->details, localizedDescription(MigrationError::unexpectedMountedVolume(f.folder)));
        EXPECT_TRUE(fs::exists(f.backup));
        EXPECT_TRUE(fs::exists(f.staging)) << "the leftovers wait for a run whose proof holds";
    }
}

// ---- a lineage's link-mode members go through the link mover --------------------

TEST(RetainedLineageCleanup, ALinkModeMemberIsRemovedByTheLinkMoverOfThisJournal) {
    CleanupFixture f;
    const std::string destination = f.dir / "Ext/com.example.notes";
    writeFile(f.folder + "/settings.plist", "x");
    const std::string backup = f.library + "/" + R::migrationBackupName("com.example.notes", opA);
    // The folder has to be scanned before it is renamed and replaced by a link, because the
    // baseline describes the original files and is later stored for the backup.
    const std::string bytes =
        TreeCopySession::scanContents(f.folder, {}, TreeCopyProfile::strictData, false, false, 0).binaryPropertyList();
    fs::create_directories(f.dir / "Ext");
    fs::copy(f.folder, destination, fs::copy_options::recursive);
    // A rename keeps the object's identity, so the value captured from the backup below can serve
    // as the identity of the source as well.
    fs::rename(f.folder, backup);
    fs::create_directory_symlink(destination, f.folder);

    R t = symlinkMigration(f.folder, destination);
    t.dataDirType = "container";
    t.backupPath = backup;
    t.sourceIdentity = DataPathIdentity::capture(backup);
    t.backupIdentity = t.sourceIdentity;
    t.destinationIdentity = DataPathIdentity::capture(destination);
    t.activePath = destination;
    t.phase = R::Phase::awaitingUserVerification;
    t.baseline = plist::Data(bytes.begin(), bytes.end());
    ManagedDataLinkRecord link;
    link.operationID = opA;
    link.originalPath = f.folder;
    link.destinationPath = destination;
    link.destinationIdentity = *t.destinationIdentity;
    link.appName = "Notes";
    link.dataDirType = "container";
    link.createdAt = at(11);
    f.write({t}, {}, {link});
    ASSERT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty()) << "a journal every record of which is read";

    // The lineage has a single member here, and it was moved by a link and not by a volume. Its
    // kept original has to go, while the destination and the link that leads to it stay.
    ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes()).cleanupRetainedLineage(opA);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(readFile(destination + "/settings.plist"), "x");
    EXPECT_EQ(fs::read_symlink(f.folder), destination);
    const auto closed = f.store.transfer(opA);
    EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt);
}

TEST(RetainedLineageCleanup, ACancelledTaskStopsBeforeTheNextMember) {
    ThreeMoves f;
    f.write({f.first, f.restore, f.second}, {mountRecord(f.folder, volumeY)});
    auto cancellation = TaskCancellation::make();
    cancellation->cancel();
    // The binding is a named local so that the cancelled state is still in force when the cleanup
    // starts. The cancellation precedes the first member, which makes the outcome independent of
    // timing.
    TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
    EXPECT_THROW(ContainerVolumeMigrator::RetainedCleanup(f.migrator->volumes()).cleanupRetainedLineage(opC),
                 CancellationError);
    // opA is the oldest member of the chain. Its record has to be unchanged, since a cancellation
    // is not a failure of the cleanup and must not set a retry time.
    EXPECT_EQ(f.store.transfer(opA), f.first) << "nothing was attempted, nothing booked";
}
