// The resume of an interrupted volume transfer by its operation ID: which road
// each journal state takes, what is refused before anything is touched, the
// claim on the folder, the closing cleanup's message, and the settling of an
// interrupted migration before a restore.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/l10n/Localization.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;
using Failure = DataOperationSafetyFailure;

namespace {

// The letters in this UUID matter: the last test lowercases it to check the case-insensitive
// match, which digits alone could not exercise.
const std::string volumeUUID = "5A1C0F3E-7B2D-4C8A-9E61-0D4F2B7C9A13";
const std::string opID = "0C6B1E2A-4D3F-4A5B-8C7D-9E0F1A2B3C4D";

// Builds the expected text in the same form that failure() gives a caught guard error, so one
// string comparison checks both the case and the reported path.
std::string guard(Failure::Case c, const std::string& path) {
    return "guard " + std::to_string(static_cast<int>(c)) + " " + path;
}

// Each test seeds the journal through journal(), runs the migrator or its VerifiedResume directly,
// and compares the outcome as text from failure(). The store, the completing claims and the
// shortcut log then show what the call left behind.
class ResumeEntry : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so no test dereferences a migrator
    // that was never built.
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir / "support").c_str(), 0700), 0);
        Migrator::Configuration c;
        // The migrator works on the fixture's own store, so records the tests write directly are
        // the ones it reads. The store is declared before the migrator and therefore outlives it.
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        c.homeDirectory = dir.path();
        // Only logs the path and the removing flag, so tests can check that the shortcut was
        // updated, for which folder and in which direction, or that it was not touched.
        c.updateDataShortcut = [this](const ContainerMountRecord& r, bool removing) {
            shortcuts.emplace_back(r.mountPointPath, removing);
        };
        migrator = std::make_unique<Migrator>(c);
        record = mountRecord(dir / "Notes", volumeUUID);
    }

    // A volume transfer of the folder whose copy was verified: everything the
    // verified road needs is recorded.
    DataTransferRecord verified(Direction direction, Phase phase = Phase::verified) const {
        DataTransferRecord t;
        t.operationID = opID;
        t.mode = DataTransferRecord::Mode::mount;
        t.direction = direction;
        t.appName = record.appName;
        t.bundleIdentifier = record.bundleIdentifier;
        t.dataDirType = record.dataDirType;
        // All three paths are the mount point. Tests that change originalPath must also change the
        // recovery record's mountPointPath, or the two no longer describe the same folder.
        t.originalPath = t.activePath = t.destinationPath = record.mountPointPath;
        t.createdAt = at(10);
        t.phase = phase;
        // A reason is set only for the needsRecovery phase; in the other phases it keeps its
        // default.
        if (phase == Phase::needsRecovery) t.recoverableReason = "interrupted";
        t.sourceIdentity = DataPathIdentity{uint64_t{42}, uint64_t{400}, volumeUUID};
        t.destinationIdentity = DataPathIdentity{uint64_t{43}, uint64_t{500}, volumeUUID};
        t.backupPath = record.mountPointPath + "-backup";
        // The baseline is what marks the copy as verified: a test that resets it gets a transfer
        // still in preparation, or one the restore check skips.
        t.baseline = snapshotBytes();
        // Only a migration records a created volume, so a restore built here leaves the field
        // unset.
        if (direction == Direction::migrate) t.createdVolumeUUID = volumeUUID;
        t.recoveryMountRecord = record;
        return t;
    }
    // Replaces the whole journal file instead of going through the store's update calls, then
    // reads it back. Without the read-back, a record the store rejects or alters could let a test
    // pass for the wrong reason.
    void journal(const std::vector<DataTransferRecord>& transfers) {
        ContainerMountStore::Document document;
        document.schemaVersion = 9;
        document.transfers = transfers;
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
        try {
            ASSERT_EQ(store.transfers(), transfers);
        } catch (const ContainerMountStoreError& e) {
            // Turns the store's refusal into a readable test failure with its case and message.
            // Like the assertion above, it ends only this helper, not the calling test.
            FAIL() << static_cast<int>(e.storeCase()) << " " << e.message();
        }
    }
    // Runs the callable and reduces its outcome to a string. An exception of a type not listed
    // here escapes and fails the test.
    template <typename F>
    std::string failure(F&& f) {
        // Handlers are tried from top to bottom, so the general Error must stay last; placed
        // higher, it would catch any listed type derived from it and hide which failure occurred.
        try {
            f();
        } catch (const Failure& e) {
            return guard(e.failureCase(), e.path());
        } catch (const AutomaticRecoveryError& e) {
            return "recovery " + std::to_string(static_cast<int>(e.recoveryCase()));
        } catch (const RecoveryJournalChanged& e) {
            return "journal changed";
        } catch (const Error& e) {
            return "other " + e.domain();
        }
        // Reached only when the callable returned normally, so "none" is the text for success.
        return "none";
    }

    // Declared first because the store's path is built from it; it is also destroyed last, after
    // the store and the migrator.
    TempDir dir;
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::unique_ptr<Migrator> migrator;
    ContainerMountRecord record;
    std::vector<std::pair<std::string, bool>> shortcuts;
};

}  // namespace

