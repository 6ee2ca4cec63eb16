// The guard every automatic recovery step runs: it lets a step go on only
// while the journal holds exactly the record the step read, no user decision
// pauses it and no later transfer builds on it; and the test of whether a
// failure was a cancellation rather than a failure.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Phase = DataTransferRecord::Phase;
using Disposition = DataTransferRecord::CleanupDisposition;

namespace {

// What a call threw, as one comparable word (and the refused path).
template <typename F>
std::string outcome(F&& body) {
    // Handlers are tried from top to bottom, so the broad Error handler has to stay last: a type
    // derived from Error that stood below it would never be reached.
    try {
        body();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const RecoveryPaused&) {
        return "paused";
    } catch (const RecoveryJournalChanged& e) {
        // The kept refusal keeps its domain, case and path.
        const Error& refusal = e.operation();
        // The refusal is held as a plain Error, so it is recognised by domain and code instead of
        // by type. A refusal that is not a conflict, or that carries no single argument, gives
        // "changed ?", which matches no expected path.
        const bool conflict = refusal.domain() == DataOperationSafetyFailure::domain &&
                              refusal.code() == static_cast<int>(DataOperationSafetyFailure::Case::conflict);
        return "changed " + (conflict && refusal.arguments().size() == 1 ? refusal.arguments()[0] : "?");
    } catch (const ContainerMountStoreError&) {
        return "store";
    } catch (const Error& e) {
        return "other " + e.domain();
    }
    // Reached only when the body returned normally. An exception outside the handled types is not
    // turned into a word; it leaves this function and fails the test.
    return "passed";
}

// Gives a test a journal file in a temporary folder and a migrator that works on it through the
// same store object the assertions read.
class RecoveryGuard : public ::testing::Test {
protected:
    // Writes the complete journal file directly, replacing what an earlier call left, so a test
    // can set up states without running the operations that lead to them.
    void journal(const std::vector<DataTransferRecord>& transfers) {
        Document document;
        document.schemaVersion = 9;
        document.transfers = transfers;
        ::mkdir((dir / "support").c_str(), 0700);
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
        // Reading the records back shows that they survive encoding unchanged. Without this, a
        // field lost on the way would look like a journal change to the guard and give a
        // misleading "changed".
        try {
            ASSERT_EQ(store.transfers(), transfers);
        } catch (const ContainerMountStoreError& e) {
            FAIL() << e.message();
        }
    }
    DataTransferRecord interrupted(const std::string& id) {
        DataTransferRecord t = mountMigration(dir / "Notes", id);
        t.phase = Phase::needsRecovery;
        t.recoverableReason = "interrupted";
        return t;
    }

    // Declaration order matters: the store takes its path from dir, and the migrator takes the
    // address of the store. Destruction runs the other way, so the migrator goes first and the
    // folder last.
    TempDir dir;
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::unique_ptr<Migrator> migrator = [this] {
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        c.homeDirectory = dir.path();
        return std::make_unique<Migrator>(c);
    }();
};

}  // namespace

TEST_F(RecoveryGuard, PassesOnlyTheJournalsOwnUnpausedRecordThatNothingBuildsOn) {
    const std::string path = dir / "Notes";
    const DataTransferRecord held = interrupted(opA);
    // Same operation, different phase: finding the operation ID in the journal is not enough for
    // the guard, the held record has to match in content too.
    DataTransferRecord later = held;
    later.phase = Phase::copying;
    // The decision is set on the held copy, while the journal in the cases below keeps the record
    // without it, so "paused" must come from the record passed in.
    DataTransferRecord kept = held;
    kept.cleanupDisposition = Disposition::keep;
    DataTransferRecord deferred = held;
    deferred.cleanupDisposition = Disposition::deferred;
    DataTransferRecord switched = held;
    switched.phase = Phase::awaitingUserVerification;
    switched.cleanupDisposition = Disposition::keep;
    // The successor gets other paths on purpose of the case: priorOperationID is then its one tie
    // to the held transfer, and the unrelated record below differs by lacking that tie.
    DataTransferRecord successor = interrupted(opB);
    successor.priorOperationID = std::string(opA);
    successor.originalPath = successor.activePath = successor.destinationPath = dir / "Other";
    DataTransferRecord unrelated = interrupted(opC);
    unrelated.originalPath = unrelated.activePath = unrelated.destinationPath = dir / "Third";

    struct Case {
        const char* what;
        std::vector<DataTransferRecord> journal;
        DataTransferRecord held;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the journal's own record", {held}, held, "passed"},
        {"beside an unrelated transfer", {held, unrelated}, held, "passed"},
        {"the journal holds a later form", {later}, held, "changed " + path},
        {"the journal no longer holds it", {unrelated}, held, "changed " + path},
        {"a later transfer builds on it", {held, successor}, held, "changed " + path},
        // The user's decision wins before the journal is read at all.
        {"kept by the user", {held}, kept, "paused"},
        {"deferred by the user", {held}, deferred, "paused"},
        {"kept after its switch", {held}, switched, "paused"},
        {"kept but gone from the journal", {}, kept, "paused"},
    };
    // Store and migrator are shared by the cases while journal() swaps the file beneath them, so a
    // guard that kept an earlier reading would answer for the wrong case.
    for (const auto& c : cases) {
        journal(c.journal);
        EXPECT_EQ(
            outcome([&] { ContainerVolumeMigrator::Recovery(migrator->volumes()).requireRecoveryJournal(c.held); }),
            c.expected)
            << c.what;
    }
    // The last case wrote an empty journal, so zero is the count it started with; a record added
    // by the guard would show here.
    EXPECT_EQ(store.transfers().size(), 0u) << "the guard changes nothing";
}

