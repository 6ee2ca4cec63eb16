// The resume of interrupted link-mode transfers on real trees: a migration or
// a restore killed after each durable step ends, after one resume, in exactly
// one complete copy where the journal says, the old one retained, no staging
// folder left; the resume's own refusals change nothing and release the
// folder's claim; a cleanup that fails after the switch is a warning, and the
// copy in use is always proven again before a retained copy may go.
#include "data/journal/BaselineFile.hpp"
#include "tests/data/links/DataTransferFixture.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/portable/Sha256.hpp"

#include "tests/support/WorldDisks.hpp"

#include <fstream>
#include <functional>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Suite and test name joined by a dot, as GoogleTest writes them. It must stay equal to the
// disabled test below, because killedAt() is given this name for the run it interrupts.
constexpr const char* kChild = "DataDirResume.DISABLED_Child";

// No staging copy, restore staging folder or half-removed copy is left beside
// either place.
void expectNoLeftovers(const Transfer& t) {
    // Both sides are searched whatever the direction was: the folder receiving the copy and the
    // local folder holding the data folder.
    for (const std::string& folder : {t.to, t.home + "/Library/Application Support"}) {
        // With an error code, a folder that cannot be opened yields no entries instead of an
        // exception, so a place that is gone counts as having no leftovers.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 can match only at the start, which makes it a prefix test: the
            // operation's own suffix after the prefix does not matter.
            if (name.rfind(".moorwick-copy-", 0) == 0 || name.rfind(".moorwick-restore-", 0) == 0 ||
                name.rfind(".moorwick-deleting-", 0) == 0 || name.rfind(".moorwick-normalize-", 0) == 0)
                ADD_FAILURE() << "left behind: " << entry.path();
        }
    }
}

// Records what the lineage cleanup was asked, and fails it on request.
class RecordingMover : public EngineMover {
public:
    using EngineMover::EngineMover;
    // One element for each call, so comparing the whole vector checks both how often the proof was
    // asked for and with which argument.
    std::vector<bool> unchangedActiveRequests;
    // Off at first, so that a test can migrate with this mover and only then make its cleanup
    // fail.
    bool failCleanup = false;
    // Records the request and proves nothing itself, so the resume always goes on to the cleanup
    // below.
    void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool requireUnchangedActive) override {
        unchangedActiveRequests.push_back(requireUnchangedActive);
    }
    // Otherwise does nothing, so a retained copy stays and the same operation can be resumed
    // again. The operation ID in the path lets a test predict the exact text of the warning.
    void cleanupRetainedLineage(const std::string& operationID) override {
        if (failCleanup) throw DataOperationSafetyFailure::conflict("/retained/" + operationID);
    }
};

}  // namespace

// The DISABLED_ prefix keeps ordinary runs from executing it; it serves as the body of the
// transfer that killedAt() cuts short.
TEST(DataDirResume, DISABLED_Child) { runChildTransfer(); }

// Each row is one kill point. The transfer is cut there, a new Transfer is opened on the same
// folders, one resume is run, and the same final state is required for every row.
TEST(DataDirResume, AMigrationKilledAfterEachStepEndsLinkedToOneVerifiedCopy) {
    TempDir dir;
    int n = 0;
    for (const auto& row : migrationKillRows()) {
        SCOPED_TRACE(row.fault);
        // Each row gets a numbered folder of its own, so nothing an earlier row left can make a
        // later one pass.
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        // Answers the tree as it was before the move, to compare the retained data with, or
        // nothing if the fault was never reached.
        const auto before = killedAt(layout, row.fault, "migrate", kChild);
        ASSERT_TRUE(before) << "not reached";
        // Stands for the next start of the program: it knows only what the killed run left on disk
        // and in the journal.
        Transfer t(layout);
        const auto interrupted = t.only();
        ASSERT_TRUE(interrupted);
        // Nothing returned means there is no cleanup warning; a resume that cannot go on throws
        // instead.
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted->operationID, {}), std::nullopt);

        const auto all = t.store.transfers();
        // A restart has to reuse the interrupted record. A second one would leave two operations
        // speaking for the same folder.
        ASSERT_EQ(all.size(), 1u);
        const auto& record = all.front();
        EXPECT_EQ(record.operationID, interrupted->operationID) << "the same transfer, also when restarted";
        EXPECT_EQ(record.phase, Phase::awaitingUserVerification);
        EXPECT_EQ(record.activePath, t.destination);
        // Must hold before the next line, where read_symlink throws on anything that is not a
        // link.
        ASSERT_TRUE(fs::is_symlink(t.local));
        EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
        // The copy is held to the tree its own record keeps, and the retained folder to the tree
        // taken before the move, so the two are proven independently.
        EXPECT_NO_THROW(requireTree(t.destination, recordedBaseline(record), false)) << "the copy in use is whole";
        EXPECT_NO_THROW(requireTree(t.backup(record.operationID), *before, true)) << "the original is retained";
        ASSERT_TRUE(t.store.managedLink(t.local));
        // The journal's managed link must name this operation, or it would not agree with the link
        // on disk.
        EXPECT_EQ(t.store.managedLink(t.local)->operationID, record.operationID);
        expectNoLeftovers(t);
        // The claim on the folder ends with the resume; one left behind would make the next resume
        // fail as occupied.
        EXPECT_TRUE(t.mover.completingPaths().empty());
        // Renaming the data folder aside and making the link both change the modification time of
        // the folder around them, so it has to be put back.
        EXPECT_EQ(holding_folder_time::read(t.holding()), kHoldingFolderTime)
            << "the folder holding the data folder has the time it had before the move";
        // A second resume of a finished transfer changes nothing.
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(record.operationID, {}), std::nullopt);
        // Whole records are compared, so a rewritten phase or path would show as well as an added
        // record.
        EXPECT_EQ(t.store.transfers(), all);
    }
}

