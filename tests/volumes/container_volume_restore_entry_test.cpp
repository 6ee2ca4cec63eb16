// The public restore entry's choice of road by what the journal holds for the
// folder: a pending restore is resumed only when it is this volume's own, an
// interrupted migration is settled first, a restore that already switched only
// has its cleanup done (the latest one), and the folder is free again after
// every refusal.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;

namespace {

// The letters in it matter: lowercased, 5A1C0F3E becomes 5a1c0f3e, so the cases below can name the
// same volume by a string that is not equal byte for byte.
const std::string volumeUUID = "5A1C0F3E-7B2D-4C8A-9E61-0D4F2B7C9A13";

// Each test writes a journal straight to disk, calls restoreAndComplete on record, and reads the
// road taken from the error text, the journal afterwards, the recorded shortcut calls and the
// paths still claimed.
class RestoreEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // The journal file is written into this folder, so it has to exist before the first call
        // of journal().
        ASSERT_EQ(::mkdir((dir / "support").c_str(), 0700), 0);
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        c.homeDirectory = dir.path();
        // Only records the call, so a test can tell whether the shortcut was touched at all and
        // with which removing flag.
        c.updateDataShortcut = [this](const ContainerMountRecord& r, bool removing) {
            shortcuts.emplace_back(r.mountPointPath, removing);
        };
        migrator = std::make_unique<Migrator>(c);
        record.appName = "Notes";
        record.bundleIdentifier = "com.example.notes";
        record.dataDirType = "Application Support";
        record.mountPointPath = dir / "Notes";
        record.volumeUUID = volumeUUID;
        record.volumeName = "Moorwick-Notes";
        record.externalRootPath = "/Volumes/External";
        record.createdAt = at(0);
    }

    // Builds a record whose fields fit its direction and phase. The folder is original, active and
    // destination path at once, and callers overwrite whatever their case needs to differ.
    DataTransferRecord transfer(const std::string& id, Direction direction, Phase phase,
                                const std::string& sourceVolume) {
        DataTransferRecord t;
        t.operationID = id;
        t.mode = DataTransferRecord::Mode::mount;
        t.direction = direction;
        t.appName = record.appName;
        t.bundleIdentifier = record.bundleIdentifier;
        t.dataDirType = record.dataDirType;
        t.originalPath = t.activePath = t.destinationPath = record.mountPointPath;
        t.createdAt = at(10);
        t.phase = phase;
        // A restore not yet started knows only its source volume; later
        // phases know the objects, and a switched one its proven copy.
        t.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, sourceVolume};
        // A restore in preparing keeps the two empty fields from above; a restore in
        // cleanupRequested, or a migration in any phase, gets 42 and 400.
        if (direction == Direction::migrate || phase != Phase::preparing)
            t.sourceIdentity = DataPathIdentity{uint64_t{42}, uint64_t{400}, sourceVolume};
        // A placeholder that differs from volumeUUID; a test wanting a migration onto this volume
        // must replace it.
        if (direction == Direction::migrate) t.createdVolumeUUID = "7E7E7E7E-0000-4000-8000-000000000000";
        if (phase == Phase::needsRecovery) t.recoverableReason = "interrupted";
        if (t.isDataSwitchComplete()) {
            // The copy's identity differs from the source's in all three fields, so the two sides
            // cannot be mistaken for each other.
            t.destinationIdentity = DataPathIdentity{uint64_t{43}, uint64_t{500}, std::string("0D0D0D0D-0000-4000-8000-000000000000")};
            t.baseline = snapshotBytes();
        }
        return t;
    }
    // Replaces the whole journal file with these transfers, bypassing the store's own writing.
    // Reading them back proves that the store accepts the document and loses no field, so a later
    // comparison with the same records is meaningful.
    void journal(const std::vector<DataTransferRecord>& transfers) {
        ContainerMountStore::Document document;
        document.schemaVersion = 9;  // recovery records of mount switches
        document.transfers = transfers;
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
        try {
            ASSERT_EQ(store.transfers(), transfers);
        } catch (const ContainerMountStoreError& e) {
            FAIL() << static_cast<int>(e.storeCase()) << " " << e.message();
        }
    }
    // Turns the outcome of a call into comparable text: "guard", case number and path for a safety
    // failure, "recovery" and case number, "other" and domain, or "none" when nothing is thrown.
    // Handlers are tried in order, so the general Error stands last.
    template <typename F>
    std::string failure(F&& f) {
        try {
            f();
        } catch (const DataOperationSafetyFailure& e) {
            return "guard " + std::to_string(static_cast<int>(e.failureCase())) + " " + e.path();
        } catch (const AutomaticRecoveryError& e) {
            return "recovery " + std::to_string(static_cast<int>(e.recoveryCase()));
        } catch (const Error& e) {
            return "other " + e.domain();
        }
        return "none";
    }

    TempDir dir;
    // Its path is built from dir, so dir must be declared first.
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    // Declared after store, and therefore destroyed before it: the configuration holds a plain
    // pointer to that store.
    std::unique_ptr<Migrator> migrator;
    ContainerMountRecord record;
    std::vector<std::pair<std::string, bool>> shortcuts;
};

}  // namespace

