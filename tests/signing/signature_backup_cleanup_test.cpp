// Removing a backup once the installed application is official again: the
// kept original and then the record file go, the progress journaled inside
// the record, so that a run killed anywhere is finished by the next run and
// nothing that was not captured is ever deleted; and the decisions whether a
// backup may or should be removed at all.
#include "tests/signing/SignatureMaterialFixture.hpp"

#include "platform/portable/PathComponents.hpp"
#include "signing/SignatureInspector.hpp"

using namespace moorwick;
using namespace moorwick::test;
using Case = moorwick::CodeSigningQueries::SigningError::Case;

namespace {

// Adds the cleanup call and the two end states to the material fixture: either snapshot and record
// are both gone, or both are still there.
struct BackupCleanupTest : SignatureMaterialFixture {
    void cleanup(const SignatureBackup& backup, const std::optional<std::string>& excluding = std::nullopt) {
        // The fingerprint is taken at the moment of the call, so it fits whatever is installed
        // then. A test about an application that changed in between has to take the fingerprint
        // earlier and call finishBackupCleanup itself.
        signer->finishBackupCleanup(backup, recordPath(), app, SignatureSnapshot::fingerprint(app), excluding);
    }
    void expectAllGone() {
        EXPECT_FALSE(exists(snapshot()));
        EXPECT_FALSE(exists(recordPath()));
        // The installed application must survive the removal of its backup.
        EXPECT_TRUE(exists(app + "/Contents/Info.plist"));
    }
    void expectKept() {
        EXPECT_TRUE(exists(snapshot()));
        EXPECT_TRUE(exists(recordPath()));
    }
};

}  // namespace

TEST_F(BackupCleanupTest, TheOriginalItselfInstalledRemovesSnapshotAndRecordAndTakesFactsFromIt) {
    SignatureBackup backup = makeBackup();
    inspection.applicationGroups = {"MWTEST0001.group.notes"};
    inspection.isAdHoc = true;  // an ad-hoc source of facts gives groups, never a developer
    std::vector<std::string> inspected;
    // Notes the bundles that are inspected, in order, so the test can tell which one supplied the
    // facts.
    onInspect = [&](const std::string& bundle) { inspected.push_back(bundle); };
    cleanup(backup);
    expectAllGone();
    // One notification for the whole cleanup, although both the kept original and the record file
    // were removed.
    EXPECT_EQ(recordsChanged, 1);
    // The facts came from the installed application, not the kept original;
    // no strict verification ran (it would have refused here).
    ASSERT_EQ(inspected.size(), 1u);
    EXPECT_EQ(inspected[0], app);
}

TEST_F(BackupCleanupTest, CompletedFactsSurviveALaterFailure) {
    SignatureBackup backup = makeBackup();
    inspection.applicationGroups = {"MWTEST0001.group.notes"};
    inspection.isAdHoc = true;
    // Kill the run right after the facts were written: they stay, no cleanup was recorded.
    ASSERT_TRUE(killedAt("signature.cleanup.facts-written", [&] { cleanup(backup); }));
    // Read back from the file, since what a killed run leaves on disk is all the next one can
    // know.
    const SignatureBackup after = stored();
    ASSERT_TRUE(after.originalApplicationGroups);
    EXPECT_EQ(*after.originalApplicationGroups, std::vector<std::string>{"MWTEST0001.group.notes"});
    // The facts are written in a step of their own, before the decision to clean up is journaled.
    // A run stopped between the two has gained facts and has committed to no deletion.
    EXPECT_FALSE(after.cleanup);
    expectKept();
}

