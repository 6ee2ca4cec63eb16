// Moving a kept original to a physical external volume: the whole move, a
// kill at each of its record writes (and inside its copy and its removal)
// followed by a resume that ends with exactly one verified copy, the records
// that must not be moved, hostile journal states, and the drive pulled while
// the move is pending or after it.
#include "core/locks/OperationBlockage.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "signing/SignatureBackupStorage.hpp"
#include "tests/signing/SigningFixture.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/WorldDisks.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::test {
namespace {

using moorwick::signing::CodeSigner;

constexpr const char* kBackupsVariable = "MOORWICK_TEST_BACKUPS";
constexpr const char* kDestinationVariable = "MOORWICK_TEST_DESTINATION";

std::unique_ptr<CodeSigner> makeSigner(const std::string& backups, const std::string& destination) {
    CodeSigner::Configuration c;
    c.backupDirectoryPath = backups;
    c.services.backupDestination = [destination](const std::string&, int64_t) {
        return SignatureDirectoryLocation::capture(destination);
    };
    auto signer = std::make_unique<CodeSigner>(std::move(c));
    fillMissingServices(signer->services);
    return signer;
}

bool relocate(CodeSigner& signer, const std::string& recordPath) {
    return signer.relocateInternalBackup(signer.history.readRecord(recordPath), recordPath);
}

// The child's side of a kill: the same move in a process of its own.
TEST(BackupRelocationChild, DISABLED_Run) {
    const std::string backups = std::getenv(kBackupsVariable);
    auto signer = makeSigner(backups, std::getenv(kDestinationVariable));
    relocate(*signer, signer->history.recordPath(SignedApplication::identifier));
}

// Runs the move in a child killed at `fault`; whether it died there. What
// the drive held before is flushed first: a power cut after the kill takes
// only what the move wrote.
bool killedAt(const std::string& backups, const std::string& destination, const std::string& fault) {
    flushVolumesOf({destination});
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::setenv(kBackupsVariable, backups.c_str(), 1);
        ::setenv(kDestinationVariable, destination.c_str(), 1);
        ::execl("/proc/self/exe", "relocation-child", "--gtest_filter=BackupRelocationChild.DISABLED_Run",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class BackupRelocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
        const std::string name = "Keep " + newUUID().substr(0, 8);
        diskName = name;
        volume = attachWorldDisk(name, "64M");
        destination = volume + "/Moorwick Backups";
        ASSERT_EQ(::mkdir(destination.c_str(), 0700), 0);
        sample = std::make_unique<SignedApplication>(name, false);
        signer = makeSigner(sample->backups, destination);
    }

    // Whatever state the record is in, one copy of the official original is
    // intact where the record points.
    void expectOneVerifiedCopy(const std::string& when) {
        const SignatureBackup now = signer->history.readRecord(sample->recordPath);
        const std::string kept = now.schemaVersion == std::optional<int64_t>(3)
                                     ? destination + "/" + now.snapshotName.value_or("")
                                     : sample->backups + "/" + now.snapshotName.value_or("");
        ASSERT_TRUE(exists(kept)) << when;
        EXPECT_EQ(SignatureSnapshot::fingerprint(kept), *sample->record.originalFingerprint) << when;
    }

    // The finished move: the record at schema 3 pointing at the one external
    // copy, nothing left of the local one.
    void expectRelocated(const std::string& when) {
        const SignatureBackup now = signer->history.readRecord(sample->recordPath);
        EXPECT_EQ(now.schemaVersion, std::optional<int64_t>(3)) << when;
        EXPECT_FALSE(now.relocation.has_value()) << when;
        ASSERT_TRUE(now.snapshotLocation.has_value()) << when;
        EXPECT_EQ(now.snapshotLocation->identity.inode, DataPathIdentity::capture(destination).inode) << when;
        ASSERT_TRUE(now.snapshotName.has_value()) << when;
        EXPECT_NE(*now.snapshotName, sample->snapshotName) << when;
        const std::string external = destination + "/" + *now.snapshotName;
        EXPECT_EQ(SignatureSnapshot::fingerprint(external), *sample->record.originalFingerprint) << when;
        EXPECT_EQ(signer->history.verifiedSnapshot(now), external) << when;
        EXPECT_EQ(listedNames(sample->backups), std::vector<std::string>{std::string(SignedApplication::identifier) + ".plist"})
            << when;
        EXPECT_EQ(listedNamesStartingWith(destination, "original-"), std::vector<std::string>{*now.snapshotName}) << when;
        // Fields the move does not own stay as they were.
        EXPECT_EQ(now.originalFingerprint, sample->record.originalFingerprint) << when;
        EXPECT_EQ(now.restorableFingerprints, sample->record.restorableFingerprints) << when;
        EXPECT_EQ(now.originalPath, sample->record.originalPath) << when;
    }

    std::string diskName, volume, destination;
    std::unique_ptr<SignedApplication> sample;
    std::unique_ptr<CodeSigner> signer;
};

TEST_F(BackupRelocationTest, MovesTheKeptOriginalAndTheNextPassFindsNothingToDo) {
    EXPECT_TRUE(relocate(*signer, sample->recordPath));
    expectRelocated("after the move");
    const std::string recordBytes = readFile(sample->recordPath);
    EXPECT_FALSE(relocate(*signer, sample->recordPath));
    EXPECT_EQ(readFile(sample->recordPath), recordBytes);
}

TEST_F(BackupRelocationTest, StrictlyVerifiesTheExternalCopyOfAValidSignatureBeforePublishing) {
    sample->writeRecord(true);
    EXPECT_TRUE(relocate(*signer, sample->recordPath));
    expectRelocated("valid signature");
}

// Each record write of the move, and places inside its copy and its removal.
struct KillRow {
    const char* fault;
    const char* what;
};
const std::vector<KillRow> kMoveSteps = {
    {"signature.relocation.journaled", "1st record write: journal"},
    {"signature.relocation.cleared", "2nd record write: nothing at the destination"},
    {"signature.relocation.destination", "3rd record write: empty destination recorded"},
    {"signature-copy-chunk@3", "inside the copy"},
    {"signature.relocation.published", "4th record write: both copies, record points outside"},
    {"signature.relocation.removing", "5th record write: removal started"},
    {"signature.relocation.finished", "6th record write: done"},
};

// A kill at each step, and the same kill with the destination drive losing
// its power right after it (what it had not flushed is gone when it comes
// back): the next call finishes the move and nothing is lost on the way.
TEST_F(BackupRelocationTest, AKillAtEveryStepIsTakenUpByTheNextCallEvenAfterAPowerCut) {
    for (const bool powerCut : {false, true})
        for (const KillRow& row : kMoveSteps) {
            SCOPED_TRACE(std::string(row.what) + (powerCut ? ", then the drive's power cut" : ""));
            sample = std::make_unique<SignedApplication>(diskName, false);
            for (const std::string& n : listedNamesStartingWith(destination, "original-"))
                shell("rm -rf '" + destination + "/" + n + "'");
            ASSERT_TRUE(killedAt(sample->backups, destination, row.fault)) << row.fault;
            if (powerCut) worldHost({"disk", "power-cut", diskName});
            expectOneVerifiedCopy(std::string("after the kill at ") + row.fault);
            const bool pending = signer->history.readRecord(sample->recordPath).relocation.has_value();
            EXPECT_EQ(relocate(*signer, sample->recordPath), pending);
            expectRelocated(std::string("after resuming from ") + row.fault);
        }
}

TEST_F(BackupRelocationTest, AHalfCopyIsRemovedByItsManifestEvenWhenTheRemovalItselfIsKilled) {
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature-copy-chunk@2"));
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.partial"));
    const SignatureBackup pending = signer->history.readRecord(sample->recordPath);
    ASSERT_TRUE(pending.relocation && pending.relocation->partialRemoval);
    expectOneVerifiedCopy("manifest of the half copy recorded");
    EXPECT_TRUE(relocate(*signer, sample->recordPath));
    expectRelocated("after the half copy was replaced");
}

// A kill inside the removal of the local copy leaves it partly or wholly
// gone: the next call removes what is left and closes the journal.
TEST_F(BackupRelocationTest, ALocalCopyPartlyOrWhollyRemovedIsFinished) {
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "wholly removed" : "partly removed");
        sample = std::make_unique<SignedApplication>(diskName, false);
        for (const std::string& n : listedNamesStartingWith(destination, "original-"))
            shell("rm -rf '" + destination + "/" + n + "'");
        ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.removing"));
        const std::string local = sample->snapshot();
        if (whole) {
            ASSERT_EQ(shell("rm -rf '" + local + "'"), 0);
        } else {
            // Deepest first, as the removal goes.
            ASSERT_EQ(shell("rm -f '" + local + "/Contents/Resources/'part*.dat"), 0);
            ASSERT_EQ(shell("rm -rf '" + local + "/Contents/_CodeSignature'"), 0);
        }
        expectOneVerifiedCopy("removal cut short");
        EXPECT_TRUE(relocate(*signer, sample->recordPath));
        expectRelocated("after the removal was finished");
    }
}

