// The retained copy of a link migration goes only when the live data is
// proven where the journal says and the copy is still the recorded tree; the
// chain of records that leads to a copy is followed without trusting a loop
// or a gap in it.
#include "core/fs/DurableFileIO.hpp"
#include "core/fs/HoldingFolderTime.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"
#include "tests/data/links/RootOwnedRetainedCopy.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/WritingProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

class CleanupMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, std::optional<DataDirType>,
                                                          const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        return std::nullopt;
    }
};

// The time the folder holding the data folder had when the move began, as
// the move journaled it and put it back.
constexpr int64_t kHoldingFolderTime = 1'790'000'000'123'456'789;

// A folder migrated by copy and link: the external copy is live behind a
// managed link, the original waits aside under its backup name.
struct LinkedFolder : JournalFixture {
    std::string home = dir / "home";
    std::string holding = home + "/Library/Application Support";
    std::string original = home + "/Library/Application Support/App";
    std::string destination = dir / "Ext/App";
    std::string operationID = uuid_text::random();
    std::string backup;
    std::unique_ptr<CleanupMover> mover;
    R record;

    LinkedFolder() {
        fs::create_directories(original + "/Cache");
        writeFile(original + "/Cache/state.db", "data");
        writeFile(original + "/settings.plist", "x");
        fs::create_directories(dir / "Ext");
        fs::create_directories(dir / "Moorwick");
        const auto snapshot =
            TreeCopySession::scanContents(original, {}, TreeCopyProfile::strictData, false, false, 0);
        fs::copy(original, destination, fs::copy_options::recursive);
        backup = home + "/Library/Application Support/" + R::migrationBackupName("App", operationID);
        fs::rename(original, backup);
        fs::create_directory_symlink(destination, original);

        Document d = linkedAwaitingVerification(original, destination, backup, operationID, snapshot);
        d.transfers.front().holdingFolderModifiedAt = kHoldingFolderTime;
        record = d.transfers.front();
        writeDocument(d);
        holding_folder_time::putBack(holding, kHoldingFolderTime);

        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        mover = std::make_unique<CleanupMover>(c);
    }
};

std::string logText() {
    AppLogger::shared().drain();
    try {
        return readFile(AppLogger::shared().logFilePath());
    } catch (...) {
        return {};
    }
}

std::optional<OperationSummaryRecord> lastFailureSummary(const std::string& operationID) {
    std::optional<OperationSummaryRecord> found;
    for (const auto& s : AppLogger::shared().summaries().recentOperationSummariesSnapshot())
        if (s.operationID == operationID && s.category == "data_cleanup" && s.result == "failed") found = s;
    return found;
}

}  // namespace

TEST(DataDirMoverCleanup, TheProvenCopyGoesAndTheLiveDataStays) {
    LinkedFolder f;
    ASSERT_NO_THROW(f.store.transfers()) << "the fixture's journal is valid";
    const auto lineage = f.mover->retainedLineage(f.operationID);
    ASSERT_EQ(lineage.size(), 1u);
    EXPECT_NO_THROW(f.mover->verifyAutomaticCleanup(lineage, false));
    f.mover->cleanupRetainedLineage(f.operationID);
    EXPECT_FALSE(fs::exists(f.backup));
    EXPECT_EQ(readFile(f.destination + "/Cache/state.db"), "data");
    EXPECT_EQ(fs::read_symlink(f.original), f.destination);
    const auto closed = f.store.transfer(f.operationID);
    EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt) << "the record is closed";
    EXPECT_EQ(holding_folder_time::read(f.holding), kHoldingFolderTime)
        << "the folder that held the copy has the time it had before the copy went";
}

// Something else changed the holding folder since the move: the removal
// keeps the time it finds, not the one the move began with.
namespace {

// The process runner, counting the writer looks (lsof) at each path.
class CountingRunner : public ShellCommandRunning {
public:
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        count(executable, arguments);
        return real_.run(executable, arguments, timeout);
    }
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        count(executable, arguments);
        return real_.run(executable, arguments, standardInput, timeout);
    }
    int looksAt(const std::string& path) {
        std::lock_guard guard(lock_);
        return looks_[path];
    }