TEST_F(BackupCleanupTest, RefusalsLeaveEverythingInPlace) {
    struct Row {
        const char* name;
        // Receives the caller's copy of the record by reference, so a row can change the file, the
        // copy or both.
        std::function<void(SignatureBackup&)> arrange;
        std::optional<Case> expected;
    };
    const std::vector<Row> rows = {
        {"relocation under way",
         [&](SignatureBackup& b) {
             SignatureBackupRelocation r;
             r.sourceName = kSnapshotName;
             r.sourceIdentity = DataPathIdentity::capture(snapshot());
             r.sourceParentIdentity = DataPathIdentity::capture(backups);
             r.destination = SignatureDirectoryLocation{backups, "UUID", "x", DataPathIdentity::capture(backups)};
             r.destinationName = kSnapshotName;
             b.relocation = r;
             signer->history.write(b, recordPath());
             // Reads the record back so that the caller's copy matches the file. Otherwise the row
             // would be refused as a record changed by someone else, which has the same error
             // case, and would prove nothing about the relocation.
             b = stored();
         },
         Case::applicationChanged},
        {"installed application changed since the caller's fingerprint",
         [&](SignatureBackup&) { changeInstalledApplication(); }, Case::applicationChanged},
        {"record file changed by someone else",
         [&](SignatureBackup& b) {
             // The opposite of the relocation row: only the file changes and the caller keeps the
             // old copy, so the two differ.
             SignatureBackup other = b;
             other.signingIdentity = "someone else";
             signer->history.write(other, recordPath());
         },
         Case::applicationChanged},
        {"schema without a kept original",
         [&](SignatureBackup& b) {
             b.schemaVersion = 1;
             signer->history.write(b, recordPath());
             b = stored();
         },
         Case::snapshotInvalid},
        {"kept original damaged", [&](SignatureBackup&) { writeFile(snapshot() + "/Contents/extra", "x"); },
         Case::snapshotInvalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row may have changed the application, the snapshot or the record, so all three are
        // made anew. The application has to come first because the backup is made from it.
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "'");
        BundleSpec spec;
        spec.identifier = kIdentifier;
        shell("rm -rf '" + app + "'");
        makeBundle(app, spec);
        writeFile(app + "/Contents/Resources/data.bin", std::string(5000, 'd'));
        SignatureBackup backup = makeBackup();
        // Taken before arrange runs. In the row that changes the installed application, this is
        // the outdated fingerprint the cleanup must notice.
        const std::string fingerprint = SignatureSnapshot::fingerprint(app);
        row.arrange(backup);
        const Outcome outcome =
            outcomeOf([&] { signer->finishBackupCleanup(backup, recordPath(), app, fingerprint, std::nullopt); });
        // The message shows any error that was not a signing error, which the compared case alone
        // would hide.
        EXPECT_EQ(outcome.signing, row.expected) << outcome.other;
        expectKept();
        EXPECT_EQ(recordsChanged, 0);
    }
}

TEST_F(BackupCleanupTest, APendingMaterialDeletionOfTheSameRecordRefuses) {
    SignatureBackup backup = makeBackup();
    SignatureMaterialDeletion deletion;
    deletion.id = "6B1C7A1E-1111-4D2B-9C3A-2B1F0E9D8C7B";
    // The pending deletion aims at this very snapshot and names this very record, with identities
    // and manifest captured from the real files, so it describes work that could still be carried
    // out.
    deletion.targetPath = snapshot();
    deletion.parentIdentity = DataPathIdentity::capture(backups);
    deletion.targetIdentity = DataPathIdentity::capture(snapshot());
    deletion.manifest = SignatureRemovalManifest::capture(snapshot());
    deletion.recordPath = recordPath();
    signer->history.writeDeletion(deletion);
    EXPECT_EQ(outcomeOf([&] { cleanup(backup); }).signing, Case::applicationChanged);
    expectKept();
    // The question gives the same answer as the attempt. With this fingerprint and no pending
    // deletion it would be true, as the test of canCleanHistoricalOriginal shows.
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(backup, recordPath(), *backup.originalFingerprint));
}