TEST_F(RestoreEntry, ResumesOnlyThisVolumesOwnPendingRestore) {
    const std::string id = "0C6B1E2A-4D3F-4A5B-8C7D-9E0F1A2B3C4D";
    const std::string conflict =
        "guard " + std::to_string(static_cast<int>(DataOperationSafetyFailure::Case::conflict)) + " " +
        record.mountPointPath;
    // The resume claims the folder first; a claim already held shows the road taken.
    const std::string resumed =
        "guard " + std::to_string(static_cast<int>(DataOperationSafetyFailure::Case::occupied)) + " " +
        record.mountPointPath;
    // Same volume UUID and folder, only the volume name differs: a matching UUID is not enough
    // when the recovery record disagrees with the record asked for.
    ContainerMountRecord otherRecord = record;
    otherRecord.volumeName = "Moorwick-Other";
    struct Case {
        const char* what;
        std::string sourceVolume;
        // Empty means the pending restore carries no recovery record, and then the source volume
        // alone decides.
        std::optional<ContainerMountRecord> recoveryRecord;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the same volume, in another letter case", ascii_case::lowercased(volumeUUID), record, resumed},
        {"the same volume without a recovery record", volumeUUID, std::nullopt, resumed},
        {"another volume", "7E7E7E7E-0000-4000-8000-000000000000", std::nullopt, conflict},
        {"another recovery record", volumeUUID, otherRecord, conflict},
    };
    for (const auto& c : cases) {
        DataTransferRecord pending = transfer(id, Direction::restore, Phase::preparing, c.sourceVolume);
        pending.recoveryMountRecord = c.recoveryRecord;
        journal({pending});
        {
            // Held only for this block, since completingPaths() must be empty afterwards. The
            // refused cases must still report conflict while the folder is claimed, so ownership
            // has to be judged before the claim is attempted.
            const auto held = ContainerVolumeMigratorInternals::claimCompleting(*migrator, record.mountPointPath);
            EXPECT_EQ(failure([&] { migrator->restoreAndComplete(record, 0, {}); }), c.expected) << c.what;
        }
        // Whole records are compared, so a changed phase or reason would fail here as well as an
        // added or removed transfer.
        EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{pending}) << c.what << ": nothing changed";
        EXPECT_TRUE(shortcuts.empty()) << c.what;
        EXPECT_TRUE(migrator->volumes().completingPaths().empty()) << c.what;
    }
}

TEST_F(RestoreEntry, AnInterruptedMigrationOfTheFolderComesFirst) {
    // A migration onto this volume whose copy was verified: its resume runs
    // first, and while it cannot finish no restore starts over it.
    auto pending = transfer("3F2E1D0C-BA98-4765-8432-10FEDCBA9876", Direction::migrate, Phase::needsRecovery,
                            "11111111-2222-4333-8444-555555555555");
    // Lower case again, so the migration must be recognised as this volume's own without regard to
    // letter case.
    pending.createdVolumeUUID = ascii_case::lowercased(volumeUUID);
    pending.baseline = snapshotBytes();
    pending.destinationIdentity = DataPathIdentity{uint64_t{43}, uint64_t{500}, volumeUUID};
    pending.backupPath = record.mountPointPath + "-backup";
    pending.recoveryMountRecord = record;
    // Guards the setup: if the fields above did not make a verified, recoverable switch, the call
    // below would test a different road.
    ASSERT_TRUE(pending.isVerifiedSwitchRecoverable());
    journal({pending});
    {
        const auto held = ContainerVolumeMigratorInternals::claimCompleting(*migrator, record.mountPointPath);
        // With the folder claimed, the migration's resume is refused as occupied, and that refusal
        // must end the call instead of leading on to a new restore.
        EXPECT_EQ(failure([&] { migrator->restoreAndComplete(record, 0, {}); }),
                  "guard " + std::to_string(static_cast<int>(DataOperationSafetyFailure::Case::occupied)) + " " +
                      record.mountPointPath);
    }
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{pending}) << "nothing was started over it";
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());
}

TEST_F(RestoreEntry, ASwitchedRestoreOnlyHasItsCleanupDone) {
    const std::string switched = "A0000000-0000-4000-8000-000000000002";
    journal({transfer(switched, Direction::restore, Phase::cleanupRequested, ascii_case::lowercased(volumeUUID))});
    // No claim is held here, so the cleanup really runs; an unfinished cleanup comes back as a
    // returned warning, not as an exception.
    const auto warning = migrator->restoreAndComplete(record, 0, {});
    ASSERT_TRUE(warning) << "the retained volume stays until its removal is proven";
    EXPECT_EQ(warning->transferOperationID, switched);
    EXPECT_EQ(warning->cleanup.kind, ContainerCleanupRecord::Kind::restoredVolume);
    // Exactly one call, with removing set: the switched folder is local again and needs no
    // shortcut to a volume.
    EXPECT_EQ(shortcuts, (std::vector<std::pair<std::string, bool>>{{record.mountPointPath, true}}));
    EXPECT_EQ(store.transfers().size(), 1u) << "no new restore was begun";
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());
}

TEST_F(RestoreEntry, ARefusedNewRestoreLeavesTheJournalAndFolderAsTheyWere) {
    // An empty list, so no transfer can be resumed or cleaned up and the call has to try a new
    // restore.
    journal({});
    // Nothing was journaled, so there is nothing to recover: the restore's
    // own refusal reaches the caller as it was thrown.
    EXPECT_EQ(failure([&] { migrator->restoreAndComplete(record, 0, {}); }),
              std::string("other ") + Migrator::MigrationError::domain);
    EXPECT_TRUE(store.transfers().empty());
    EXPECT_TRUE(shortcuts.empty());
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());
}
