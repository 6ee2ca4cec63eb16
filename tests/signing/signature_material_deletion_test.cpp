// Finishing two-phase deletions of signature material (killed between the
// phases and resumed), retiring backup records whose kept original is gone
// once the installed application is proven official, and following a
// journaled operation to where its application is now.
#include "tests/signing/SignatureMaterialFixture.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/WorldDisks.hpp"

using namespace moorwick;
using namespace moorwick::test;
using Case = moorwick::CodeSigningQueries::SigningError::Case;

namespace {

// Exercises the signer's handling of signature material on real files: a test writes a deletion
// record, lets the signer finish it, and compares the target, the backup record and the pending
// deletion records. Interrupted deletions are resumed from what is read back from disk, so the
// stored record is the state that carries over between runs. A second fixture removes the kept
// original and binds a fact to its record, to test when the signer may retire that record. The
// last tests hand over a signing operation and check that its paths follow the application while
// the recorded identity still matches.
constexpr const char* kDeletionID = "6B1C7A1E-1111-4D2B-9C3A-2B1F0E9D8C7B";

// The deletions made here share one ID, so writing a changed copy replaces the stored record
// instead of adding a second one. The tests count on this when they call writeDeletion again and
// still expect exactly one pending deletion.
struct MaterialDeletionTest : SignatureMaterialFixture {
    // A deletion of the kept original and its record, captured while both are whole.
    SignatureMaterialDeletion makeDeletion(bool moveToTrash) {
        // The backup has to exist first, because the identities, the manifest and the digest below
        // are captured from its files on disk. They are what a later finish is held against.
        makeBackup();
        SignatureMaterialDeletion d;
        d.id = kDeletionID;
        d.targetPath = snapshot();
        // Describes the folder that holds the target, here the backup folder. A test that moves
        // the target to another folder has to capture this again along with the new path.
        d.parentIdentity = DataPathIdentity::capture(backups);
        d.targetIdentity = DataPathIdentity::capture(snapshot());
        d.manifest = SignatureRemovalManifest::capture(snapshot());
        d.recordPath = recordPath();
        // Ties the deletion to the record's present content. Rewriting the same file later with
        // one field changed is enough for the signer to refuse it.
        d.recordDigest = signer->history.materialID(recordPath());
        d.moveToTrash = moveToTrash;
        signer->history.writeDeletion(d);
        return d;
    }
    std::vector<SignatureMaterialDeletion> pending() { return signer->history.deletionInventory().deletions; }
    SignatureMaterialDeletion onlyPending() {
        // EXPECT is used because a gtest ASSERT cannot return from a function with a result. An
        // empty list is therefore reported as a failure and answered with a default deletion, so
        // front() is not called on an empty vector.
        auto list = pending();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? SignatureMaterialDeletion{} : list.front();
    }
};

}  // namespace

TEST_F(MaterialDeletionTest, RemovalAndTrashFinishWithTheirResults) {
    for (const bool toTrash : {false, true}) {
        SCOPED_TRACE(toTrash ? "trash" : "remove");
        // Empties the trash so that a snapshot found there further down comes from this round. The
        // star stands outside the quotes for the shell to expand; inside them rm would look for a
        // file literally named that way.
        shell("rm -rf '" + trash + "'/*");
        const SignatureMaterialDeletion d = makeDeletion(toTrash);
        const signing::SignatureOperationResult result = signer->finishMaterialDeletion(d);
        EXPECT_TRUE(result.committed);
        EXPECT_EQ(result.operationID, std::optional<std::string>(kDeletionID));
        EXPECT_FALSE(result.applicationPath);
        if (toTrash) {
            // A move to the trash frees no space, so a committed result still carries a warning,
            // while a plain removal carries none. The text is compared word for word and has to
            // change together with the localized message.
            EXPECT_EQ(result.cleanupWarning, std::optional<std::string>("已移入废纸篓，仍占存储空间。"));
            EXPECT_TRUE(exists(trash + "/" + kSnapshotName));
        } else {
            EXPECT_FALSE(result.cleanupWarning);
        }
        EXPECT_FALSE(exists(snapshot()));
        EXPECT_FALSE(exists(recordPath()));
        EXPECT_TRUE(pending().empty());
    }
}