TEST_F(BackupCleanupTest, ARunKilledAtAnyStepIsFinishedByTheNextRun) {
    // Listed in the order a cleanup reaches them: decision journaled, removal begun, snapshot gone
    // but record still there.
    const char* const faults[] = {"signature.cleanup.decided", "signature.cleanup.removal-started",
                                  "signature.cleanup.snapshot-removed"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "'");
        SignatureBackup backup = makeBackup();
        // An empty list is a known answer, unlike an unset one. With groups and developer both
        // present no facts have to be completed from a bundle, and the run goes straight to the
        // cleanup steps.
        backup.originalApplicationGroups = std::vector<std::string>{};
    backup.originalDeveloper = teamA();
        backup.originalDeveloper = teamA();
        signer->history.write(backup, recordPath());
        // The cleanup refuses a caller whose copy differs from the file, so the copy is read back
        // after writing.
        backup = stored();
        ASSERT_TRUE(killedAt(fault, [&] { cleanup(backup); }));
        // The record goes last, whatever the step, because it carries the journal.
        EXPECT_TRUE(exists(recordPath()));
        const SignatureBackup left = stored();
        ASSERT_TRUE(left.cleanup);
        // The record file is the only place progress survives; the next run starts from it.
        EXPECT_TRUE(signer->canCleanHistoricalOriginal(left, recordPath(), SignatureSnapshot::fingerprint(app)));
        // Continues with the record as the killed run left it. The older copy in backup lacks the
        // journal and no longer matches the file.
        cleanup(left);
        expectAllGone();
    }
}

TEST_F(BackupCleanupTest, AHalfRemovedSnapshotIsFinishedAsAPartialTree) {
    SignatureBackup backup = makeBackup();
    backup.originalApplicationGroups = std::vector<std::string>{};
    backup.originalDeveloper = teamA();
    signer->history.write(backup, recordPath());
    backup = stored();
    // By this step the journal holds the manifest of the snapshot and the mark that deletion has
    // begun, which is what lets the next run accept missing files.
    ASSERT_TRUE(killedAt("signature.cleanup.removal-started", [&] { cleanup(backup); }));
    // What a removal cut off halfway leaves.
    ASSERT_EQ(::unlink((snapshot() + "/Contents/Resources/data.bin").c_str()), 0);
    // Without Info.plist the remains are no longer a whole bundle, so the next run cannot rely on
    // verifying them as an application.
    ASSERT_EQ(::unlink((snapshot() + "/Contents/Info.plist").c_str()), 0);
    cleanup(stored());
    expectAllGone();
}

TEST_F(BackupCleanupTest, SnapshotsThatVanishOrAreReplacedBeforeTheRemovalStartedAreNotTreatedAsRemoved) {
    // Covers both ways a snapshot can go astray: false leaves nothing at its path, true leaves a
    // copy there.
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "vanished");
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "'");
        SignatureBackup backup = makeBackup();
        backup.originalApplicationGroups = std::vector<std::string>{};
    backup.originalDeveloper = teamA();
        backup.originalDeveloper = teamA();
        signer->history.write(backup, recordPath());
        backup = stored();
        // Stops before the removal has started, so the journal cannot explain a missing or
        // different snapshot.
        ASSERT_TRUE(killedAt("signature.cleanup.decided", [&] { cleanup(backup); }));
        const std::string moved = dir / "moved.app";
        ASSERT_EQ(::rename(snapshot().c_str(), moved.c_str()), 0);
        if (replace) ASSERT_EQ(shell("cp -a '" + moved + "' '" + snapshot() + "'"), 0);  // same content, another object
        // Both variants are refused. Taking the gap for finished work would delete the record of
        // an original that was merely moved, and taking the copy for the original would delete an
        // object that was not captured.
        EXPECT_EQ(outcomeOf([&] { cleanup(stored()); }).signing, Case::snapshotInvalid);
        EXPECT_TRUE(exists(recordPath()));
        // The replacement is still there if one was put in place; otherwise the path stays empty.
        EXPECT_EQ(exists(snapshot()), replace);
        if (replace) {
            EXPECT_TRUE(exists(snapshot() + "/Contents/Info.plist"));
        }
        // The next round renames to the same path, and rename fails on a directory that is not
        // empty.
        shell("rm -rf '" + moved + "'");
    }
}