TEST_F(ResumeEntry, AnUnknownOperationIsNothingToDo) {
    journal({});
    EXPECT_EQ(migrator->resumeVerifiedTransfer(opID, {}), std::nullopt);
    EXPECT_TRUE(store.transfers().empty());
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());
}

TEST_F(ResumeEntry, RefusesWhatIsNoResumableVolumeTransferBeforeTouchingIt) {
    // The record carries the requested operation ID, so it is found by the lookup and refused for
    // its link mode, not for being unknown.
    DataTransferRecord link = symlinkMigration(record.mountPointPath, dir / "External/Notes", opID);
    journal({link});
    // The refusal names the operation ID where other guard errors name a folder.
    EXPECT_EQ(failure([&] { migrator->resumeVerifiedTransfer(opID, {}); }), guard(Failure::Case::inspection, opID));
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{link});
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());

    // A verified record whose volume removal has begun is no switch to finish.
    DataTransferRecord containerRemoval = verified(Direction::restore);
    // Written before the container UUID is set, so only the copy passed in below shows a begun
    // removal. The expected refusal is still "inspection", not "journal changed".
    journal({containerRemoval});
    containerRemoval.cleanupVolumeContainerUUID = "0D0D0D0D-0000-4000-8000-000000000000";
    EXPECT_EQ(
        failure([&] {
            ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).resumeMountTransfer(containerRemoval, {});
        }),
        guard(Failure::Case::inspection, opID));
    EXPECT_EQ(store.transfers().front().phase, Phase::verified);
    EXPECT_TRUE(shortcuts.empty());
}

TEST_F(ResumeEntry, TheFolderIsClaimedOnceAsItsStandardizedPath) {
    DataTransferRecord pending = verified(Direction::restore, Phase::needsRecovery);
    // The "./" and the trailing slash spell the same folder differently. The claim below uses the
    // plain path, so the two collide only if the resume standardizes its path first.
    pending.originalPath = dir / "./Notes/";
    pending.recoveryMountRecord->mountPointPath = pending.originalPath;
    journal({pending});
    // The result stays in a local so that the claim is still in place when the resume tries to
    // take the same folder.
    const auto held = ContainerVolumeMigratorInternals::claimCompleting(*migrator, record.mountPointPath);
    EXPECT_EQ(failure([&] { migrator->resumeVerifiedTransfer(opID, {}); }),
              guard(Failure::Case::occupied, record.mountPointPath));
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{pending}) << "no recovery was attempted";
}

TEST_F(ResumeEntry, ARolledBackTransferGoesToTheRecoveryWithoutClaimingItsFolder) {
    DataTransferRecord rolledBack = verified(Direction::migrate, Phase::needsRecovery);
    // This timestamp sends the record down the road that takes no claim; a needsRecovery record
    // without it stops at the occupied folder, as the previous test shows.
    rolledBack.rollbackCompletedAt = at(30);
    journal({rolledBack});
    const auto held = ContainerVolumeMigratorInternals::claimCompleting(*migrator, record.mountPointPath);
    // Whatever the recovery makes of it, the claim held elsewhere never stopped it.
    EXPECT_NE(failure([&] { migrator->resumeVerifiedTransfer(opID, {}); }),
              guard(Failure::Case::occupied, record.mountPointPath));
}