TEST_F(MaterialDeletionTest, ADeletionKilledBetweenItsPhasesIsFinishedFromItsRecord) {
    // The points are listed in the order of the work. At each of them the deletion record is still
    // pending and marked as started, so the resumed run has to accept that the target, or the
    // target and the record file, may already be gone.
    const char* const faults[] = {"signature.deletion.started", "signature.deletion.target-removed",
                                  "signature.deletion.record-removed"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "'");
        const SignatureMaterialDeletion d = makeDeletion(false);
        // ASSERT, because without a kill at the named point the rest of the round would merely
        // look at a deletion that finished normally.
        ASSERT_TRUE(killedAt(fault, [&] { signer->finishMaterialDeletion(d); }));
        // Read back from disk instead of reusing d, which was captured before the run and does not
        // carry the started mark that the killed run stored.
        const SignatureMaterialDeletion left = onlyPending();
        EXPECT_TRUE(left.started);
        const signing::SignatureOperationResult result = signer->finishMaterialDeletion(left);
        EXPECT_TRUE(result.committed);
        EXPECT_FALSE(exists(snapshot()));
        EXPECT_FALSE(exists(recordPath()));
        EXPECT_TRUE(pending().empty());
    }
}

TEST_F(MaterialDeletionTest, AResumedRemovalAcceptsAPartialTreeButAResumedTrashMoveDoesNot) {
    for (const bool toTrash : {false, true}) {
        SCOPED_TRACE(toTrash ? "trash" : "remove");
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "' '" + trash + "'/*");
        SignatureMaterialDeletion d = makeDeletion(toTrash);
        d.started = true;  // what a run killed after marking the start leaves
        signer->history.writeDeletion(d);
        // With one file gone the tree no longer holds everything its manifest lists, just as a
        // removal stopped halfway would leave it. The started mark is already stored, so the
        // signer sees this as a resumed deletion.
        ASSERT_EQ(::unlink((snapshot() + "/Contents/Resources/data.bin").c_str()), 0);
        const Outcome outcome = outcomeOf([&] { signer->finishMaterialDeletion(d); });
        // A removal takes a tree apart piece by piece, so missing files are expected when it
        // resumes. A move keeps the tree together, so a missing file means this is no longer the
        // recorded material, and the target, the record and the deletion stay.
        if (toTrash) {
            EXPECT_FALSE(outcome.succeeded);
            EXPECT_TRUE(exists(snapshot()));
            EXPECT_TRUE(exists(recordPath()));
            EXPECT_EQ(pending().size(), 1u);
            EXPECT_TRUE(trashed.empty());
            signer->history.removeDeletion(d);
        } else {
            EXPECT_TRUE(outcome.succeeded) << outcome.other;
            EXPECT_FALSE(exists(snapshot()));
            EXPECT_FALSE(exists(recordPath()));
        }
    }
}