TEST_F(BackupRelocationTest, AFolderTheJournalNeverRecordedIsNeverTouched) {
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.created"));
    const SignatureBackup pending = signer->history.readRecord(sample->recordPath);
    ASSERT_TRUE(pending.relocation);
    const std::string made = destination + "/" + pending.relocation->destinationName;
    ASSERT_TRUE(exists(made));
    const std::string before = readFile(sample->recordPath);
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(signingCase([&] { relocate(*signer, sample->recordPath); }), SigningCase::snapshotInvalid);
    EXPECT_EQ(readFile(sample->recordPath), before);
    EXPECT_TRUE(exists(made));
    expectOneVerifiedCopy("unrecorded folder");
}

TEST_F(BackupRelocationTest, AForeignFileInTheHalfCopyStopsTheProofAndKeepsEverything) {
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature-copy-chunk@2"));
    const SignatureBackup pending = signer->history.readRecord(sample->recordPath);
    const std::string copy = destination + "/" + pending.relocation->destinationName;
    writeFile(copy + "/planted.txt", "not from the source");
    EXPECT_ANY_THROW(relocate(*signer, sample->recordPath));
    EXPECT_TRUE(exists(copy + "/planted.txt"));
    EXPECT_FALSE(signer->history.readRecord(sample->recordPath).relocation->partialRemoval.has_value());
    expectOneVerifiedCopy("planted file");
}