TEST(DataDirResume, ANormalizationKilledAfterEachStepEndsLinkedToOneVerifiedCopyAtItsNewPlace) {
    TempDir dir;
    int n = 0;
    for (const auto& row : normalizeKillRows()) {
        SCOPED_TRACE(row.fault);
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const auto before = killedAt(layout, row.fault, "normalize", kChild);
        ASSERT_TRUE(before) << "not reached";
        Transfer t(layout);
        // Checks the state the kill left before anything is resumed, so a row whose fault fired at
        // another step fails here and not later with a confusing result.
        expectNormalizeRow(t, row, *before);
        const auto interrupted = t.only();
        ASSERT_TRUE(interrupted);
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted->operationID, {}), std::nullopt);
        // Takes the ID from before the resume, so the finished state must belong to the
        // interrupted operation and not to a new one.
        expectNormalized(t, interrupted->operationID, *before);
        // A second resume of a finished normalization changes nothing.
        const auto all = t.store.transfers();
        // Everything is already in place, so the call has to return quietly and leave the journal
        // equal to the copy taken just above.
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted->operationID, {}), std::nullopt);
        EXPECT_EQ(t.store.transfers(), all);
    }
}

TEST(DataDirResume, ARestoreKilledAfterEachStepEndsWithTheDataLocalAndTheExternalCopyKept) {
    TempDir dir;
    int n = 0;
    for (const auto& row : restoreKillRows()) {
        SCOPED_TRACE(row.fault);
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const auto before = killedAt(layout, row.fault, "restore", kChild);
        ASSERT_TRUE(before) << "not reached";
        Transfer t(layout);
        const auto interrupted = t.only();
        // The journal also holds the migration being undone, so the direction is checked to be
        // sure the record at hand is the restore.
        ASSERT_TRUE(interrupted && interrupted->direction == DataTransferRecord::Direction::restore);
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted->operationID, {}), std::nullopt);

        const auto record = t.store.transfer(interrupted->operationID);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, Phase::awaitingUserVerification);
        // The copy in use has changed sides: after a restore it is the local folder, no longer the
        // external one.
        EXPECT_EQ(record->activePath, t.local);
        EXPECT_FALSE(fs::is_symlink(t.local));
        EXPECT_NO_THROW(requireTree(t.local, recordedBaseline(*record), false)) << "the restored data is whole";
        // The restore points back to the migration it undoes, and that record still holds the tree
        // of the external copy.
        const auto migration = t.store.transfer(*record->priorOperationID);
        ASSERT_TRUE(migration);
        // Compared with the migration's tree and not the restore's: the restore only read this
        // copy, so it must still be what the migration wrote.
        EXPECT_NO_THROW(requireTree(t.destination, recordedBaseline(*migration), false)) << "the external copy is kept";
        // The path is a plain folder again, so a managed link left in the journal would describe
        // something that is no longer there.
        EXPECT_FALSE(t.store.managedLink(t.local));
        expectNoLeftovers(t);
        EXPECT_TRUE(t.mover.completingPaths().empty());
        EXPECT_EQ(holding_folder_time::read(t.holding()), kHoldingFolderTime)
            << "the folder holding the data folder has the time it had before the move and the way back";
    }
}

TEST(DataDirResume, RefusalsChangeNothingAndReleaseTheClaim) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    // Runs to its end, so the cases below meet a finished transfer whose old copy is still
    // retained.
    const auto id = t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    const auto done = *t.store.transfer(id);

    // An unknown operation: nothing to do.
    EXPECT_EQ(t.mover.resumeVerifiedTransfer("00000000-0000-4000-8000-000000000000", {}), std::nullopt);

    // The folder claimed by another completion.
    {
        // Held until the closing brace, so the resume inside this block finds the folder taken.
        const auto claim = t.mover.claimCompleting(t.local);
        EXPECT_EQ(failureText([&] { t.mover.resumeVerifiedTransfer(id, {}); }),
                  DataOperationSafetyFailure::occupied(t.local).description());
    }
    // Checked after the block: the outer claim has ended, and the refused resume must not have
    // left one of its own.
    EXPECT_TRUE(t.mover.completingPaths().empty());

    // A retained copy the user decided on is the cleanup's, not the resume's.
    t.store.setCleanupDisposition(DataTransferRecord::CleanupDisposition::keep, done);
    // Read after the decision was stored, so the later comparison shows only what the resume
    // itself would change.
    const auto kept = *t.store.transfer(id);
    RecordingMover recording(t.configuration());
    EXPECT_EQ(recording.resumeVerifiedTransfer(id, {}), std::nullopt);
    // The resume has to return before the proof that precedes a cleanup, so not even a request may
    // be recorded.
    EXPECT_TRUE(recording.unchangedActiveRequests.empty());
    EXPECT_EQ(*t.store.transfer(id), kept);
    EXPECT_TRUE(recording.completingPaths().empty());
}