TEST_F(MaterialDeletionTest, MaterialThatIsNotTheRecordedObjectStaysWithItsDeletionRecord) {
    struct Row {
        const char* name;
        // Takes the deletion by reference, so a row can change the recorded paths as well as the
        // files on disk.
        std::function<void(SignatureMaterialDeletion&)> arrange;
        // False has two causes. In the first row the arrangement itself moved the target away; in
        // the two rows about the record the target still matches and is removed before the record
        // is refused.
        bool targetStays;
    };
    const std::vector<Row> rows = {
        {"target vanished before the deletion began",
         [&](SignatureMaterialDeletion&) { shell("mv '" + snapshot() + "' '" + dir.path() + "/away.app'"); }, false},
        {"target replaced by a copy",
         [&](SignatureMaterialDeletion&) {
             // The copy has the same content under the same path but is another filesystem object,
             // so this row fails on the recorded identity and not on the content.
             shell("mv '" + snapshot() + "' '" + dir.path() + "/away.app' && cp -a '" + dir.path() + "/away.app' '" +
                   snapshot() + "'");
         },
         true},
        {"target content changed",
         [&](SignatureMaterialDeletion&) { writeFile(snapshot() + "/Contents/Resources/data.bin", "other"); }, true},
        {"record content changed since it was recorded",
         [&](SignatureMaterialDeletion&) {
             // The rewritten record is still well formed and lies at the recorded path. What no
             // longer agrees is the digest taken when the deletion was made.
             SignatureBackup other = stored();
             other.signingIdentity = "rewritten";
             signer->history.write(other, recordPath());
         },
         false},
        {"record outside the backup folder",
         [&](SignatureMaterialDeletion& d) {
             // The file outside the folder holds the same bytes as the record, so its location is
             // what gets refused. The changed path is written to the stored deletion too, so that
             // disk and memory agree.
             writeFile(dir / "elsewhere.plist", readFile(recordPath()));
             d.recordPath = dir / "elsewhere.plist";
             signer->history.writeDeletion(d);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "' '" + dir.path() + "/away.app'");
        // A refused deletion stays pending, so the one left by the previous row is cleared before
        // a new one is made.
        for (const auto& d : pending()) signer->history.removeDeletion(d);
        SignatureMaterialDeletion d = makeDeletion(false);
        row.arrange(d);
        const Outcome outcome = outcomeOf([&] { signer->finishMaterialDeletion(d); });
        EXPECT_EQ(outcome.signing, Case::snapshotInvalid) << outcome.other;
        EXPECT_EQ(exists(snapshot()), row.targetStays);
        // Even in the rows where the target was already removed, the record file and the deletion
        // record remain, so the unfinished work can still be found.
        EXPECT_TRUE(exists(recordPath()));
        EXPECT_EQ(pending().size(), 1u);
    }
}

// The check before the removal runs over this folder's writers: another
// running instance that never declared its writing rules stops the deletion
// as the signer's own refusal, naming that instance; a check that cannot
// see this instance among the running ones passes its own error on. Either
// way the target, its record and the deletion record stay.
TEST_F(MaterialDeletionTest, AWriterThatCannotBeVerifiedStopsTheRemoval) {
    const WriterProcessIdentity self = WriterAdmission::identity(::getpid());
    // An invented instance of the same user that started 50 seconds before this process. No
    // presence is registered for it, and its process number is what the refusal has to mention
    // below.
    const WriterProcessIdentity unregistered{999999, self.userID, self.startSeconds - 50, 250000,
                                             "/Applications/Moorwick.app/Contents/MacOS/Moorwick"};
    struct Row {
        const char* what;
        std::vector<WriterProcessIdentity> running;
        // Tells which error type should arrive. True means the signer turns the finding into its
        // own incompatibleWriter refusal; false means the admission's inspectionFailed error comes
        // through unchanged.
        bool signersOwn;
    };
    const std::vector<Row> rows = {
        {"another instance without a presence", {unregistered, self}, true},
        {"this instance missing from the list", {unregistered}, false},
    };
    const std::string data = dir / "data";
    makeDirectories(data);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "'");
        for (const auto& d : pending()) signer->history.removeDeletion(d);
        const auto running = row.running;
        // The process list and the time are handed in, so the outcome does not depend on what
        // really runs. The time is fixed at 100 seconds after this process started, which is 150
        // seconds after the invented one.
        WriterAdmission admission(
            data, [self] { return self; }, [running] { return running; },
            [self] { return static_cast<double>(self.startSeconds) + 100; }, [](double) {});
        // This process declares itself before the check runs, so in the first row the invented
        // instance is the one without a presence.
        admission.registerCurrentProcess();
        // The hook holds its own copy of the admission, since the signer outlives this round of
        // the loop and the local admission does not.
        signer->services.writerAdmissionCheck = [admission] { admission.checkCurrentWriters(); };
        const SignatureMaterialDeletion d = makeDeletion(false);
        try {
            signer->finishMaterialDeletion(d);
            ADD_FAILURE() << "removed with an unverified writer about";
        } catch (const moorwick::CodeSigningQueries::SigningError& e) {
            EXPECT_TRUE(row.signersOwn) << localizedDescription(e);
            EXPECT_EQ(e.errorCase(), Case::incompatibleWriter);
            EXPECT_NE(localizedDescription(e).find("999999"), std::string::npos) << localizedDescription(e);
        } catch (const WriterAdmissionError& e) {
            EXPECT_FALSE(row.signersOwn) << localizedDescription(e);
            EXPECT_EQ(e.errorCase(), WriterAdmissionError::Case::inspectionFailed);
        }
        EXPECT_TRUE(exists(snapshot()));
        EXPECT_TRUE(exists(recordPath()));
        EXPECT_EQ(pending().size(), 1u);
    }
}