TEST_F(BackupRelocationTest, PublishedWithTheLocalCopyLostUnjournaledIsRefused) {
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.published"));
    shell("rm -rf '" + sample->snapshot() + "'");
    const std::string before = readFile(sample->recordPath);
    EXPECT_EQ(signingCase([&] { relocate(*signer, sample->recordPath); }), SigningCase::snapshotInvalid);
    EXPECT_EQ(readFile(sample->recordPath), before);
    expectOneVerifiedCopy("published, local copy gone");
}

TEST_F(BackupRelocationTest, AChangedKeptOriginalIsNeitherPublishedNorDeleted) {
    // A change in content: caught before publication.
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.journaled"));
    writeFile(sample->snapshot() + "/Contents/Resources/part0.dat", "changed");
    EXPECT_ANY_THROW(relocate(*signer, sample->recordPath));
    const SignatureBackup after = signer->history.readRecord(sample->recordPath);
    EXPECT_EQ(after.schemaVersion, std::optional<int64_t>(2));
    EXPECT_TRUE(exists(sample->snapshot() + "/Contents/Resources/part0.dat"));

    // A change once published: the local copy is no longer what the manifest
    // captured, so it is not deleted and the record stays published with both copies.
    sample = std::make_unique<SignedApplication>(diskName + " b", false);
    signer = makeSigner(sample->backups, destination);
    for (const std::string& n : listedNamesStartingWith(destination, "original-"))
        shell("rm -rf '" + destination + "/" + n + "'");
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.published"));
    const std::string extra = sample->snapshot() + "/Contents/Resources/new.dat";
    writeFile(extra, "late");
    EXPECT_ANY_THROW(relocate(*signer, sample->recordPath));
    EXPECT_TRUE(exists(extra));
    EXPECT_TRUE(signer->history.readRecord(sample->recordPath).relocation->published);
}

TEST_F(BackupRelocationTest, MalformedJournalNamesAreRefusedWithNothingTouched) {
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.journaled"));
    const SignatureBackup journaled = signer->history.readRecord(sample->recordPath);
    struct Row {
        bool source;
        const char* name;
    };
    for (const Row& row : std::vector<Row>{{true, "original-../x.app"},
                                           {true, "copy-A.app"},
                                           {true, "original-A.bundle"},
                                           {false, "original-A/B.app"},
                                           {false, "original-.app"},
                                           {false, "A.app"}}) {
        SCOPED_TRACE(row.name);
        SignatureBackup hostile = journaled;
        (row.source ? hostile.relocation->sourceName : hostile.relocation->destinationName) = row.name;
        signer->history.write(hostile, sample->recordPath);
        const std::string before = readFile(sample->recordPath);
        EXPECT_EQ(signingCase([&] { relocate(*signer, sample->recordPath); }), SigningCase::snapshotInvalid);
        EXPECT_EQ(readFile(sample->recordPath), before);
        EXPECT_TRUE(listedNamesStartingWith(destination, "original-").empty());
    }
    signer->history.write(journaled, sample->recordPath);
    expectOneVerifiedCopy("after the hostile names");
}

