// A migration left open while a later restore of the same folder already
// brought the data back: it is closed only when the restored folder and the
// set-aside original are exactly what the journal recorded, and nothing that
// refuses it touches the journal, the restored data or the set-aside original.
#include "tests/data/links/DataTransferFixture.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <fstream>
#include <functional>
#include <memory>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Document = ContainerMountStore::Document;

// The process lister the writer checks run; armed, it first calls `during`
// once, as another program writing the journal while the checks wait would.
class InterleavingRunner : public ShellCommandRunning {
public:
    // Empty means unarmed: the runner then only forwards. A test that sets it must keep everything
    // it captures by reference alive until the run.
    std::function<void()> during;
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        // Fired before the real command, so whatever the hook writes is already on disk when the
        // command's result reaches the mover.
        fire();
        return real_.run(executable, arguments, timeout);
    }
    // Both overloads fire, so the hook works whichever one the mover uses to look for writers.
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        fire();
        return real_.run(executable, arguments, standardInput, timeout);
    }

private:
    void fire() {
        if (!during) return;
        // Moved out and cleared before the call, so a second run, or one started from inside the
        // hook, finds nothing armed. The explicit nullptr is needed because a moved-from
        // std::function is not guaranteed to be empty.
        auto once = std::move(during);
        during = nullptr;
        once();
    }
    ProcessCommandRunner real_;
};

// Records what the lineage cleanup was asked, and fails one step on request.
class RecordingMover : public EngineMover {
public:
    using EngineMover::EngineMover;
    // Each override notes its argument before it may throw, so a failing step is still counted.
    // The sizes of these three vectors therefore show how far the cleanup got.
    std::vector<std::string> lineageEnds;
    std::vector<bool> unchangedActiveRequests;
    std::vector<std::string> cleanedLineages;
    int failingStep = 0;  // 1 lineage, 2 verification, 3 removal
    std::vector<DataTransferRecord> retainedLineage(const std::string& operationID) override {
        lineageEnds.push_back(operationID);
        if (failingStep == 1) throw DataOperationSafetyFailure::inspection("/lineage/" + operationID);
        // An empty lineage is enough here, since the two later steps are replaced as well and
        // nothing is really removed. The retained copies stay on disk for the tests to compare.
        return {};
    }
    void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool requireUnchangedActive) override {
        unchangedActiveRequests.push_back(requireUnchangedActive);
        if (failingStep == 2) throw DataOperationSafetyFailure::occupied("/verified/lineage");
    }
    void cleanupRetainedLineage(const std::string& operationID) override {
        cleanedLineages.push_back(operationID);
        if (failingStep == 3) throw DataOperationSafetyFailure::conflict("/retained/" + operationID);
    }
};

// A folder migrated and restored again, whose migration the journal shows as
// interrupted after its copy was verified: the restored predecessor. (The
// journal lets a restore follow an unfinished migration only in that phase.)
struct RestoredPredecessor {
    // Declaration order matters: the transfer is built from the directory's path, and the
    // directory must outlive everything that works inside it.
    TempDir dir;
    Transfer t{dir.path()};
    std::shared_ptr<InterleavingRunner> runner = std::make_shared<InterleavingRunner>();
    std::unique_ptr<RecordingMover> mover;
    DataTransferRecord migration;
    DataTransferRecord restore;
    std::string backup;
    TreeCopySnapshot restored;  // the local folder as the restore left it
    TreeCopySnapshot setAside;  // the original under its backup name
    std::optional<ManagedDataLinkRecord> migrationLink;