TEST(DataDirResume, TheClosingCleanupProvesTheCopyInUseAndTurnsAFailureIntoAWarning) {
    TempDir dir;
    Transfer t(dir.path());
    RecordingMover mover(t.configuration());
    t.buildTree();
    // Migrated by the recording mover itself. Its cleanup removes nothing, which leaves a retained
    // copy for both resumes below.
    const auto id = mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);

    std::vector<DataTransferStage> stages;
    EXPECT_EQ(mover.resumeVerifiedTransfer(id, [&](const FileCopyProgress& p) { stages.push_back(p.stage); }),
              std::nullopt);
    // Exactly one request, and it must be the strict one: the copy in use has to be unchanged
    // before the other copy may go.
    EXPECT_EQ(mover.unchangedActiveRequests, std::vector<bool>{true});
    // A finished transfer reports no copying or switching again, only the cleaning.
    EXPECT_EQ(stages, std::vector<DataTransferStage>{DataTransferStage::cleaning});

    mover.failCleanup = true;
    // The same operation can be resumed once more because the first cleanup removed nothing and
    // the record kept its phase.
    const auto warning = mover.resumeVerifiedTransfer(id, {});
    ASSERT_TRUE(warning);
    // The placeholder is filled with a line break and the description of the very error that
    // RecordingMover throws, so the cause reaches the user and is not swallowed.
    EXPECT_EQ(*warning, localizedFormat("迁移已完成，但旧副本尚未全部清理。%@",
                                        {"\n" + localizedDescription(DataOperationSafetyFailure::conflict("/retained/" + id))}));
    // The data is already in its new place, so a failed cleanup must not turn the finished
    // transfer back into one that needs recovery.
    EXPECT_EQ(t.store.transfer(id)->phase, Phase::awaitingUserVerification);
    EXPECT_TRUE(mover.completingPaths().empty());
}

// A copy stopped between making its root and recording it: only the mark
// the copy gave the root when it made it proves the folder is the copy's, so
// the resume removes it only as the empty marked folder it was made as.
// Anything else at its name, a person's empty folder included, is refused
// and kept; once the name holds the copy's empty root again, the same resume
// finishes the migration.
TEST(DataDirResume, AnUnrecordedCopyRootIsRemovedOnlyWhileItIsTheEmptyFolderTheCopyMade) {
    struct Case {
        const char* name;
        // Changes what stands at the copy's name after the kill and before the resume.
        std::function<void(const std::string& root)> spoil;
        std::function<void(const std::string& root)> undo;  // none: nothing makes it the copy's again
    };
    const std::vector<Case> cases = {
        {"a file was put into it",
         [](const std::string& root) { std::ofstream(root + "/note.txt") << "the user's"; },
         [](const std::string& root) { fs::remove(root + "/note.txt"); }},
        {"a link to another folder took its name",
         [](const std::string& root) {
             // A real folder outside the one receiving copies. Followed, the link looks like an
             // empty folder; only a look at the entry itself tells it from the copy's root.
             const fs::path elsewhere = fs::path(root).parent_path().parent_path() / "Elsewhere";
             // The name has to be free first, because making a link over an existing entry fails.
             fs::remove(root);
             fs::create_directory(elsewhere);
             fs::create_directory_symlink(elsewhere, root);
         },
         {}},
        {"a person's empty folder took its name",
         [](const std::string& root) {
             // The new folder has the same name and kind and is just as empty, so nothing visible
             // separates it from the one removed. Only the mark is gone, and that must be enough
             // to refuse it.
             fs::remove(root);
             fs::create_directory(root);
         },
         {}},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        // Cuts the copy in the gap between making the root and writing its identity to the
        // journal, which the assertions below confirm.
        const auto before = killedAt(layout, "treecopy.root-created", "migrate", kChild);
        ASSERT_TRUE(before) << "not reached";
        Transfer t(layout);
        const auto interrupted = *t.only();
        ASSERT_FALSE(interrupted.destinationIdentity) << "killed before the root was recorded";
        // The journal knows the name the copy was to use, but a name alone does not prove who made
        // the folder there.
        const std::string root = *interrupted.preparationPath;
        // Ensures the case begins with the copy's own empty root, so the refusal is caused by the
        // spoiling and nothing else.
        ASSERT_TRUE(fs::is_directory(root) && fs::is_empty(root));
        c.spoil(root);
        // The refusal names the root itself, the entry a person would have to look at.
        EXPECT_EQ(failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); }),
                  DataOperationSafetyFailure::conflict(root).description());
        EXPECT_TRUE(exists(root)) << "nothing removed";
        // is_directory follows links, hence the separate link test. Only the first row passes all
        // three conditions, and there the user's note must have survived.
        if (fs::is_directory(root) && !fs::is_symlink(root) && c.undo) EXPECT_TRUE(exists(root + "/note.txt"));
        EXPECT_NO_THROW(requireTree(t.local, *before, true)) << "the original is whole where it was";
        EXPECT_TRUE(t.mover.completingPaths().empty());
        // Without a way back the row ends here: a recreated folder cannot regain the mark.
        if (!c.undo) continue;

        c.undo(root);
        // The same operation is resumed without any repair of the journal, so the earlier refusal
        // must have left the record usable.
        t.mover.resumeVerifiedTransfer(interrupted.operationID, {});
        const auto finished = t.store.transfer(interrupted.operationID);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->phase, Phase::awaitingUserVerification);
        EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
        expectNoLeftovers(t);
    }
}