TEST_F(BackupRelocationTest, RecordsThatAreNotToBeMovedAreLeftAlone) {
    struct Row {
        const char* what;
        std::function<void(SignatureBackup&)> change;
    };
    const std::vector<Row> rows = {
        {"schema 3", [](SignatureBackup& r) { r.schemaVersion = 3; }},
        {"no schema", [](SignatureBackup& r) { r.schemaVersion.reset(); }},
        {"deletion of the kept original pending", [&](SignatureBackup&) { sample->scheduleDeletion(); }},
        {"cleanup pending",
         [&](SignatureBackup& r) {
             SignatureBackupCleanup cleanup;
             cleanup.parentIdentity = DataPathIdentity::capture(sample->backups);
             cleanup.applicationFingerprint = "0";
             r.cleanup = cleanup;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sample = std::make_unique<SignedApplication>(diskName, false);
        SignatureBackup changed = sample->record;
        row.change(changed);
        signer->history.write(changed, sample->recordPath);
        const std::string before = readFile(sample->recordPath);
        EXPECT_FALSE(relocate(*signer, sample->recordPath));
        EXPECT_EQ(readFile(sample->recordPath), before);
        EXPECT_TRUE(exists(sample->snapshot()));
    }
}

TEST_F(BackupRelocationTest, ADestinationPausedForEjectionIsNotWrittenTo) {
    const SignatureDirectoryLocation location = SignatureDirectoryLocation::capture(destination);
    // The pause file of a backup folder of its own lies beside that folder.
    const std::string pauses = sample->root + "/disk-ejection-pauses.plist";
    writePlist(pauses, plist::Dictionary{
                           {"schemaVersion", int64_t{2}},
                           {"pauses", plist::Array{plist::Dictionary{{"id", newUUID()},
                                                                     {"displayName", diskName},
                                                                     {"connectionID", "usb-1"},
                                                                     {"volumeUUIDs", plist::Array{location.volumeUUID}},
                                                                     {"containerUUIDs", plist::Array{}},
                                                                     {"mountPaths", plist::Array{volume}}}}},
                           {"images", plist::Array{}}});
    const std::string before = readFile(sample->recordPath);
    try {
        relocate(*signer, sample->recordPath);
        ADD_FAILURE() << "not refused";
    } catch (const DiskEjectionError& e) {
        EXPECT_EQ(e.errorCase(), DiskEjectionError::Case::paused);
    }
    EXPECT_EQ(readFile(sample->recordPath), before);
    EXPECT_TRUE(listedNamesStartingWith(destination, "original-").empty());
    ::unlink(pauses.c_str());
    EXPECT_TRUE(relocate(*signer, sample->recordPath));
}

TEST_F(BackupRelocationTest, ABackupFolderOfItsOwnIsItsOwnDestination) {
    CodeSigner::Configuration c;
    c.backupDirectoryPath = sample->backups;
    CodeSigner own(std::move(c));
    fillMissingServices(own.services);
    const std::string before = readFile(sample->recordPath);
    EXPECT_FALSE(own.relocateInternalBackup(sample->record, sample->recordPath));
    EXPECT_EQ(readFile(sample->recordPath), before);
}

// The program's own choice: the prepared folder on the physical drive, never
// on a disk that is not one.
TEST_F(BackupRelocationTest, TheAutomaticDestinationIsThePhysicalExternalDrive) {
    const std::string name = "Physical " + newUUID().substr(0, 8);
    worldHost({"disk", "attach", name, "--size", "64M", "--physical"});
    const std::string physical = "/Volumes/" + name;
    signer->services.backupDestination = [](const std::string& application, int64_t bytes) {
        return signing::SignatureBackupStorage::automaticDestination(application, bytes);
    };
    ASSERT_TRUE(relocate(*signer, sample->recordPath));
    const SignatureBackup now = signer->history.readRecord(sample->recordPath);
    ASSERT_TRUE(now.snapshotLocation.has_value());
    const std::string folder = physical + "/" + signing::SignatureBackupStorage::folderName;
    EXPECT_EQ(now.snapshotLocation->path, folder);
    EXPECT_TRUE(exists(folder + "/README.txt"));
    EXPECT_EQ(SignatureSnapshot::fingerprint(folder + "/" + *now.snapshotName), *sample->record.originalFingerprint);
    EXPECT_FALSE(exists(sample->snapshot()));
    EXPECT_TRUE(listedNamesStartingWith(destination, "original-").empty());
    detachWorldDisk(name);
}

// The drive pulled while the move is pending: the move cannot go on, the
// restore is refused for the move under way, the local original stays; with
// the drive back the move finishes.
TEST_F(BackupRelocationTest, ThePulledDriveHoldsTheMoveAndRefusesTheRestore) {
    ASSERT_TRUE(killedAt(sample->backups, destination, "signature.relocation.destination"));
    detachWorldDisk(diskName);
    const std::string before = readFile(sample->recordPath);
    EXPECT_EQ(signingCase([&] { relocate(*signer, sample->recordPath); }), SigningCase::backupStorageUnavailable);
    EXPECT_EQ(readFile(sample->recordPath), before);
    EXPECT_EQ(SignatureSnapshot::fingerprint(sample->snapshot()), *sample->record.originalFingerprint);

    try {
        signer->restorationSource(sample->app, SignedApplication::identifier, std::nullopt, std::nullopt);
        ADD_FAILURE() << "restore not refused";
    } catch (const OperationBlockage& e) {
        EXPECT_EQ(e.reason(), OperationBlockage::Reason::backupRelocation);
        EXPECT_EQ(e.fields().blockingPhase, std::optional<std::string>("relocating"));
        EXPECT_EQ(e.fields().recordPath, std::optional<std::string>(sample->recordPath));
        EXPECT_EQ(e.fields().applicationPath, std::optional<std::string>(sample->app));
        EXPECT_EQ(e.diagnosticCode(), "SIGNATURE-BACKUP-RELOCATION-PENDING");
    }
    EXPECT_EQ(readFile(sample->recordPath), before);

    attachWorldDisk(diskName, "");
    EXPECT_TRUE(relocate(*signer, sample->recordPath));
    expectRelocated("after the drive came back");
}

// After the move the kept original lives only on the drive: with the drive
// pulled there is no proven original to restore from (the window then asks
// for an official copy); with it back the kept original is the source again.
TEST_F(BackupRelocationTest, AfterTheMoveAPulledDriveLeavesNoProvenOriginalUntilItIsBack) {
    ASSERT_TRUE(relocate(*signer, sample->recordPath));
    detachWorldDisk(diskName);
    EXPECT_EQ(signingCase([&] {
                  signer->restorationSource(sample->app, SignedApplication::identifier, std::nullopt, std::nullopt);
              }),
              SigningCase::snapshotInvalid);
    attachWorldDisk(diskName, "");
    const auto source = signer->restorationSource(sample->app, SignedApplication::identifier, std::nullopt, std::nullopt);
    EXPECT_EQ(SignatureSnapshot::fingerprint(source.url), *sample->record.originalFingerprint);
    EXPECT_EQ(path_components::parent(source.url), destination);
}

// The upkeep pass with the signer's default services and the program's own
// choice of destination moves the kept original to the physical drive; with
// the drive pulled, no proven original is left to restore from.
TEST(BackupRelocationPass, TheUpkeepPassMovesAKeptOriginalToThePhysicalDrive) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string name = "Upkeep " + newUUID().substr(0, 8);
    worldHost({"disk", "attach", name, "--size", "64M", "--physical"});
    SignedApplication sample("upkeep", false);

    // A backup folder of its own would be its own destination: the automatic
    // choice is asked for directly.
    CodeSigner::Configuration c = sample.configuration();
    c.services.backupDestination = [](const std::string& application, int64_t bytes) {
        return signing::SignatureBackupStorage::automaticDestination(application, bytes);
    };
    CodeSigner signer(std::move(c));
    const std::vector<std::string> warnings = signer.performAutomaticMaintenance(10);
    for (const std::string& w : warnings) ADD_FAILURE() << "warning: " << w;

    const SignatureBackup now = signer.history.readRecord(sample.recordPath);
    EXPECT_EQ(now.schemaVersion, std::optional<int64_t>(3));
    EXPECT_FALSE(now.relocation.has_value());
    ASSERT_TRUE(now.snapshotLocation.has_value() && now.snapshotName.has_value());
    const std::string folder = "/Volumes/" + name + "/" + signing::SignatureBackupStorage::folderName;
    EXPECT_EQ(now.snapshotLocation->path, folder);
    EXPECT_EQ(SignatureSnapshot::fingerprint(folder + "/" + *now.snapshotName), *sample.record.originalFingerprint);
    EXPECT_FALSE(exists(sample.snapshot()));

    detachWorldDisk(name);
    EXPECT_EQ(signingCase([&] {
                  signer.restorationSource(sample.app, SignedApplication::identifier, std::nullopt, std::nullopt);
              }),
              SigningCase::snapshotInvalid);
    // The record is kept for the drive's return.
    EXPECT_EQ(signer.history.readRecord(sample.recordPath).snapshotName, now.snapshotName);
}

}  // namespace
}  // namespace moorwick::test