// Kept originals on another volume: the record's own folder is adopted into
// the deletion record (only while the record file still holds the recorded
// content) before the record file goes, and a run killed right after that
// resumes from it.
TEST_F(MaterialDeletionTest, ARecordInAnotherFolderThanItsTargetIsAdoptedThenRemoved) {
    const std::string external = dir / "External";
    makeDirectories(external);
    SignatureMaterialDeletion d = makeDeletion(false);
    const std::string target = external + "/" + kSnapshotName;
    // A rename within one volume keeps the same object, so the captured target identity and
    // manifest still hold. The path and the parent identity are what have to be brought up to
    // date.
    ASSERT_EQ(::rename(snapshot().c_str(), target.c_str()), 0);
    d.targetPath = target;
    d.parentIdentity = DataPathIdentity::capture(external);
    signer->history.writeDeletion(d);

    ASSERT_TRUE(killedAt("signature.deletion.record-parent", [&] { signer->finishMaterialDeletion(d); }));
    const SignatureMaterialDeletion left = onlyPending();
    ASSERT_TRUE(left.recordParentIdentity);
    EXPECT_TRUE(left.recordParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(backups)));
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(exists(recordPath()));

    // The record folder swapped for another one in between: nothing more is removed.
    const std::string swapped = dir / "swapped";
    ASSERT_EQ(::rename(backups.c_str(), swapped.c_str()), 0);
    // The copied folder has the old name and a record file with the recorded content, so neither
    // path nor digest gives the swap away. The folder identity adopted before the kill is what
    // stops the run.
    ASSERT_EQ(shell("cp -a '" + swapped + "' '" + backups + "'"), 0);
    EXPECT_EQ(outcomeOf([&] { signer->finishMaterialDeletion(left); }).signing, Case::snapshotInvalid);
    EXPECT_TRUE(exists(recordPath()));
    // Moving the first folder back brings back the very object whose identity was adopted, so the
    // same deletion can be finished after the refusal.
    ASSERT_EQ(shell("rm -rf '" + backups + "' && mv '" + swapped + "' '" + backups + "'"), 0);

    signer->finishMaterialDeletion(onlyPending());
    EXPECT_FALSE(exists(recordPath()));
    EXPECT_TRUE(pending().empty());
}

namespace {

// Starts from a record that qualifies for retirement. The tests then change one circumstance at a
// time and expect the record to stay.
struct UnrecoverableRecordTest : SignatureMaterialFixture {
    static constexpr const char* kInstallation = "4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D";

    // A record whose kept original is gone, bound to the installed official application by its fact.
    SignatureBackup makeUnrecoverable(bool bindFact = true) {
        SignatureBackup backup = makeBackup();
        backup.originalDeveloper = teamA();
        signer->history.write(backup, recordPath());
        // The original goes after makeBackup, so the fingerprint in the backup, which is copied
        // into the fact below, still describes the bundle that is now missing.
        shell("rm -rf '" + snapshot() + "'");
        SignatureFact fact;
        fact.installationID = kInstallation;
        fact.applicationPath = app;
        fact.applicationIdentity = DataPathIdentity::capture(app);
        fact.version = SignatureAppVersion::read(app);
        fact.originalDeveloper = teamA();
        fact.originalFingerprint = backup.originalFingerprint;
        fact.currentFingerprint = SignatureSnapshot::fingerprint(app);
        if (bindFact) fact.legacyBackupRecordPath = recordPath();
        signer->facts.write(fact);
        return stored();
    }
};

}  // namespace

TEST_F(UnrecoverableRecordTest, ARecordWhoseOriginalIsGoneIsRetiredAndUnboundFromTheFact) {
    const SignatureBackup backup = makeUnrecoverable();
    EXPECT_TRUE(signer->retireUnrecoverableRecord(backup, recordPath()));
    EXPECT_FALSE(exists(recordPath()));
    EXPECT_EQ(recordsChanged, 1);
    const auto fact = signer->facts.currentFact(app, true);
    ASSERT_TRUE(fact);
    // The fact itself survives the retirement and still describes the application; what it loses
    // is the path of the record that no longer exists.
    EXPECT_FALSE(fact->legacyBackupRecordPath);
}