TEST(DataDirResume, APartialCopyIsRemovedOnlyOnProof) {
    // What spoils the proof of a copy cut short, and what the refusal names.
    struct Case {
        const char* name;
        // Damages the proof in one way. The path it returns is printed if the check that nothing
        // was removed fails.
        std::function<std::string(Transfer&, const DataTransferRecord&)> spoil;  // answers the path refused
    };
    const std::vector<Case> cases = {
        {"a removal already under way beside the copy",
         [](Transfer&, const DataTransferRecord& r) {
             // The name is derived from the operation ID and placed beside the copy, where a
             // removal by this operation would have put it.
             const std::string deleting = fs::path(*r.preparationPath).parent_path() /
                                          DataTransferRecord::deletingName(r.operationID);
             // An empty folder is enough: its presence alone makes it unclear which of the two
             // holds the copy.
             fs::create_directory(deleting);
             return *r.preparationPath;
         }},
        {"the copy carries a link marker",
         [](Transfer&, const DataTransferRecord& r) {
             // A marker belongs to a folder in use behind a link, so a folder carrying one can no
             // longer be taken for a mere partial copy.
             std::ofstream(*r.preparationPath + "/" + DataDirMover::managedLinkMarkerFileName) << "x";
             return *r.preparationPath;
         }},
        {"the source was replaced",
         [](Transfer& t, const DataTransferRecord&) {
             // The real data is moved away and an empty folder takes its path. The path still
             // exists, but its identity is not the recorded one, and removing the partial copy now
             // would trust the wrong source.
             fs::rename(t.local, t.local + " moved");
             fs::create_directory(t.local);
             return t.local;
         }},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        ASSERT_TRUE(killedAt(layout, "treecopy.node-copied@3", "migrate", kChild));
        Transfer t(layout);
        const auto interrupted = *t.only();
        // Unlike in the previous test, the root's identity is already recorded here, so the copy
        // is known and only incomplete.
        ASSERT_TRUE(interrupted.destinationIdentity && exists(*interrupted.preparationPath));
        // Asked before the spoiling, so the answer is about the copy being incomplete and not
        // about the damage done below.
        EXPECT_EQ(t.mover.promoteCompletePreparation(interrupted), std::nullopt) << "a partial copy is not promoted";
        const std::string refused = c.spoil(t, interrupted);
        // Taken after the spoiling and before the resume. The planted marker is therefore part of
        // the expected tree, and its removal would be noticed too.
        const auto copied = scanDataFolder(*interrupted.preparationPath);
        EXPECT_NE(failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); }), "no failure");
        // The whole record must be equal, so the refusal may not even move the phase to
        // needsRecovery.
        EXPECT_EQ(*t.only(), interrupted) << "nothing recorded";
        EXPECT_NO_THROW(requireTree(*interrupted.preparationPath, copied, true)) << "nothing removed: " << refused;
        EXPECT_TRUE(t.mover.completingPaths().empty());
    }
}

TEST(DataDirResume, AFolderMadeAnewAtTheOriginalPathStopsTheSwitchAndIsKept) {
    TempDir dir;
    const auto layout = TransferLayout::under(dir / "anew");
    // Stops after the original was set aside and before the link was made, so for the moment
    // nothing stands at the local path.
    const auto before = killedAt(layout, "datamover.migrate.movedAside", "migrate", kChild);
    ASSERT_TRUE(before);
    Transfer t(layout);
    const auto interrupted = *t.only();
    // An application started in that gap would create its folder anew; from then on the path holds
    // data that neither copy has.
    fs::create_directory(t.local);
    std::ofstream(t.local + "/new.txt") << "made by the application";

    EXPECT_NE(failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); }), "no failure");
    const auto record = *t.only();
    // Here the refusal is recorded, unlike that of a partial copy: the original is already set
    // aside, so the journal has to say that the folder awaits a decision, and why.
    EXPECT_EQ(record.phase, Phase::needsRecovery);
    EXPECT_TRUE(record.recoverableReason.has_value());
    EXPECT_TRUE(exists(t.local + "/new.txt")) << "nothing deleted";
    // Both full copies must outlive the refusal: the one set aside and the one at the destination.
    EXPECT_NO_THROW(requireTree(t.backup(record.operationID), *before, true));
    EXPECT_NO_THROW(requireTree(t.destination, recordedBaseline(record), false));
}