TEST_F(ResumeEntry, APreparationWhoseJournalChangedIsLeftAloneWithoutRecovery) {
    DataTransferRecord preparing = verified(Direction::restore, Phase::needsRecovery);
    preparing.baseline.reset();
    // Checks the precondition, so that a change to the predicate fails here and not as a puzzling
    // result further down.
    ASSERT_TRUE(preparing.isPreparationRecoverable());
    journal({preparing});
    // Another process writes the record while the progress is shown: nothing
    // is promoted, restarted or rolled back, and the record stays as written.
    DataTransferRecord changed = preparing;
    // Only the reason differs; phase, paths and operation ID stay equal. The change is noticed
    // only if the resume compares more than those.
    changed.recoverableReason = "changed elsewhere";
    std::vector<DataTransferStage> stages;
    EXPECT_EQ(failure([&] {
                  migrator->resumeVerifiedTransfer(opID, [&](const FileCopyProgress& p) {
                      stages.push_back(p.stage);
                      // The write happens inside the first progress call, while the resume is
                      // still running, and the size check keeps later calls from repeating it.
                      if (stages.size() == 1) store.updateTransfer(changed);
                  });
              }),
              "journal changed");
    // A single stage shows that the resume stopped right after announcing the recovery, before any
    // further step reported progress.
    EXPECT_EQ(stages, std::vector<DataTransferStage>{DataTransferStage::recovering});
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{changed});
    // The claim must be released on the way out of an exception too, or the folder would stay
    // blocked for later attempts.
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());

    // The dispatcher given a record the journal no longer holds refuses the same way.
    EXPECT_EQ(failure([&] {
                  ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).resumeMountTransfer(preparing, {});
              }),
              "journal changed");
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{changed});
}

TEST_F(ResumeEntry, ASwitchedTransferOnlyHasItsCleanup) {
    for (const Direction direction : {Direction::migrate, Direction::restore}) {
        // The log grows across iterations; without clearing it, the restore pass would also see
        // the migration's entry.
        shortcuts.clear();
        DataTransferRecord switched = verified(direction, Phase::awaitingUserVerification);
        journal({switched});
        // Nothing retained can be proven removable here, so the cleanup
        // reports what remains instead of failing the finished transfer.
        const auto warning = migrator->resumeVerifiedTransfer(opID, {});
        ASSERT_TRUE(warning);
        EXPECT_FALSE(warning->empty());
        // Exactly one update is expected per pass: the flag is false for the migration and true
        // for the restore.
        EXPECT_EQ(shortcuts, (std::vector<std::pair<std::string, bool>>{
                                 {record.mountPointPath, direction == Direction::restore}}));
        EXPECT_TRUE(migrator->volumes().completingPaths().empty());
    }
}

TEST_F(ResumeEntry, TheClosingCleanupWithoutAMountRecordNeverFails) {
    DataTransferRecord bare = verified(Direction::migrate, Phase::awaitingUserVerification);
    bare.recoveryMountRecord.reset();
    journal({});
    EXPECT_EQ(ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).completeVerifiedMountResume(bare, {}, true),
              std::nullopt)
        << "no record: nothing to do";

    // The message follows the direction of the record passed in, not of the one read again.
    DataTransferRecord storedRestore = bare;
    // Same operation ID as the record passed in but the opposite direction, so the wording reveals
    // which of the two was used.
    storedRestore.direction = Direction::restore;
    journal({storedRestore});
    const auto migrateText =
        ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).completeVerifiedMountResume(bare, {}, false);
    ASSERT_TRUE(migrateText);
    // Formatting with just a line break yields the fixed start of the message; comparing only that
    // much leaves the detail after it free to vary.
    const std::string migratePrefix = localizedFormat("迁移已完成，但旧副本尚未全部清理。%@", {"\n"});
    EXPECT_EQ(migrateText->substr(0, migratePrefix.size()), migratePrefix);

    // A journal that cannot be read is reported the same way, after a line break.
    writeFile(store.filePath(), "not a journal", 0600);
    const auto restoreText = ContainerVolumeMigrator::VerifiedResume(migrator->volumes())
                                 .completeVerifiedMountResume(storedRestore, {}, false);
    ASSERT_TRUE(restoreText);
    const std::string restorePrefix = localizedFormat("数据已还原到本地，但旧副本尚未全部清理。%@", {"\n"});
    EXPECT_EQ(restoreText->substr(0, restorePrefix.size()), restorePrefix);
    // Something must follow the line break, so the reader learns why the cleanup stopped.
    EXPECT_GT(restoreText->size(), restorePrefix.size());
    EXPECT_TRUE(shortcuts.empty());
}