TEST_F(UnrecoverableRecordTest, RecordsThatMayStillServeAreNeverRetired) {
    struct Row {
        const char* name;
        std::function<void(SignatureBackup&)> arrange;
    };
    const std::vector<Row> rows = {
        {"kept original still there",
         [&](SignatureBackup&) { ASSERT_EQ(shell("cp -a '" + app + "' '" + snapshot() + "'"), 0); }},
        {"cleanup under way",
         [&](SignatureBackup& b) {
             // A cleanup entry says that a removal of this backup has already begun, so the record
             // is left to that cleanup although its original is gone.
             b.cleanup = SignatureBackupCleanup{DataPathIdentity::capture(backups), std::nullopt, "x", std::nullopt,
                                                std::nullopt};
         }},
        {"installed copy ad hoc, no fact evidence",
         [&](SignatureBackup& b) {
             // The certificate now differs from the one in the fact, so the fact gives no proof,
             // and the ad hoc inspection below gives none either. The developer can be
             // dereferenced because makeUnrecoverable sets it.
             b.originalDeveloper->certificateSHA256 = std::string(64, 'c');  // the fact no longer proves it
             inspection.isAdHoc = true;
         }},
        {"another installation bound to the record",
         [&](SignatureBackup&) {
             SignatureFact other;
             other.installationID = "9A1B2C3D-0F45-4E5C-9B0C-7F3C1A2B3C4D";
             other.applicationPath = dir / "Elsewhere/Notes.app";
             // The home folder serves as an existing object that is not the application, which
             // gives the second fact an identity of its own while it names the same record.
             other.applicationIdentity = DataPathIdentity::capture(home);
             other.version = SignatureAppVersion::read(app);
             other.originalFingerprint = std::string(64, 'f');
             other.legacyBackupRecordPath = recordPath();
             signer->facts.write(other);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The facts go together with the files, so evidence written for one row cannot decide the
        // next.
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "' '" + signer->facts.directoryPath + "'");
        // The ad hoc row switches this on in the inspection shared by the rows; without the reset
        // the row after it would run with an ad hoc application as well.
        inspection.isAdHoc = false;
        SignatureBackup backup = makeUnrecoverable();
        row.arrange(backup);
        // Stores what the row changed, so the backup passed in and the one on disk agree and a
        // refusal cannot come from a difference between them.
        signer->history.write(backup, recordPath());
        backup = stored();
        EXPECT_FALSE(signer->retireUnrecoverableRecord(backup, recordPath()));
        EXPECT_TRUE(exists(recordPath()));
        EXPECT_EQ(recordsChanged, 0);
    }
}

TEST_F(UnrecoverableRecordTest, AnApplicationReSignedDuringTheProofKeepsTheRecord) {
    const SignatureBackup backup = makeUnrecoverable();
    // The code directory changes between the evidence and the removal.
    onInspect = [&](const std::string&) {
        // The hash stays as it was until more than one inspection has been counted. The evidence
        // is thus gathered from one code directory, and the check before the removal meets
        // another.
        if (inspections > 1) inspection.codeDirectoryHash = "cdhash-resigned";
    };
    EXPECT_EQ(outcomeOf([&] { signer->retireUnrecoverableRecord(backup, recordPath()); }).signing,
              Case::applicationChanged);
    EXPECT_TRUE(exists(recordPath()));
    const auto fact = signer->facts.currentFact(app, true);
    ASSERT_TRUE(fact);
    // The binding is still there, which shows that the signer gave up before it started to take
    // the record and the fact apart.
    EXPECT_EQ(fact->legacyBackupRecordPath, std::optional<std::string>(recordPath()));
    EXPECT_EQ(recordsChanged, 0);
}

TEST_F(SignatureMaterialFixture, AnOperationWhoseApplicationStayedIsNotRewritten) {
    SignatureOperationRecord operation;
    operation.schemaVersion = 3;
    operation.id = "0E1D2C3B-4A59-4687-9A8B-7C6D5E4F3A2B";
    operation.kind = SignatureOperationRecord::Kind::sign;
    operation.createdAt = plist::now();
    operation.applicationPath = app;
    operation.applicationIdentity = DataPathIdentity::capture(app);
    operation.applicationParentIdentity = DataPathIdentity::capture(path_components::parent(app));
    operation.version = SignatureAppVersion::read(app);
    operation.originalFingerprint = SignatureSnapshot::fingerprint(app);
    operation.directoryPath = path_components::parent(app) + "/.Moorwick-signature-" + operation.id;
    // The operation is handed over in memory and was not stored first, so a record found under its
    // ID afterwards could come from nowhere but this call.
    const SignatureOperationRecord resolved = signer->resolveOperationLocation(operation);
    EXPECT_EQ(resolved.applicationPath, app);
    EXPECT_FALSE(signer->operations.read(operation.id));  // nothing written
}

// The volume holding the application comes back at another mount point: the
// journal record follows it there, but only to the recorded objects.
TEST_F(SignatureMaterialFixture, AnOperationFollowsItsApplicationToTheVolumeMountedElsewhere) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "this world has no disks to offer";
    const std::string volume = attachWorldDisk("SignRemount");
    const std::string folder = volume + "/Apps";
    const std::string external = folder + "/Notes.app";
    ASSERT_EQ(shell("mkdir -p '" + folder + "' && cp -a '" + app + "' '" + external + "'"), 0);

    SignatureBackup backup = makeBackup();
    backup.applicationParentLocation = SignatureDirectoryLocation::capture(folder, volume);
    SignatureOperationRecord operation;
    operation.schemaVersion = 3;
    operation.id = "0E1D2C3B-4A59-4687-9A8B-7C6D5E4F3A2B";
    operation.kind = SignatureOperationRecord::Kind::sign;
    operation.createdAt = plist::now();
    operation.applicationPath = external;
    operation.applicationIdentity = DataPathIdentity::capture(external);
    operation.applicationParentIdentity = DataPathIdentity::capture(folder);
    operation.version = SignatureAppVersion::read(external);
    operation.originalFingerprint = SignatureSnapshot::fingerprint(external);
    operation.directoryPath = folder + "/.Moorwick-signature-" + operation.id;
    operation.originalBackup = SignatureOriginalBackupIntent{recordPath(), DataPathIdentity::capture(backups),
                                                             DataPathIdentity::capture(backups), backup};
    // Stored this time, so the test can read back whether the journal kept the old path or took
    // the new one.
    signer->operations.write(operation);
    // Noted while the record is at hand, because the same volume is mounted again by this
    // identifier and not by its old path.
    const std::string uuid = *operation.applicationIdentity.volumeUUID;

    const std::string elsewhere = dir / "Remounted";
    ASSERT_EQ(shell("mkdir -p '" + elsewhere + "'"), 0);
    worldHost({"volume", "unmount", volume});
    worldHost({"volume", "mount", "--mount-point", elsewhere, uuid});
    const std::string moved = elsewhere + "/Apps/Notes.app";

    // Another bundle in the recorded one's place is not followed.
    ASSERT_EQ(shell("mv '" + moved + "' '" + elsewhere + "/Apps/Old.app' && cp -a '" + elsewhere +
                        "/Apps/Old.app' '" + moved + "'"),
              0);
    EXPECT_EQ(outcomeOf([&] { signer->resolveOperationLocation(operation); }).signing, Case::applicationChanged);
    // The refused attempt must leave the journal alone, so the stored path still points below the
    // first mount point.
    EXPECT_EQ(signer->operations.read(operation.id)->applicationPath, external);

    ASSERT_EQ(shell("rm -rf '" + moved + "' && mv '" + elsewhere + "/Apps/Old.app' '" + moved + "'"), 0);
    const SignatureOperationRecord resolved = signer->resolveOperationLocation(operation);
    EXPECT_EQ(resolved.applicationPath, moved);
    // The working folder moves with the application: the part below the volume, /Apps and the
    // folder name, stays, and the mount point in front of it changes.
    EXPECT_EQ(resolved.directoryPath, elsewhere + "/Apps/.Moorwick-signature-" + operation.id);
    EXPECT_EQ(signer->operations.read(operation.id)->applicationPath, moved);
    worldHost({"volume", "unmount", elsewhere});
}
