// The pending-items sheet's retry of a folder moved by link whose old copy
// holds a folder of root's: the retry runs through the program's own data
// movers, and the administrator mode it asks for is the built program started
// again as root. It ends with the copy gone, or with a failure in the
// person's words; a programmer's message never ends it.
#include "app/ProgramServices.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/data/links/RootOwnedRetainedCopy.hpp"
#include "tests/tasks/OwnTaskCenter.hpp"
#include "ui/tasks/DataTaskRecoveryModel.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The words of a standard library's failure, which no person may read.
bool readsLikeAProgrammersMessage(const std::string& text) {
    for (const char* word : {"bad_function_call", "std::", "basic_string", "bad_optional_access", "map::at"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// While this lives the person dismisses the administrator's password prompt;
// after it, the world's root (which the fixtures use) approves again.
struct PersonDeclinesThePassword {
    PersonDeclinesThePassword() {
        ProcessCommandRunner runner;
        const auto r = runner.run(std::getenv("MOORWICK_HOST"), {"policy", "elevation", "cancel"}, 60);
        EXPECT_EQ(r.status, 0) << "the world's prompt was not set to decline: " << r.stderrText();
    }
    ~PersonDeclinesThePassword() { worldAdministratorApproves(); }
};

// The sheet's two retries: of the one record, and of every pending item.
const struct SheetRetry {
    const char* name;
    bool one;
} sheetRetries[] = {{"the record's own retry", true}, {"the retry of every pending item", false}};

// The data stage as the program installs it, over the test's journal.
DataTransferMaintenance::Services programDataStage(RootOwnedRetainedCopy& f, const TempDir& dir) {
    DataTransferMaintenance::Services data;
    data.store = &f.store;
    data.makeMigrator = [&f](bool interactive) { return program_services::dataVolumeMigrator(interactive, &f.store); };
    data.makeMover = [&f](bool allows) { return program_services::dataFolderMover(allows, &f.store); };
    data.operationLockFile = dir / "operation.lock";
    data.writerAdmissionCheck = [] {};
    data.collectVolumeStates = [](ContainerMountStore&) {};
    return data;
}

// The sheet's retry, of one item or of every item, run to its end by a task center of the test's own.
std::shared_ptr<MigrationJob> retryFromTheSheet(const DataTransferMaintenance::Services& data, const TempDir& dir,
                                                ContainerMountStore& store, const std::optional<std::string>& one) {
    DataTransferMaintenance::install(data);
    OwnTaskCenter own(dir.path(), *data.operationLockFile);
    TaskViewServices services;
    services.center = &own.center;
    services.operationState = &own.state;
    services.store = &store;
    {
        DataTaskRecoveryModel model(nullptr, services);
        model.submitRetry(one);
        own.center.waitForWorkers();
    }
    OperationMaintenance::installStages({});
    const auto jobs = own.center.jobs();
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? nullptr : jobs[0];
}

TEST(PendingItemsRetry, TheOldCopyWithRootsFolderIsRemovedThroughTheProgramsAdministratorMode) {
    if (!worldAdministratorApproves()) GTEST_SKIP() << "needs the world's root and administrator prompt";
    AsTheProgram asTheProgram;
    for (const auto& retry : sheetRetries) {
        SCOPED_TRACE(retry.name);
        RootOwnedRetainedCopy f("Cache");
        ASSERT_NO_THROW(WriterAdmission::prepareForWrite(f.journalFolder));
        TempDir dir;

        const DataTransferMaintenance::Services data = programDataStage(f, dir);

        // The automatic pass may not ask: the removal fails, the record waits for the person.
        const int launches = dataCleanupHelperLaunches();
        ASSERT_EQ(DataTransferMaintenance::finishDataOperations(data, false, std::nullopt).size(), 1u);
        ASSERT_TRUE(f.copyLeft());
        ASSERT_EQ(dataCleanupHelperLaunches(), launches);

        const auto job = retryFromTheSheet(data, dir, f.store, retry.one ? std::optional(f.operationID) : std::nullopt);
        ASSERT_TRUE(job);
        EXPECT_FALSE(readsLikeAProgrammersMessage(job->message())) << job->message();
        EXPECT_EQ(job->status(), MigrationJob::Status::completed) << job->message();
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1) << "the administrator was asked once";
        f.expectClosedWithTheLiveDataWhole();
    }
}

TEST(PendingItemsRetry, ARetryWhoseAdministratorPasswordIsNotGivenEndsCancelledWithTheItemStillListed) {
    if (!worldAdministratorApproves()) GTEST_SKIP() << "needs the world's root and administrator prompt";
    AsTheProgram asTheProgram;
    for (const auto& retry : sheetRetries) {
        SCOPED_TRACE(retry.name);
        RootOwnedRetainedCopy f("Cache");
        ASSERT_NO_THROW(WriterAdmission::prepareForWrite(f.journalFolder));
        TempDir dir;
        const int launches = dataCleanupHelperLaunches();
        PersonDeclinesThePassword declining;
        const auto job = retryFromTheSheet(programDataStage(f, dir), dir, f.store,
                                           retry.one ? std::optional(f.operationID) : std::nullopt);
        ASSERT_TRUE(job);
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1) << "the administrator was asked once";
        EXPECT_EQ(job->status(), MigrationJob::Status::cancelled)
            << "nothing was removed, yet the job reads: " << job->message();
        EXPECT_EQ(job->message(), localizedDescription(CancellationError::administratorDeclined()));
        EXPECT_TRUE(f.copyLeft()) << "the old copy stays where it was";
        const auto record = f.store.transfer(f.operationID);
        ASSERT_TRUE(record) << "the record stays in the journal";
        EXPECT_FALSE(record->retainedCopyRemovedAt);
        const auto listed = DataTaskRecoveryModel::select(f.store.recordsForInspection(), std::nullopt, true, f.store);
        EXPECT_TRUE(std::any_of(listed.items.begin(), listed.items.end(),
                                [&](const PendingItem& item) { return item.operationID == f.operationID; }))
            << "the item stays listed among the pending items";
    }
}

}  // namespace

// The administrator mode is the built program's, started as root in place of
// this executable.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == PrivilegedAppTransfer::dataCleanupSwitch) {
        std::vector<char*> arguments(argv, argv + argc + 1);
        std::string program = MOORWICK_PROGRAM;
        arguments[0] = program.data();
        ::execv(program.c_str(), arguments.data());
        std::perror("execv");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const auto* unit = ::testing::UnitTest::GetInstance();
    constexpr int skipped = 77;  // a case skipped, or none ran: reported as skipped
    return unit->skipped_test_count() > 0 || unit->test_to_run_count() == 0 ? skipped : 0;
}