    // Runs a real migration and a real restore, then rewrites the migration's record to look
    // interrupted. The records and tree snapshots are taken last, so they describe the state every
    // test starts from.
    RestoredPredecessor() {
        auto c = t.configuration();
        c.runner = runner;
        mover = std::make_unique<RecordingMover>(c);
        t.buildTree();
        const auto migrated = mover->migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        // Taken between the two operations, while the local path is still the migration's link. A
        // refusal case later puts this record back into the journal.
        migrationLink = t.store.managedLink(t.local);
        const auto restoredID = mover->restoreRetainingOriginal(t.item(), {}, std::nullopt);
        // The phase is changed in the journal file itself, because both operations ended normally
        // and nothing was really interrupted.
        auto d = document();
        for (auto& r : d.transfers)
            if (r.operationID == migrated) {
                r.phase = Phase::needsRecovery;
                r.recoverableReason = "interrupted";
            }
        write(d);
        // Read back through the store after the rewrite, so the record carries the interrupted
        // phase and reason and equals what the journal holds.
        migration = *t.store.transfer(migrated);
        restore = *t.store.transfer(restoredID);
        backup = *migration.backupPath;
        restored = scanDataFolder(t.local);
        setAside = scanDataFolder(backup);
    }
    std::string journal() const { return t.layout.journalFolder + "/container-mounts.plist"; }
    // Decoded from the file's bytes rather than asked of the store, so comparisons see exactly
    // what is on disk.
    Document document() const { return Document::decode(plist::Value::parse(readFile(journal()))); }
    void write(const Document& d) const { writeFile(journal(), d.encoded().serialize(plist::Format::binary), 0600); }
    std::optional<std::string> finish(const DataTransferRecord& record, const DataDirMover::ProgressHandler& p = {}) {
        // The baseline is always the migration's, even when a case hands over another or an
        // altered record. A refusal then comes from that record or the disk, not from a missing
        // baseline.
        return mover->finishRestoredPredecessor(record, recordedBaseline(migration), p);
    }
    // Neither the journal nor the data changed (a tree a case moved aside is
    // looked at where it went).
    void expectUntouched(const Document& before, bool backupSpoiled) const {
        EXPECT_EQ(document(), before) << "the journal changed";
        // Cases that replace a tree first rename it to the same path plus " kept". If that name
        // exists, the real data is there, and the plain path holds only the link or empty folder
        // put in its place.
        const auto at = [](const std::string& path) { return exists(path + " kept") ? path + " kept" : path; };
        EXPECT_NO_THROW(requireTree(at(t.local), restored, true)) << "the restored data changed";
        if (!backupSpoiled) {
            EXPECT_NO_THROW(requireTree(at(backup), setAside, true)) << "the set-aside original changed";
        }
        EXPECT_TRUE(mover->lineageEnds.empty() && mover->cleanedLineages.empty()) << "the cleanup began";
    }
};

}  // namespace

// The normal path: the interrupted migration is closed first, then the recording mover shows which
// lineage was examined, verified and cleaned, and with what arguments.
TEST(RestoredPredecessor, ItIsClosedAndTheLineageEndingAtTheRestoreIsCleaned) {
    RestoredPredecessor f;
    ASSERT_EQ(f.migration.phase, Phase::needsRecovery);
    std::vector<FileCopyProgress> reports;
    EXPECT_EQ(f.finish(f.migration, [&](const FileCopyProgress& p) { reports.push_back(p); }), std::nullopt);

    // Built from the full old record with two fields changed, so the equality check also catches
    // any other field that closing might alter.
    auto expected = f.migration;
    expected.phase = Phase::awaitingUserVerification;
    expected.recoverableReason.reset();
    EXPECT_EQ(*f.t.store.transfer(f.migration.operationID), expected) << "only the phase and reason change";
    EXPECT_EQ(*f.t.store.transfer(f.restore.operationID), f.restore);
    // The lineage is named by the restore, the later of the two operations, and not by the
    // migration that was handed over.
    EXPECT_EQ(f.mover->lineageEnds, std::vector<std::string>{f.restore.operationID});
    // The data in use is proven unchanged before the retained copies go.
    EXPECT_EQ(f.mover->unchangedActiveRequests, std::vector<bool>{true});
    EXPECT_EQ(f.mover->cleanedLineages, std::vector<std::string>{f.restore.operationID});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stage, DataTransferStage::cleaning);
    EXPECT_EQ(reports[0].currentFile, localized("正在清理旧副本..."));
    EXPECT_EQ(reports[0].copiedBytes, 0);
    EXPECT_EQ(reports[0].totalBytes, 0);
    EXPECT_FALSE(reports[0].showsByteProgress);
    EXPECT_TRUE(reports[0].detail.empty());
    EXPECT_NO_THROW(requireTree(f.t.local, f.restored, true));
}