TEST_F(BackupCleanupTest, ARecordChangedJustBeforeItsDeletionStays) {
    SignatureBackup backup = makeBackup();
    backup.originalApplicationGroups = std::vector<std::string>{};
    backup.originalDeveloper = teamA();
    signer->history.write(backup, recordPath());
    backup = stored();
    // The Trash hook stands in for another writer that touches the record
    // while the kept original goes.
    auto configuration = this->configuration();
    configuration.services.trashBackupSnapshot = [&](const std::string& item) {
        // The hook has to remove the item itself, since it takes the place of the service that
        // moves it to the Trash.
        shell("rm -rf '" + item + "'");
        // Starts from the stored record, so the journal of the running cleanup stays intact and
        // the signing identity is the one difference.
        SignatureBackup other = stored();
        other.signingIdentity = "rewritten";
        signer->history.write(other, recordPath());
    };
    // Services are handed over at construction, so the hook takes effect through a new signer.
    signer = std::make_unique<signing::CodeSigner>(std::move(configuration));
    EXPECT_EQ(outcomeOf([&] { cleanup(backup); }).signing, Case::applicationChanged);
    // The snapshot is already gone, but the record now holds someone else's change and must not be
    // deleted with it. No change is reported either.
    EXPECT_TRUE(exists(recordPath()));
    EXPECT_EQ(stored().signingIdentity, "rewritten");
    EXPECT_EQ(recordsChanged, 0);
}

TEST_F(BackupCleanupTest, OnlyTheFinishingOperationIsExcludedFromTheDependencies) {
    SignatureBackup backup = makeBackup();
    backup.originalApplicationGroups = std::vector<std::string>{};
    backup.originalDeveloper = teamA();
    signer->history.write(backup, recordPath());
    backup = stored();
    SignatureOperationRecord operation;
    operation.schemaVersion = 3;
    operation.id = "0E1D2C3B-4A59-4687-9A8B-7C6D5E4F3A2B";
    operation.kind = SignatureOperationRecord::Kind::restore;
    operation.createdAt = plist::now();
    // The record describes a restore of this application that has reached its own cleaning phase,
    // with identities and version taken from the real bundle.
    operation.applicationPath = app;
    operation.applicationIdentity = DataPathIdentity::capture(app);
    operation.applicationParentIdentity = DataPathIdentity::capture(path_components::parent(app));
    operation.version = SignatureAppVersion::read(app);
    operation.originalFingerprint = *backup.originalFingerprint;
    operation.directoryPath = path_components::parent(app) + "/.Moorwick-signature-" + operation.id;
    operation.phase = SignatureOperationRecord::Phase::cleaning;
    // This link makes the operation depend on the backup: while the operation is open, the record
    // may not be removed by others.
    operation.legacyRecordPath = recordPath();
    signer->operations.write(operation);

    const Outcome blocked = outcomeOf([&] { cleanup(backup); });
    // The refusal arrives as a blockage with its reason, not as a signing error.
    EXPECT_EQ(blocked.blockage, OperationBlockage::Reason::backupDependency) << blocked.other;
    expectKept();
    // The operation that is finishing passes its own id and no longer stands in its own way. The
    // earlier copy of the record is still valid because the blocked attempt wrote nothing.
    cleanup(backup, operation.id);
    expectAllGone();
}