TEST_F(ResumeEntry, OnlyAVerifiedMigrationOfThisFolderOntoThisVolumeIsFinishedBeforeARestore) {
    journal({});
    ContainerVolumeMigrator::VerifiedResume(migrator->volumes()).completeInterruptedMigrationBeforeRestore(record, {});

    // Starts from a migration that would be finished and applies one change, so each skipped case
    // fails a single condition.
    auto variant = [&](const std::function<void(DataTransferRecord&)>& change) {
        DataTransferRecord t = verified(Direction::migrate, Phase::needsRecovery);
        change(t);
        // The journal keeps a recovery record only for the transfer's own folder and volume.
        if (t.recoveryMountRecord) {
            t.recoveryMountRecord->mountPointPath = t.originalPath;
            // The else belongs to this inner if: without a created volume the recovery record is
            // dropped, while a changed volume UUID is copied into it.
            if (t.createdVolumeUUID) t.recoveryMountRecord->volumeUUID = *t.createdVolumeUUID;
            else t.recoveryMountRecord.reset();
        }
        return t;
    };
    struct Case {
        const char* what;
        DataTransferRecord transfer;
    };
    // The trailing-slash case shows that the folder is matched by its exact spelling here, unlike
    // the claim, which standardizes the path.
    const std::vector<Case> skipped = {
        {"a link-mode migration", symlinkMigration(record.mountPointPath, dir / "External/Notes", opID)},
        {"a restore", verified(Direction::restore, Phase::needsRecovery)},
        {"another folder", variant([&](auto& t) { t.originalPath = dir / "Other"; })},
        {"the folder with a trailing slash", variant([&](auto& t) { t.originalPath = record.mountPointPath + "/"; })},
        {"another volume", variant([](auto& t) { t.createdVolumeUUID = "7E7E7E7E-0000-4000-8000-000000000000"; })},
        {"no created volume", variant([](auto& t) { t.createdVolumeUUID.reset(); })},
        {"not verified", variant([](auto& t) { t.baseline.reset(); })},
    };
    for (const auto& c : skipped) {
        journal({c.transfer});
        // The held claim acts as a tripwire: a record wrongly taken for resuming would fail as
        // occupied instead of giving "none". It goes out of scope with each pass, so the next one
        // can claim the folder again.
        const auto held = ContainerVolumeMigratorInternals::claimCompleting(*migrator, record.mountPointPath);
        EXPECT_EQ(failure([&] {
                      ContainerVolumeMigrator::VerifiedResume(migrator->volumes())
                          .completeInterruptedMigrationBeforeRestore(record, {});
                  }),
                  "none")
            << c.what;
        EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{c.transfer}) << c.what;
    }

    // The volume UUID matches ignoring case; a failing resume stops the restore.
    journal({variant([](auto& t) { t.createdVolumeUUID = ascii_case::lowercased(volumeUUID); })});
    // Here the same claim proves the opposite: the occupied error appears only because the
    // lowercased UUID was accepted and the resume was started.
    const auto held = ContainerVolumeMigratorInternals::claimCompleting(*migrator, record.mountPointPath);
    EXPECT_EQ(failure([&] {
                  ContainerVolumeMigrator::VerifiedResume(migrator->volumes())
                      .completeInterruptedMigrationBeforeRestore(record, {});
              }),
              guard(Failure::Case::occupied, record.mountPointPath));

    // A journal that cannot be read stops it before anything is resumed.
    writeFile(store.filePath(), "not a journal", 0600);
    // Any failure will do, since the point is only that an unreadable journal is not taken for an
    // empty one, which passed at the top of this test.
    EXPECT_NE(failure([&] {
                  ContainerVolumeMigrator::VerifiedResume(migrator->volumes())
                      .completeInterruptedMigrationBeforeRestore(record, {});
              }),
              "none");
}