// Uncancelled, the kept record would give "paused" and the held one "passed". Both giving
// "cancelled" shows that cancellation is looked at before the user's decision and before the
// journal.
TEST_F(RecoveryGuard, ACancelledTaskStopsFirstAndAnUnreadableJournalPassesItsOwnError) {
    const DataTransferRecord held = interrupted(opA);
    journal({held});
    DataTransferRecord kept = held;
    kept.cleanupDisposition = Disposition::keep;
    {
        TaskContext context = TaskContext::capture();
        // The captured context gets a cancellation of its own, so cancelling it leaves the
        // surrounding one alone. The scope ends with the block, and the last check below runs
        // uncancelled.
        context.cancellation = TaskCancellation::make();
        context.cancellation->cancel();
        TaskContextScope scope(context);
        EXPECT_EQ(outcome([&] { ContainerVolumeMigrator::Recovery(migrator->volumes()).requireRecoveryJournal(kept); }),
                  "cancelled");
        EXPECT_EQ(outcome([&] { ContainerVolumeMigrator::Recovery(migrator->volumes()).requireRecoveryJournal(held); }),
                  "cancelled");
    }
    // Unreadable content must not be taken for a journal without the record: that would come out
    // as "changed" and hide the store's own error.
    writeFile(store.filePath(), "not a journal", 0600);
    EXPECT_EQ(outcome([&] { ContainerVolumeMigrator::Recovery(migrator->volumes()).requireRecoveryJournal(held); }),
              "store");
}

TEST(RecoveryErrorsTest, PausedReadsAsTheUsersDecision) {
    // The sentence is spelled out instead of looked up, so a change of wording has to be made here
    // as well.
    EXPECT_EQ(localizedDescription(RecoveryPaused()),
              "此操作已暂停，现有文件已保留。请在“处理异常”中点击“重试”后继续。");
}

TEST(OperationWasCancelled, TellsACancellationFromAFailureWhereverItIsKept) {
    const Error failure("Test", 1, "磁盘已满");
    const CancellationError cancelled;
    struct Case {
        const char* what;
        std::function<bool()> test;
        bool expected;
    };
    // Takes the error by value with its concrete type. The inner lambda runs after the table is
    // built, when the temporaries are gone, so it needs its own copy, and a copy as Error would
    // lose the derived type.
    auto of = [](auto error) { return [error] { return Migrator::Recovery::operationWasCancelled(error); }; };
    // Copy failures are followed inward, even when nested. Of an ownership rollback failure the
    // operation's error counts and the rollback's does not: (cancelled, failure) is true,
    // (failure, cancelled) is false. A switch failure stays a failure whatever it wraps.
    const std::vector<Case> cases = {
        {"the cancellation error", of(cancelled), true},
        {"any user-cancelled error of the file layer", of(Error(error_domain::cocoa, cocoa_code::userCancelled, "x")),
         true},
        {"a dismissed administrator prompt", of(DiskUtilityFailure::administratorPromptCancelled("diskutil")), true},
        {"a copy failure of a cancellation", of(MigrationError::copyFailed(cancelled)), true},
        {"a copy failure of a copy failure of a cancellation",
         of(MigrationError::copyFailed(MigrationError::copyFailed(cancelled))), true},
        {"a copy failure of a dismissed prompt",
         of(MigrationError::copyFailed(DiskUtilityFailure::administratorPromptCancelled("diskutil"))), true},
        {"an ownership rollback failure of a cancelled operation",
         of(MigrationError::ownershipRollbackFailed("/m", cancelled, failure)), true},
        {"an ownership rollback failure whose rollback was cancelled",
         of(MigrationError::ownershipRollbackFailed("/m", failure, cancelled)), false},
        {"a copy failure of a plain failure", of(MigrationError::copyFailed(failure)), false},
        {"a switch failure of a cancellation", of(MigrationError::switchFailed(cancelled)), false},
        {"a plain failure", of(failure), false},
        {"another disk failure", of(DiskUtilityFailure::timedOut("diskutil")), false},
        {"a refusal", of(DataOperationSafetyFailure::conflict("/x")), false},
        {"not one of the program's errors", of(std::runtime_error("boom")), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.test(), c.expected) << c.what;
}