TEST_F(BackupCleanupTest, CanCleanHistoricalOriginalAnswersFromTheRecordState) {
    SignatureBackup backup = makeBackup();
    // The fingerprint of the application as restored. Cleaning is right when it equals the one in
    // the record; the second check below uses a different one.
    const std::string restored = *backup.originalFingerprint;
    EXPECT_TRUE(signer->canCleanHistoricalOriginal(backup, recordPath(), restored));
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(backup, recordPath(), std::string(64, '0')));

    SignatureBackup legacy = backup;
    legacy.schemaVersion = 1;
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(legacy, recordPath(), restored));

    SignatureBackup withCleanup = backup;
    // The journal is set on the copy in memory and not written to the file: the answer follows the
    // record that is passed in.
    withCleanup.cleanup = SignatureBackupCleanup{DataPathIdentity::capture(backups),
                                                 DataPathIdentity::capture(snapshot()), restored, std::nullopt,
                                                 std::nullopt};
    EXPECT_TRUE(signer->canCleanHistoricalOriginal(withCleanup, recordPath(), restored));
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(withCleanup, recordPath(), std::string(64, '0')));

    // Snapshot gone: only a removal that had started with a manifest explains it.
    const SignatureRemovalManifest manifest = SignatureRemovalManifest::capture(snapshot());
    shell("rm -rf '" + snapshot() + "'");
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(withCleanup, recordPath(), restored));
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(backup, recordPath(), restored));  // does not verify
    // Manifest and start mark are set together, and the answer turns to true although the snapshot
    // is gone. Without the snapshot's identity, dropped next, it turns to false again.
    withCleanup.cleanup->removalManifest = manifest;
    withCleanup.cleanup->actualDeletionStarted = true;
    EXPECT_TRUE(signer->canCleanHistoricalOriginal(withCleanup, recordPath(), restored));
    withCleanup.cleanup->snapshotIdentity.reset();
    EXPECT_FALSE(signer->canCleanHistoricalOriginal(withCleanup, recordPath(), restored));
}