TEST(DataDirResume, PublishingWithoutTheCopysRecordedIdentityIsRefused) {
    TempDir dir;
    const auto layout = TransferLayout::under(dir / "unproven");
    // The copy is complete and checked but still stands under its preparation name, so publishing
    // it is the next step.
    ASSERT_TRUE(killedAt(layout, "datamover.migrate.verified", "migrate", kChild));
    Transfer t(layout);
    auto record = *t.only();
    // Only this local record loses the identity; the journal is left alone, since the record is
    // handed straight to the publishing step.
    record.destinationIdentity.reset();
    // Even with a matching tree, a folder without a recorded identity cannot be proven to be the
    // one that was verified.
    EXPECT_EQ(failureText([&] { t.mover.publishVerifiedPreparation(record, recordedBaseline(record)); }),
              DataOperationSafetyFailure::inspection(*record.preparationPath).description());
    EXPECT_TRUE(exists(*record.preparationPath));
    // The refusal must come before the rename, so the copy is still under its preparation name and
    // the final name is free.
    EXPECT_FALSE(exists(t.destination));
}

// A restore of a folder whose migration stopped after its copy was verified
// first carries that migration to its end, then brings the data back: one
// settled state, the data whole at its local place, nothing left behind.
TEST(DataDirResume, ARestoreFirstFinishesTheFoldersInterruptedMigration) {
    TempDir dir;
    int n = 0;
    // Three points after verification: before the switch, during it, and once the link stands.
    // Each leaves a verified copy that can be carried forward.
    for (const char* fault : {"datamover.migrate.verified", "datamover.migrate.switching", "datamover.migrate.linked"}) {
        SCOPED_TRACE(fault);
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const auto before = killedAt(layout, fault, "migrate", kChild);
        ASSERT_TRUE(before) << "not reached";
        Transfer t(layout);
        const auto interrupted = t.only();
        // Confirms that the stopped migration is one that can be finished and need not be copied
        // again; the restore relies on that.
        ASSERT_TRUE(interrupted && interrupted->isVerifiedSwitchRecoverable());

        DataDirMover::CompletionResult result;
        // The plain mover is used in place of the test's own, so retained copies are really
        // removed at the end and the checks below can expect them gone.
        DataDirMover mover(t.configuration());  // with its lineage cleanup
        // Assigned inside the macro and declared outside it, so the result can still be examined
        // afterwards.
        EXPECT_NO_THROW(result = mover.restoreAndComplete(t.item(), {}));
        EXPECT_EQ(result.cleanupWarning, std::nullopt);
        EXPECT_FALSE(exists(t.destination)) << "the retained external copy went with its cleanup";
        EXPECT_FALSE(exists(t.backup(interrupted->operationID))) << "and so did the kept original";

        ASSERT_FALSE(fs::is_symlink(t.local));
        // Compared with the tree from before the interrupted migration, so the data has made the
        // way out and back without loss.
        EXPECT_NO_THROW(requireTree(t.local, *before, false)) << "the data is back, whole";
        EXPECT_FALSE(t.store.managedLink(t.local));
        // The journal holds the finished migration as well as the restore, and neither may be left
        // half done.
        for (const auto& record : t.store.transfers())
            EXPECT_TRUE(record.isDataSwitchComplete()) << record.operationID << " left unsettled";
        expectNoLeftovers(t);
        EXPECT_TRUE(mover.completingPaths().empty());
    }
}