// The resume meets the situation itself and, with the real lineage cleanup,
// leaves one settled chain: the data local, both retained copies gone.
TEST(RestoredPredecessor, TheResumeHandsItOverAndTheRetainedCopiesGo) {
    RestoredPredecessor f;
    // A plain mover instead of the recording one: its lineage steps are not replaced, so the
    // retained copies are really removed.
    DataDirMover mover(f.t.configuration());
    EXPECT_EQ(mover.resumeVerifiedTransfer(f.migration.operationID, {}), std::nullopt);
    // Once every retained copy of the lineage is gone its records leave the
    // journal: the closed migration is not left behind as open work.
    EXPECT_FALSE(f.t.store.transfer(f.migration.operationID)) << "the settled migration stays in the journal";
    EXPECT_FALSE(f.t.store.transfer(f.restore.operationID)) << "the settled restore stays in the journal";
    EXPECT_FALSE(exists(f.backup)) << "the set-aside original went with the lineage";
    EXPECT_FALSE(exists(f.t.destination)) << "so did the external copy";
    EXPECT_FALSE(fs::is_symlink(f.t.local));
    EXPECT_NO_THROW(requireTree(f.t.local, f.restored, true)) << "the data in use is untouched";
    // The claim on the folder must be released once the resume returns, or a later completion of
    // the same folder would be refused as occupied.
    EXPECT_TRUE(mover.completingPaths().empty());
}

// By the time cleanup runs the migration is already closed, so a failure there is returned as text
// instead of thrown and does not reopen it.
TEST(RestoredPredecessor, AFailingCleanupStepIsAWarningAndTheMigrationStaysClosed) {
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        RestoredPredecessor f;
        f.mover->failingStep = step;
        const auto warning = f.finish(f.migration);  // no progress handler: no report, cleanup runs directly
        const std::string id = f.restore.operationID;
        const std::string cause =
            step == 1   ? localizedDescription(DataOperationSafetyFailure::inspection("/lineage/" + id))
            : step == 2 ? localizedDescription(DataOperationSafetyFailure::occupied("/verified/lineage"))
                        : localizedDescription(DataOperationSafetyFailure::conflict("/retained/" + id));
        ASSERT_TRUE(warning);
        // The cause goes into the message on a line of its own, which is why the newline is part
        // of the inserted argument.
        EXPECT_EQ(*warning, localizedFormat("数据已还原到本地，但旧副本尚未全部清理。%@", {"\n" + cause}));
        EXPECT_EQ(f.t.store.transfer(f.migration.operationID)->phase, Phase::awaitingUserVerification);
        EXPECT_EQ(f.mover->lineageEnds.size(), 1u);
        // For step 2 the counts are one lineage, one verification and no removal: the failing step
        // is recorded, the one after it never starts.
        EXPECT_EQ(f.mover->unchangedActiveRequests.size(), step >= 2 ? 1u : 0u) << "later steps are skipped";
        EXPECT_EQ(f.mover->cleanedLineages.size(), step == 3 ? 1u : 0u);
        EXPECT_TRUE(exists(f.backup));
    }
}