TEST_F(BackupCleanupTest, RetireUnneededBackupKeepsWhatIsStillNeededWithNothingWritten) {
    struct Row {
        const char* name;
        std::function<void(SignatureBackup&)> arrange;
    };
    const std::vector<Row> rows = {
        {"no schema", [](SignatureBackup& b) { b.schemaVersion.reset(); }},
        {"schema 1", [](SignatureBackup& b) { b.schemaVersion = 1; }},
        {"no original fingerprint", [](SignatureBackup& b) { b.originalFingerprint.reset(); }},
        {"application gone",
         [&](SignatureBackup&) { ASSERT_EQ(::rename(app.c_str(), (dir / "Gone.app").c_str()), 0); }},
        {"installed copy still ad hoc",
         [&](SignatureBackup& b) {
             b.originalDeveloper = teamA();
             // The developer is known, so what speaks against retiring the backup is the ad hoc
             // signature of the installed copy.
             inspection.isAdHoc = true;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell("rm -rf '" + snapshot() + "' '" + recordPath() + "'");
        // Brings the application back after the row that moved it away, before makeBackup needs
        // it.
        if (!exists(app)) ASSERT_EQ(::rename((dir / "Gone.app").c_str(), app.c_str()), 0);
        // The inspection answer is shared by the rows, so a value set by one must not reach
        // another.
        inspection.isAdHoc = false;
        SignatureBackup backup = makeBackup();
        row.arrange(backup);
        signer->history.write(backup, recordPath());
        backup = stored();
        // Compared as raw bytes, so even a rewrite with a small difference would show. The method
        // answers false here and does not throw.
        const std::string before = readFile(recordPath());
        EXPECT_FALSE(signer->retireUnneededBackup(backup, recordPath(), std::nullopt));
        EXPECT_EQ(readFile(recordPath()), before);
        EXPECT_TRUE(exists(snapshot()));
    }
}

TEST_F(BackupCleanupTest, RetireUnneededBackupRemovesTheBackupOfTheReinstalledOriginal) {
    SignatureBackup backup = makeBackup();
    backup.originalDeveloper = teamA();
    backup.originalApplicationGroups = std::vector<std::string>{};
    backup.originalDeveloper = teamA();
    signer->history.write(backup, recordPath());
    backup = stored();
    // The original is installed again with a signature that is not ad hoc, so the backup has
    // served its purpose. True means it was removed, which the following checks confirm on disk.
    EXPECT_TRUE(signer->retireUnneededBackup(backup, recordPath(), std::nullopt));
    expectAllGone();
    EXPECT_EQ(recordsChanged, 1);
}

namespace {

// Any value of the variable is enough here; in addition codesign must exist and be executable.
bool haveSigningTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

void signAs(const std::string& bundle, const std::string& identity) {
    // A failed ASSERT leaves this helper only, and the caller runs on with the test marked as
    // failed. The --force option lets codesign replace a signature that is already there.
    ASSERT_EQ(shell("/usr/bin/codesign --force --sign '" + identity + "' '" + bundle + "' 2>/dev/null"), 0);
}

// The installed application is an official update of the kept original:
// changed content, signed again by the same team; the record still lacks
// the original's developer.
struct SuccessorCleanupTest : BackupCleanupTest {
    SignatureBackup backup;

    // The order matters: the backup is made from the first signed version, and the application is
    // changed and signed again afterwards, so that the two differ in content but share the team.
    void SetUp() override {
        BackupCleanupTest::SetUp();
        if (!haveSigningTool()) GTEST_SKIP() << "needs the world's signing tool";
        signAs(app, "Developer ID Application: Moorwick Test Developer");
        backup = makeBackup();
        writeFile(app + "/Contents/Resources/update.txt", "version 2");
        signAs(app, "Developer ID Application: Moorwick Test Developer");
        auto c = configuration();
        // Replaces the fixture's prepared answers with real inspection, because these tests depend
        // on the developer found in the actual signatures.
        c.services.inspectSignature = [](const std::string& bundle) {
            return signing::SignatureInspector::inspect(bundle);
        };
        signer = std::make_unique<signing::CodeSigner>(std::move(c));
    }
};

}  // namespace

TEST_F(SuccessorCleanupTest, AVerifiedSuccessorGetsTheMissingFactsFromTheKeptOriginal) {
    // Read before the cleanup runs, since the kept original it describes is deleted by the end of
    // the test.
    const auto official = signing::SignatureInspector::inspect(snapshot());
    ASSERT_TRUE(official.developerIdentity);
    // Stopping here allows a look at the completed record, which a full run would delete.
    ASSERT_TRUE(killedAt("signature.cleanup.facts-written", [&] { cleanup(backup); }));
    const SignatureBackup completed = stored();
    EXPECT_EQ(completed.originalDeveloper, official.developerIdentity);
    EXPECT_TRUE(completed.originalApplicationGroups);
    EXPECT_FALSE(completed.cleanup);

    // Goes on with the completed record; the one in backup still lacks the facts and no longer
    // matches the file.
    cleanup(completed);
    expectAllGone();
    EXPECT_EQ(recordsChanged, 1);
}

TEST_F(SuccessorCleanupTest, FactsStillNeededFromAPartlyRemovedOriginalStopTheRun) {
    SignatureBackup started = backup;
    // A journal as left by a run cut off during the removal: identities, the installed
    // fingerprint, the full manifest and the mark that deletion has begun.
    started.cleanup = SignatureBackupCleanup{DataPathIdentity::capture(backups), DataPathIdentity::capture(snapshot()),
                                             SignatureSnapshot::fingerprint(app),
                                             SignatureRemovalManifest::capture(snapshot()), true};
    signer->history.write(started, recordPath());
    ASSERT_EQ(::unlink((snapshot() + "/Contents/Resources/data.bin").c_str()), 0);
    // In the half-removed snapshot test above the same state can be finished, because the record
    // there already holds groups and developer. Here they would have to come from an original that
    // is no longer whole, so the run stops.
    EXPECT_EQ(outcomeOf([&] { cleanup(stored()); }).signing, Case::snapshotInvalid);
    EXPECT_TRUE(exists(recordPath()));
    // The remaining files are left alone, and so is the record.
    EXPECT_TRUE(exists(snapshot() + "/Contents/Info.plist"));
}