// The drive pulled after the transfer stopped: the resume cannot reach the
// copy and says so in the user's terms, never with the system's error text,
// and a switch it could not finish keeps that sentence as its reason; the
// original stays whole on the local disk and nothing is built where the drive
// was. With the drive back, the same resume finishes the migration.
TEST(DataDirResume, APulledDriveIsReportedAsNotConnected) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    // The sentence does not contain the path, so the text built here for one path can be compared
    // with failures on any other.
    const std::string notConnected = DataDirError::externalStorageNotConnected("/Volumes/x").description();
    EXPECT_EQ(notConnected, "外部存储未连接，请连接后重试。");
    TempDir dir;
    int n = 0;
    for (const auto& row : migrationKillRows()) {
        if (row.phase == Phase::awaitingUserVerification) continue;  // nothing left that needs the drive
        SCOPED_TRACE(row.fault);
        // The disk takes the number before it is raised and the folder below raises it, so the
        // first row uses "Pulled 0" with folder 0 and the names never repeat.
        const std::string disk = "Pulled " + std::to_string(n);
        const std::string volume = attachWorldDisk(disk, "64M");
        const std::string root = dir / std::to_string(n++);
        // Only the receiving folder is on the disk. Home and the program's own folder stay in the
        // temporary directory and remain readable once the disk is gone.
        TransferLayout layout{root + "/Home", volume + "/Application Support", root + "/Moorwick"};
        fs::create_directories(layout.to);
        const auto before = killedAt(layout, row.fault, "migrate", kChild);
        ASSERT_TRUE(before) << "not reached";
        // Detached before the new Transfer is made, so the resuming side starts without ever
        // having seen the drive.
        detachWorldDisk(disk);

        Transfer t(layout);
        const auto interrupted = *t.only();
        EXPECT_EQ(failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); }), notConnected);
        const auto record = *t.only();
        // Two outcomes are allowed. Past the preparation, the record may be in needsRecovery and
        // must then carry the sentence as its reason; in every other case it must equal the record
        // from before the resume.
        if (record.phase == Phase::needsRecovery && !interrupted.isPreparationRecoverable()) {
            ASSERT_TRUE(record.recoverableReason);
            EXPECT_EQ(*record.recoverableReason, localized("外部存储未连接，请连接后重试。"));
        } else {
            EXPECT_EQ(record, interrupted) << "a refused restart changes nothing";
        }
        // Depending on the step at which the row was killed, the original is still at its path or
        // already set aside.
        const std::string original = row.originalAside ? t.backup(record.operationID) : t.local;
        EXPECT_NO_THROW(requireTree(original, *before, true)) << "the original is whole where it was";
        // A folder made at the mount path would take the copy onto the local disk, and the
        // returning drive could no longer appear under its own name.
        EXPECT_FALSE(exists(volume)) << "nothing made in place of the drive";
        EXPECT_TRUE(t.mover.completingPaths().empty());

        attachWorldDisk(disk, "");
        // The refused attempt must not have closed the way: the same operation finishes as soon as
        // its copy can be reached.
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted.operationID, {}), std::nullopt);
        EXPECT_EQ(t.only()->phase, Phase::awaitingUserVerification);
        EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
        detachWorldDisk(disk);
    }
}

// Drives appear under the automatic mount root the mover is given: a transfer
// whose external side lay in a folder there that is gone is waiting for its
// drive, and the restart builds nothing where the drive was.
TEST(DataDirResume, ADriveIsLookedForUnderTheConfiguredMountRoot) {
    TempDir dir;
    const std::string mounts = dir / "Mounts";
    // The one drive that is there; `Gone` is never created.
    fs::create_directories(mounts + "/Present/Application Support/Sample");
    struct Case {
        const char* what;
        DataTransferRecord::Direction direction;
        std::string external;
        // Whether the mover is told about this test's mount root or keeps its default.
        bool configuredRoot;
        bool disconnected;
    };
    // For Mounts/Gone/... the folder directly under the root is absent, so the drive counts as
    // gone. The third row has the same path, but without the configured root it is simply a path
    // that does not exist. Elsewhere/Sample does not exist either, yet it lies outside the root,
    // so no drive is reported.
    const std::vector<Case> cases = {
        {"a migration's copy on a drive that is gone", DataTransferRecord::Direction::migrate,
         mounts + "/Gone/Application Support/Sample", true, true},
        {"a restore's external copy on a drive that is gone", DataTransferRecord::Direction::restore,
         mounts + "/Gone/Application Support/Sample", true, true},
        {"the same under the system's root only", DataTransferRecord::Direction::migrate,
         mounts + "/Gone/Application Support/Sample", false, false},
        {"a copy that is there", DataTransferRecord::Direction::migrate,
         mounts + "/Present/Application Support/Sample", true, false},
        {"a copy outside the root", DataTransferRecord::Direction::migrate, dir / "Elsewhere/Sample", true, false},
    };
    Transfer t(dir / "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto configuration = t.configuration();
        // Given with a trailing slash here and without one further down; both spellings have to
        // name the same root.
        if (c.configuredRoot) configuration.automaticMountRoot = mounts + "/";
        EngineMover mover(configuration);
        // Never written to the journal: the question is answered from the record's direction and
        // paths and from what is on disk.
        DataTransferRecord record;
        record.direction = c.direction;
        // The external side depends on the direction: a migration writes to its destination, while
        // a restore reads from the copy it keeps as its backup.
        if (c.direction == DataTransferRecord::Direction::restore) record.backupPath = c.external;
        else record.destinationPath = c.external;
        // The answer is the full path of the external side, not the drive's folder, and is empty
        // when the drive is not the problem.
        EXPECT_EQ(mover.disconnectedExternalSide(record), c.disconnected ? std::optional(c.external) : std::nullopt);
    }

    // A migration cut short, its drive then gone: the resume says so.
    const std::string root = dir / "killed";
    TransferLayout layout{root + "/Home", mounts + "/Drive/Application Support", root + "/Moorwick"};
    fs::create_directories(layout.to);
    const auto before = killedAt(layout, "datamover.migrate.copying", "migrate", kChild);
    ASSERT_TRUE(before);
    // Renaming the drive's folder away plays the part of pulling it: the whole path vanishes at
    // once, and no real disk is needed.
    fs::rename(mounts + "/Drive", dir / "drive-away");
    Transfer killed(layout);
    auto configuration = killed.configuration();
    configuration.automaticMountRoot = mounts;
    EngineMover mover(configuration);
    const auto interrupted = *killed.only();
    // The copy can only be redone into the receiving folder, so the resume must notice that its
    // drive is gone before it creates that folder again.
    EXPECT_EQ(failureText([&] { mover.resumeVerifiedTransfer(interrupted.operationID, {}); }),
              DataDirError::externalStorageNotConnected(layout.to).description());
    EXPECT_EQ(*killed.only(), interrupted) << "a refused restart changes nothing";
    EXPECT_FALSE(exists(mounts + "/Drive")) << "nothing made in place of the drive";
    EXPECT_NO_THROW(requireTree(killed.local, *before, true)) << "the original is whole where it was";
}