private:
    void count(const std::string& executable, const std::vector<std::string>& arguments) {
        if (path_components::lastComponent(executable) != "lsof" || arguments.empty()) return;
        std::lock_guard guard(lock_);
        ++looks_[arguments.back()];
    }
    ProcessCommandRunner real_;
    std::mutex lock_;
    std::map<std::string, int> looks_;
};


}  // namespace

// An automatic cleanup looks at the live data's writers once, in its proof,
// and the retained copy's once, in the removal; a writer of the live data
// that comes after such a proof is still found by any removal outside it,
// also on the same thread and after a proof that no removal spent.
TEST(DataDirMoverCleanup, TheLiveDataIsLookedAtForWritersOnceByAnAutomaticCleanupAndByEveryOtherRemoval) {
    {
        LinkedFolder f;
        auto runner = std::make_shared<CountingRunner>();
        DataDirMover::Configuration c;
        c.homeDir = f.home;
        c.store = &f.store;
        c.runner = runner;
        CleanupMover mover(c);
        mover.verifyAndCleanUpLineage(mover.retainedLineage(f.operationID), f.operationID, false);
        EXPECT_FALSE(fs::exists(f.backup));
        EXPECT_EQ(runner->looksAt(f.destination), 1) << "the live data";
        EXPECT_EQ(runner->looksAt(f.backup), 1) << "the retained copy";
    }

    // A proof whose lineage removed nothing, then a writer of the live data.
    class ProofWithoutRemoval : public CleanupMover {
    public:
        using CleanupMover::CleanupMover;
        void cleanupRetainedLineage(const std::string&) override {}
    };
    const struct {
        const char* what;
        bool proofFirst;
    } cases[] = {{"a removal of its own", false}, {"a removal after a proof nothing spent", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        LinkedFolder f;
        DataDirMover::Configuration c;
        c.homeDir = f.home;
        c.store = &f.store;
        ProofWithoutRemoval mover(c);
        if (k.proofFirst) mover.verifyAndCleanUpLineage(mover.retainedLineage(f.operationID), f.operationID, false);
        ASSERT_TRUE(fs::exists(f.backup));
        const std::string file = f.destination + "/Cache/state.db";
        WritingProcess writer(file);
        ASSERT_TRUE(writer.holds(file)) << "the writer never opened " << file;
        std::optional<DataOperationSafetyFailure::Case> refused;
        try {
            mover.cleanupRetainedTransfer(f.operationID);
        } catch (const DataOperationSafetyFailure& failure) {
            refused = failure.failureCase();
        }
        EXPECT_EQ(refused, DataOperationSafetyFailure::Case::writers);
        EXPECT_EQ(readFile(f.backup + "/Cache/state.db"), "data") << "the retained copy is kept";
    }
}

TEST(DataDirMoverCleanup, TheFolderHoldingTheCopyKeepsTheTimeTheRemovalFinds) {
    LinkedFolder f;
    constexpr int64_t later = kHoldingFolderTime + 86'400'000'000'000;
    holding_folder_time::putBack(f.holding, later);
    f.mover->cleanupRetainedLineage(f.operationID);
    EXPECT_FALSE(fs::exists(f.backup));
    EXPECT_EQ(holding_folder_time::read(f.holding), later);
}

// The task's progress names the folder the copy belonged to and stands in the
// cleanup, near its end, from the start of the removal.
TEST(DataDirMoverCleanup, TheTaskProgressShowsTheFolderAndTheCleanup) {
    LinkedFolder f;
    auto progress = std::make_shared<DataTransferProgress>();
    progress->setDirectory("/elsewhere", false);
    {
        TaskBinding<std::shared_ptr<DataTransferProgress>> bound(&TaskContext::progress, progress);
        f.mover->cleanupRetainedTransfer(f.operationID);
    }
    EXPECT_FALSE(fs::exists(f.backup));
    const auto s = progress->snapshot();
    EXPECT_EQ(s.directoryPath, f.original);
    EXPECT_TRUE(s.hasEnteredCleanup);
    EXPECT_GE(s.overallFraction(), 0.94);
}

// What the proofs refuse, each with the kept copy and the live data left
// exactly as they were.
TEST(DataDirMoverCleanup, ACopyChangedSinceTheMoveOrLiveDataMovedAwayIsKept) {
    struct Case {
        const char* what;
        std::function<void(LinkedFolder&)> change;
        std::function<std::string(LinkedFolder&)> expected;  // empty: any refusal
    } cases[] = {
        {"a file added to the kept copy", [](LinkedFolder& f) { writeFile(f.backup + "/added.txt", "new"); }, {}},
        {"the live data moved away",
         [](LinkedFolder& f) { fs::rename(f.destination, f.dir / "Ext/App-moved"); },
         [](LinkedFolder& f) { return DataOperationSafetyFailure::conflict(f.original).description(); }},
        {"the link replaced by a real folder",
         [](LinkedFolder& f) {
             fs::remove(f.original);
             fs::create_directories(f.original);
         },
         [](LinkedFolder& f) { return DataOperationSafetyFailure::conflict(f.original).description(); }},
        {"the kept copy replaced",
         [](LinkedFolder& f) {
             fs::rename(f.backup, f.dir / "aside");
             fs::copy(f.dir / "aside", f.backup, fs::copy_options::recursive);
         },
         [](LinkedFolder& f) { return DataOperationSafetyFailure::conflict(f.backup).description(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedFolder f;
        c.change(f);
        const std::string text = failureText([&] { f.mover->cleanupRetainedTransfer(f.operationID); });
        if (c.expected)
            EXPECT_EQ(text, c.expected(f));
        else
            EXPECT_NE(text, "no failure");
        const std::string kept = fs::exists(f.backup) ? f.backup : f.dir / "aside";
        EXPECT_EQ(readFile(kept + "/Cache/state.db"), "data");
        EXPECT_EQ(readFile(kept + "/settings.plist"), "x");
        const auto stored = f.store.transfer(f.operationID);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->retainedCopyRemovedAt);
        EXPECT_EQ(stored->retryFailureCount, std::optional<int64_t>(1)) << "the failure is booked for the retry";
    }
}

TEST(DataDirMoverCleanup, KeptCopiesAndUnknownTransfersAreLeftAlone) {
    LinkedFolder f;
    f.store.setCleanupDisposition(R::CleanupDisposition::keep, *f.store.transfer(f.operationID));
    f.mover->cleanupRetainedTransfer(f.operationID);
    EXPECT_TRUE(fs::exists(f.backup + "/Cache/state.db"));
    EXPECT_TRUE(f.mover->retainedLineage(uuid_text::random()).empty());
    EXPECT_NO_THROW(f.mover->cleanupRetainedLineage(uuid_text::random()));
    const auto lineage = f.mover->retainedLineage(f.operationID);
    EXPECT_NO_THROW(f.mover->verifyAutomaticCleanup(lineage, false)) << "nothing would be removed automatically";
}

TEST(DataDirMoverCleanup, ALineageWithALoopOrWithoutWhatADeletionNeedsIsRefused) {
    LinkedFolder f;
    auto first = f.record;
    auto second = f.record;
    second.operationID = opB;
    second.priorOperationID = first.operationID;
    second.sourceIdentity = *first.destinationIdentity;
    const std::string path = f.original;
    struct Case {
        const char* what;
        std::function<void(R&, R&)> change;
        std::string expected;
    } cases[] = {
        {"a loop", [&](R& a, R&) { a.priorOperationID = opB; a.sourceIdentity = *second.destinationIdentity; },
         DataOperationSafetyFailure::inspection(path).description()},
        {"no baseline while the copy exists", [](R& a, R&) { a.baseline.reset(); },
         DataOperationSafetyFailure::inspection(path).description()},
        {"a predecessor it does not continue", [](R&, R& b) { b.sourceIdentity = identity(999); },
         DataOperationSafetyFailure::conflict(path).description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R a = first, b = second;
        c.change(a, b);
        // The lineage reads the records as the journal holds them; the
        // journal's own validation may set the damage aside first, and then
        // refuses the folder with its one sentence.
        Document d = f.document();
        d.transfers = {a, b};
        d.managedLinks.clear();
        f.writeDocument(d);
        const std::string text = failureText([&] { f.mover->retainedLineage(opB); });
        EXPECT_TRUE(text == c.expected ||
                    text == failureText([] { throw ContainerMountStoreError::heldByUnreadable("held"); }))
            << text;
        EXPECT_NE(text, "no failure");
    }
}

// A kill at each step of the removal: the live data is never touched, and
// the next attempt ends with the record closed and nothing of the live data
// lost.
TEST(DataDirMoverCleanup, AKillDuringTheRemovalNeverTouchesTheLiveData) {
    for (const char* fault : {"datamover.cleanup.requested", "datamover.cleanup.deletionBegun",
                              "treecopy.removal.renamed", "treecopy.removal.renamed@2"}) {
        SCOPED_TRACE(fault);
        LinkedFolder f;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("MOORWICK_FAULT", fault, 1);
            try {
                f.mover->cleanupRetainedTransfer(f.operationID);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(readFile(f.destination + "/Cache/state.db"), "data");
        EXPECT_NO_THROW(f.mover->cleanupRetainedTransfer(f.operationID));
        const auto closed = f.store.transfer(f.operationID);
        EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt);
        // Closed means gone: nothing of the retained copy is left under
        // either of its names for nobody to account for.
        for (const auto& entry : fs::directory_iterator(fs::path(f.backup).parent_path()))
            EXPECT_EQ(entry.path().filename().string().rfind(".moorwick-", 0), std::string::npos) << entry.path();
        EXPECT_EQ(readFile(f.destination + "/Cache/state.db"), "data");
        EXPECT_EQ(fs::read_symlink(f.original), f.destination);
        EXPECT_EQ(holding_folder_time::read(f.holding), kHoldingFolderTime)
            << "the next attempt puts back the time the journal holds";
    }
}

// A failed removal is reported once, under the cleanup's code and the step it
// failed at. A permission failure met once the deletion began reaches the
// caller as the cleanup's own failure, and the journal keeps a record the next
// attempt resumes from; a refusal before the deletion reaches it unchanged and
// leaves the record as it was.
TEST(DataDirMoverCleanup, AFailedRemovalIsReportedWithItsStageAndTheNextAttemptResumes) {
    {
        SCOPED_TRACE("the copy's folder is read-only when the deletion begins");
        LinkedFolder f;
        const std::string parent = fs::path(f.backup).parent_path();
        const std::string before = logText();
        ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
        std::optional<DataCleanupFailure> failure;
        try {
            f.mover->cleanupRetainedTransfer(f.operationID);
        } catch (const DataCleanupFailure& e) {
            failure = e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the cleanup's failure: " << e.what();
        }
        ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->stage(), "remove_retained_copy");
        ASSERT_TRUE(failure->underlying());
        EXPECT_TRUE(failure->underlying()->isPosix(EACCES) || failure->underlying()->isPosix(EPERM));
        EXPECT_EQ(failure->transfer().operationID, f.operationID);

        const std::string added = logText().substr(before.size());
        EXPECT_NE(added.find("操作执行失败"), std::string::npos) << added;
        for (const std::string field : {"operation_id: " + f.operationID, std::string("category: data_cleanup"),
                                        std::string("diagnostic_code: DATA-CLEANUP-FAILED"),
                                        std::string("failure_stage: remove_retained_copy"),
                                        "original_path: " + f.original})
            EXPECT_NE(added.find(field), std::string::npos) << field << "\n" << added;
        const auto summary = lastFailureSummary(f.operationID);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->errorCode, std::optional<std::string>("DATA-CLEANUP-FAILED"));
        EXPECT_EQ(summary->details.at("failure_stage"), "remove_retained_copy");
        EXPECT_EQ(summary->details.at("original_path"), f.original);

        const auto stored = f.store.transfer(f.operationID);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->phase, R::Phase::cleanupRequested);
        EXPECT_FALSE(stored->retainedCopyRemovedAt) << "resumable, not taken for removed";
        EXPECT_TRUE(stored->baseline) << "the next attempt proves the copy against it again";
        EXPECT_TRUE(stored->cleanupParentIdentity);
        EXPECT_EQ(stored->recoverableReason, std::optional<std::string>(localizedDescription(*failure)));
        // The copy may be partly gone: the deletion began. The live data is whole.
        EXPECT_EQ(readFile(f.destination + "/Cache/state.db"), "data");
        EXPECT_EQ(fs::read_symlink(f.original), f.destination);

        EXPECT_NO_THROW(f.mover->cleanupRetainedTransfer(f.operationID)) << "the folder writable again";
        EXPECT_FALSE(fs::exists(f.backup));
        const auto closed = f.store.transfer(f.operationID);
        EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt);
        EXPECT_EQ(readFile(f.destination + "/Cache/state.db"), "data");
    }
    {
        SCOPED_TRACE("the copy changed: refused before the deletion");
        LinkedFolder f;
        writeFile(f.backup + "/added.txt", "new");
        const R journaled = *f.store.transfer(f.operationID);
        const std::string before = logText();
        bool wrapped = false;
        std::string text = "no failure";
        try {
            f.mover->cleanupRetainedTransfer(f.operationID);
        } catch (const DataCleanupFailure& e) {
            wrapped = true;
            text = e.description();
        } catch (const Error& e) {
            text = e.description();
        }
        EXPECT_NE(text, "no failure");
        EXPECT_FALSE(wrapped) << "only a permission failure becomes the cleanup's own";
        const std::string added = logText().substr(before.size());
        EXPECT_NE(added.find("diagnostic_code: DATA-CLEANUP-FAILED"), std::string::npos) << added;
        EXPECT_NE(added.find("failure_stage: remove_retained_copy"), std::string::npos) << added;
        auto stored = f.store.transfer(f.operationID);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->cleanupParentIdentity) << "no deletion began";
        EXPECT_FALSE(stored->recoverableReason);
        EXPECT_EQ(stored->phase, journaled.phase);
        EXPECT_EQ(readFile(f.backup + "/added.txt"), "new");
    }
}