TEST(RestoredPredecessor, RefusalsNameThePathAndChangeNothing) {
    struct Case {
        const char* name;
        // Spoils the fixture; answers the record to hand over and the expected
        // text (empty: any failure other than a conflict or inspection).
        std::function<std::pair<DataTransferRecord, std::string>(RestoredPredecessor&)> spoil;
        // Set when the refusal can come only after the writer checks have run. Otherwise the hook
        // must not have fired at all.
        bool afterWriterChecks = false;
        // Set when a case alters the set-aside original itself, so comparing it with its snapshot
        // would fail for the case's own change.
        bool backupSpoiled = false;
    };
    using F = DataOperationSafetyFailure;
    const std::vector<Case> cases = {
        {"the restore handed over instead of the migration",
         [](RestoredPredecessor& f) {
             return std::pair{f.restore, F::inspection(f.restore.originalPath).description()};
         }},
        {"the migration without its set-aside identity",
         [](RestoredPredecessor& f) {
             // Only the copy handed over loses its identity; the journal keeps the complete
             // record.
             auto r = f.migration;
             r.backupIdentity.reset();
             return std::pair{r, F::inspection(f.migration.originalPath).description()};
         }},
        {"the restore not finished",
         [](RestoredPredecessor& f) {
             auto d = f.document();
             for (auto& r : d.transfers)
                 if (r.operationID == f.restore.operationID) r.phase = Phase::switching;
             f.write(d);
             return std::pair{f.migration, F::inspection(f.migration.originalPath).description()};
         }},
        {"a link at the original path",
         [](RestoredPredecessor& f) {
             // The link leads to the very data that was restored, so its contents would match. It
             // is refused because the path must be the folder itself.
             fs::rename(f.t.local, f.t.local + " kept");
             fs::create_directory_symlink(f.t.local + " kept", f.t.local);
             return std::pair{f.migration, F::conflict(f.t.local).description()};
         }},
        {"another folder at the original path",
         [](RestoredPredecessor& f) {
             fs::rename(f.t.local, f.t.local + " kept");
             fs::create_directory(f.t.local);
             return std::pair{f.migration, F::conflict(f.t.local).description()};
         }},
        {"a link in place of the set-aside original",
         [](RestoredPredecessor& f) {
             fs::rename(f.backup, f.backup + " kept");
             fs::create_directory_symlink(f.backup + " kept", f.backup);
             // A link at the backup path is reported against the original path, whereas a
             // different real folder there, in the next case, is reported against the backup path.
             return std::pair{f.migration, F::conflict(f.t.local).description()};
         }},
        {"another folder in place of the set-aside original",
         [](RestoredPredecessor& f) {
             fs::rename(f.backup, f.backup + " kept");
             fs::create_directory(f.backup);
             return std::pair{f.migration, F::conflict(f.backup).description()};
         }},
        {"a managed link still recorded for the original path",
         [](RestoredPredecessor& f) {
             auto d = f.document();
             d.managedLinks.push_back(*f.migrationLink);
             f.write(d);
             return std::pair{f.migration, F::conflict(f.t.local).description()};
         }},
        {"the set-aside original gained a file",
         [](RestoredPredecessor& f) {
             // Adding a file keeps the folder itself the same, so only a comparison of its
             // contents can notice the change.
             std::ofstream(f.backup + "/added.txt") << "new";
             return std::pair{f.migration, std::string()};
         },
         false, true},
        {"the journal changed while the writers were checked",
         [](RestoredPredecessor& f) {
             // The fixture is captured by reference and outlives the hook, which runs inside
             // finish. The write lands after the earlier checks have passed, so the journal must
             // be looked at again before the migration is closed.
             f.runner->during = [&f] {
                 // Another folder's interrupted migration recorded meanwhile.
                 auto d = f.document();
                 auto other = f.migration;
                 // The copied record gets its own operation, paths and backup name, and drops the
                 // preparation and staging paths, so it shares none of these with the migration
                 // under test.
                 other.operationID = uuid_text::random();
                 other.sourceID = other.originalPath = other.activePath =
                     f.t.home + "/Library/Application Support/Other";
                 other.destinationPath = f.t.to + "/Other";
                 other.backupPath = f.t.home + "/Library/Application Support/" +
                                    DataTransferRecord::migrationBackupName("Other", other.operationID);
                 other.preparationPath.reset();
                 other.stagingPath.reset();
                 d.transfers.push_back(other);
                 f.write(d);
             };
             return std::pair{f.migration, F::conflict(f.t.local).description()};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since spoiling changes the disk or the journal for good.
        RestoredPredecessor f;
        ASSERT_TRUE(f.migrationLink);
        const auto [record, expected] = c.spoil(f);
        // Taken after spoiling, so a case's own journal edit counts as the starting state and only
        // changes made by finish show up.
        const auto before = f.document();
        bool writersChecked = false;
        // The capture copies the case's own hook before the assignment replaces it. The wrapper
        // notes that the writers were checked and then runs that hook, if there is one.
        f.runner->during = [&writersChecked, inner = f.runner->during] {
            writersChecked = true;
            if (inner) inner();
        };
        const std::string text = failureText([&] { f.finish(record); });
        if (expected.empty()) {
            EXPECT_NE(text, "no failure");
            // The added file must be reported by the contents check, so the two general refusals
            // for the original path would mean it stopped for another reason.
            EXPECT_NE(text, F::conflict(f.t.local).description());
            EXPECT_NE(text, F::inspection(f.t.local).description());
        } else {
            EXPECT_EQ(text, expected);
        }
        EXPECT_EQ(writersChecked, c.afterWriterChecks) << "refused at the wrong step";
        if (c.afterWriterChecks) {
            // The hook itself wrote to the journal, so comparing the whole document with the
            // earlier one would fail. Only the migration's record and the absence of cleanup are
            // checked.
            EXPECT_EQ(*f.t.store.transfer(f.migration.operationID), f.migration) << "the migration stays open";
            EXPECT_TRUE(f.mover->lineageEnds.empty());
            continue;
        }
        f.expectUntouched(before, c.backupSpoiled);
    }
}