// The same for a restore: while the resume still needs the external copy, a
// pulled drive is named as such; a restore already switched in finishes.
TEST(DataDirResume, APulledDriveUnderARestoreIsReportedAsNotConnected) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string notConnected = DataDirError::externalStorageNotConnected("/Volumes/x").description();
    TempDir dir;
    int n = 0;
    for (const auto& row : restoreKillRows()) {
        // These rows were killed after the restore had settled, so there is nothing left to
        // interrupt.
        if (row.phase == Phase::awaitingUserVerification) continue;
        SCOPED_TRACE(row.fault);
        const std::string disk = "Pulled back " + std::to_string(n);
        const std::string volume = attachWorldDisk(disk, "64M");
        const std::string root = dir / std::to_string(n++);
        TransferLayout layout{root + "/Home", volume + "/Application Support", root + "/Moorwick"};
        fs::create_directories(layout.to);
        // The child has to migrate to the disk before it can restore from it, so the disk stays
        // attached until the kill.
        ASSERT_TRUE(killedAt(layout, row.fault, "restore", kChild)) << "not reached";
        detachWorldDisk(disk);

        Transfer t(layout);
        const auto interrupted = *t.only();
        // Kept in a variable because the expected outcome differs by row: some resumes must fail
        // here and others succeed.
        const std::string text = failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); });
        // Once the data is switched in locally, finishing needs nothing of the drive.
        const bool switched = row.alreadySwitched.value_or(false);
        EXPECT_EQ(text, switched ? std::string("no failure") : notConnected);
        // Checks the reason only where the record was moved to needsRecovery after its
        // preparation; a finished restore or a refused restart has none to compare.
        if (const auto reason = t.only()->recoverableReason; reason && t.only()->phase == Phase::needsRecovery &&
                                                              !interrupted.isPreparationRecoverable())
            EXPECT_EQ(*reason, localized("外部存储未连接，请连接后重试。"));
        EXPECT_TRUE(t.mover.completingPaths().empty());
        attachWorldDisk(disk, "");
        // Rows already finished without the drive are resumed a second time here, which must be
        // just as quiet as the first completion of the others.
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted.operationID, {}), std::nullopt);
        EXPECT_EQ(t.only()->phase, Phase::awaitingUserVerification);
        // Whichever way the row went, the local path must end as a real folder and no longer as
        // the link to the drive.
        EXPECT_FALSE(fs::is_symlink(t.local));
        detachWorldDisk(disk);
    }
}

// The drive goes while a move or a restore copies: the running operation
// itself says the drive is not connected (the system only knew a path
// failed), keeps that as the record's reason, and the data stays whole on the
// side that was still in use.
TEST(DataDirResume, ADrivePulledWhileCopyingIsReportedAsNotConnected) {
    // The same loss is played in both directions; what differs is which side is still in use when
    // the copy breaks off.
    for (const bool restoring : {false, true}) {
        SCOPED_TRACE(restoring ? "restore" : "migration");
        TempDir dir;
        const std::string mounts = dir / "Mounts";
        const std::string root = dir / "t";
        TransferLayout layout{root + "/Home", mounts + "/Drive/Application Support", root + "/Moorwick"};
        fs::create_directories(layout.to);
        Transfer t(layout);
        auto configuration = t.configuration();
        // An ordinary folder serves as the mount root, so this test also runs where no disk can be
        // attached.
        configuration.automaticMountRoot = mounts;
        // The transfers run on this mover because `t.mover` does not know the changed root.
        EngineMover mover(configuration);
        t.buildTree();
        // Taken before any transfer, while the local path is still the real folder.
        const TreeCopySnapshot before = scanDataFolder(t.local);
        // A restore needs something to bring back, so a complete migration is made first, with the
        // drive still there.
        if (restoring) mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        bool pulled = false;
        auto pullWhileCopying = [&](const FileCopyProgress& p) {
            // Acts on the first copying report only. Later reports must not repeat the rename,
            // which would throw because the folder is already gone.
            if (pulled || p.stage != DataTransferStage::copying) return;
            pulled = true;
            // Runs inside the progress callback, so the drive disappears while the operation still
            // has work to do on it.
            fs::rename(mounts + "/Drive", dir / "drive-away");
        };
        const std::string text = failureText([&] {
            if (restoring) mover.restoreRetainingOriginal(t.item(), pullWhileCopying, std::nullopt);
            else mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, pullWhileCopying, std::nullopt);
        });
        ASSERT_TRUE(pulled) << "the copy never reported";
        // A restore loses the copy it reads from, a migration the place it was writing to.
        const std::string external = restoring ? t.destination : t.to + "/Sample";
        EXPECT_EQ(text, DataDirError::externalStorageNotConnected(external).description());
        // Starts as false, so the check also fails when no record at all reached needsRecovery.
        bool reasonKept = false;
        for (const auto& record : t.store.transfers())
            if (record.phase == Phase::needsRecovery)
                reasonKept = record.recoverableReason == localized("外部存储未连接，请连接后重试。");
        EXPECT_TRUE(reasonKept) << "the unfinished record keeps why it stopped";
        // Reading a link does not need its target, so this works although the drive is gone. The
        // link must still be there because the restore never reached its switch.
        if (restoring) EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination) << "still the link to the drive";
        else EXPECT_NO_THROW(requireTree(t.local, before, true)) << "the original is whole where it was";
        EXPECT_FALSE(exists(mounts + "/Drive")) << "nothing made in place of the drive";
    }
}