// ---- A copy that belongs to root ------------------------------------------------

namespace {

std::optional<DataCleanupFailure> cleanupFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const DataCleanupFailure& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the cleanup's failure: " << e.what();
    }
    return std::nullopt;
}

}  // namespace

// The user cannot remove what root owns: without the administrator prompt
// the failure says whose copy it is and keeps a record to resume from; with
// it the program's administrator mode is started once, removes the copy, and
// the mover closes the record itself.
TEST(DataDirMoverCleanup, ARootOwnedCopyIsRemovedOnlyThroughTheAdministratorMode) {
    if (!worldAdministratorApproves()) GTEST_SKIP() << "needs the world's root and administrator prompt";
    // The administrator mode believes only the user's own journal, which a
    // test run keeps out of; in the world's home this test stands for the
    // program that owns it.
    AsTheProgram asTheProgram;
    fs::create_directories(path_components::parent(ContainerMountStore::defaultFilePath()));
    ASSERT_NO_THROW(WriterAdmission::prepareForWrite(path_components::parent(ContainerMountStore::defaultFilePath())));
    const std::string rootHint = localized("旧副本由管理员（root）拥有，需要授权后才能清理。当前数据未受影响。");
    {
        SCOPED_TRACE("refused without the prompt, then removed with it");
        RootOwnedRetainedCopy f;
        const int launches = dataCleanupHelperLaunches();
        const auto failure = cleanupFailure([&] { f.mover<CleanupMover>(false)->cleanupRetainedTransfer(f.operationID); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->stage(), "remove_retained_copy");
        EXPECT_NE(localizedDescription(*failure).find(rootHint), std::string::npos) << localizedDescription(*failure);
        EXPECT_EQ(dataCleanupHelperLaunches(), launches) << "no prompt was shown";
        EXPECT_TRUE(f.copyLeft());
        const auto stored = f.store.transfer(f.operationID);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->phase, R::Phase::cleanupRequested);
        EXPECT_FALSE(stored->retainedCopyRemovedAt);
        EXPECT_TRUE(stored->cleanupParentIdentity);
        EXPECT_EQ(stored->recoverableReason, std::optional(localizedDescription(*failure)));

        EXPECT_NO_THROW(f.mover<CleanupMover>(true)->cleanupRetainedTransfer(f.operationID));
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1);
        f.expectClosedWithTheLiveDataWhole();
    }
    {
        SCOPED_TRACE("only a folder inside belongs to root; the retry runs as a task's, with its progress");
        RootOwnedRetainedCopy f("Cache");
        const int launches = dataCleanupHelperLaunches();
        const auto failure = cleanupFailure([&] { f.mover<CleanupMover>(false)->cleanupRetainedTransfer(f.operationID); });
        ASSERT_TRUE(failure);
        EXPECT_TRUE(f.copyLeft());
        auto progress = std::make_shared<DataTransferProgress>();
        TaskBinding<std::shared_ptr<DataTransferProgress>> bound(&TaskContext::progress, progress);
        try {
            f.mover<CleanupMover>(true)->cleanupRetainedTransfer(f.operationID);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the administrator's removal failed: " << e.what();
        }
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1);
        f.expectClosedWithTheLiveDataWhole();
    }
    {
        SCOPED_TRACE("removed with the prompt on the first attempt; closing the record fails once");
        RootOwnedRetainedCopy f;
        const int launches = dataCleanupHelperLaunches();
        const std::string before = logText();
        // Once the copy is gone the journal's folder takes no writes: the
        // record cannot be closed.
        auto synchronize = [&](const std::string& path, bool resolvingAlias) {
            if (!f.copyLeft()) ::chmod(f.journalFolder.c_str(), 0500);
            DurableFileIO::syncDirectory(path, resolvingAlias);
        };
        EXPECT_THROW(f.mover<CleanupMover>(true, synchronize)->cleanupRetainedTransfer(f.operationID), std::exception);
        ::chmod(f.journalFolder.c_str(), 0700);
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1);
        EXPECT_FALSE(f.copyLeft());
        const std::string added = logText().substr(before.size());
        EXPECT_NE(added.find("failure_stage: finish_cleanup_record"), std::string::npos) << added;
        const auto summary = lastFailureSummary(f.operationID);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->details.at("failure_stage"), "finish_cleanup_record");

        // The next attempt only closes the record: no second prompt.
        EXPECT_NO_THROW(f.mover<CleanupMover>(true)->cleanupRetainedTransfer(f.operationID));
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1);
        f.expectClosedWithTheLiveDataWhole();
    }
}

// The administrator mode starts this very executable again as root.
int main(int argc, char** argv) {
    if (PrivilegedDataCleanup::runIfRequested(processArguments())) return 0;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const auto* unit = ::testing::UnitTest::GetInstance();
    constexpr int skipped = 77;  // a case skipped, or none ran: reported as skipped
    return unit->skipped_test_count() > 0 || unit->test_to_run_count() == 0 ? skipped : 0;
}