TEST(DataDirResume, ACopyCutShortIsRedoneFromItsRecordInEitherForm) {
    // The copy hashes the source as it reads it: its record holds the
    // scanned tree, digests pending, until it has read every file. A record
    // written by the earlier program held the digests before the first node.
    struct Case {
        const char* name;
        bool earlierForm;
    };
    // The second row rewrites the journal of an interrupted copy into the earlier form, since the
    // present copy no longer produces it.
    const std::vector<Case> cases = {{"digests pending", false}, {"digests recorded before the copy", true}};
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        // Stops in the middle of the tree: the root is recorded and some nodes are there, but not
        // every source file has been read.
        const auto before = killedAt(layout, "treecopy.node-copied@3", "migrate", kChild);
        ASSERT_TRUE(before);
        Transfer t(layout);
        auto interrupted = *t.only();
        ASSERT_TRUE(interrupted.sourceBaseline && interrupted.destinationIdentity &&
                    exists(*interrupted.preparationPath));
        TreeCopySnapshot recorded = baseline_file::decode(*interrupted.sourceBaseline);
        EXPECT_TRUE(recorded.contentDigestsPending) << "the copy was cut short before it read every file";
        if (c.earlierForm) {
            // Fills in the digests the earlier form would already have had, read from the
            // untouched source. Only files carry content to hash, so other kinds of entries are
            // passed over.
            for (size_t i = 0; i < recorded.entries.size(); ++i)
                if (recorded.entries.kind(i) == TreeCopySnapshot::Entry::Kind::file)
                    recorded.entries.setDigest(i, Sha256::digest(readFile(t.local + "/" + recorded.entries.path(i))));
            // Cleared only once every file has its digest, because the flag is what tells a reader
            // whether the digests can be relied on.
            recorded.contentDigestsPending = false;
            const std::string bytes = recorded.binaryPropertyList();
            // A flag that is false is not written at all. Binary property lists store ASCII
            // strings as plain bytes, so a simple search would find the key.
            EXPECT_EQ(bytes.find("contentDigestsPending"), std::string::npos);
            // The journal file is edited directly, because the earlier form has to be on disk
            // before the record is read again.
            auto document = ContainerMountStore::Document::decode(*plist::Value::tryReadFile(t.store.filePath()));
            ASSERT_EQ(document.transfers.size(), 1u);
            document.transfers.front().sourceBaseline = plist::Data(bytes.begin(), bytes.end());
            writeFile(t.store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
            // Read back from the journal, so the steps below work on the record as the program
            // would find it.
            interrupted = *t.only();
        }
        // With full digests in its record the partial copy could be mistaken for a finished one;
        // it still lacks files, so it must not be promoted in either form.
        EXPECT_EQ(t.mover.promoteCompletePreparation(interrupted), std::nullopt) << "a partial copy is not promoted";

        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted.operationID, {}), std::nullopt);
        const auto record = t.only();
        ASSERT_TRUE(record);
        // The copy is redone under the same operation, in both forms.
        EXPECT_EQ(record->operationID, interrupted.operationID);
        EXPECT_EQ(record->phase, Phase::awaitingUserVerification);
        ASSERT_TRUE(fs::is_symlink(t.local));
        EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
        const TreeCopySnapshot copied = recordedBaseline(*record);
        // Whichever form it started from, the finished record must hold real digests, or the copy
        // in use could not be checked against it later.
        EXPECT_FALSE(copied.contentDigestsPending);
        // Checked against the tree read from the finished record, which the line above showed to
        // be complete.
        EXPECT_NO_THROW(requireTree(t.destination, copied, false)) << "the copy in use is whole";
        EXPECT_NO_THROW(requireTree(t.backup(record->operationID), *before, true)) << "the original is retained";
        expectNoLeftovers(t);
    }
}
