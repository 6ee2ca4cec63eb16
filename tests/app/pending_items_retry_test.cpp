// The pending-items sheet's retry of a folder moved by link whose old copy
// holds a folder of root's: the retry runs through the program's own data
// movers, and the administrator mode it asks for is the built program started
// again as root. It ends with the copy gone, or with a failure in the
// person's words; a programmer's message never ends it.
#include "app/ProgramServices.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/data/links/RootOwnedRetainedCopy.hpp"
#include "tests/tasks/OwnTaskCenter.hpp"
#include "ui/tasks/DataTaskRecoveryModel.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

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

TEST(PendingItemsRetry, TheOldCopyWithRootsFolderIsRemovedThroughTheProgramsAdministratorMode) {
    if (!worldAdministratorApproves()) GTEST_SKIP() << "needs the world's root and administrator prompt";
    AsTheProgram asTheProgram;
    const struct {
        const char* name;
        bool one;
    } retries[] = {{"the record's own retry", true}, {"the retry of every pending item", false}};
    for (const auto& retry : retries) {
        SCOPED_TRACE(retry.name);
        RootOwnedRetainedCopy f("Cache");
        ASSERT_NO_THROW(WriterAdmission::prepareForWrite(f.journalFolder));
        TempDir dir;

        // The data stage as the program installs it, over the test's journal.
        DataTransferMaintenance::Services data;
        data.store = &f.store;
        data.makeMigrator = [&f](bool interactive) { return program_services::dataVolumeMigrator(interactive, &f.store); };
        data.makeMover = [&f](bool allows) { return program_services::dataFolderMover(allows, &f.store); };
        data.operationLockFile = dir / "operation.lock";
        data.writerAdmissionCheck = [] {};
        data.collectVolumeStates = [](ContainerMountStore&) {};

        // The automatic pass may not ask: the removal fails, the record waits for the person.
        const int launches = dataCleanupHelperLaunches();
        ASSERT_EQ(DataTransferMaintenance::finishDataOperations(data, false, std::nullopt).size(), 1u);
        ASSERT_TRUE(f.copyLeft());
        ASSERT_EQ(dataCleanupHelperLaunches(), launches);

        DataTransferMaintenance::install(data);
        OwnTaskCenter own(dir.path(), *data.operationLockFile);
        MigrationTaskCenter& center = own.center;
        TaskViewServices services;
        services.center = &center;
        services.operationState = &own.state;
        services.store = &f.store;
        {
            DataTaskRecoveryModel model(nullptr, services);
            model.submitRetry(retry.one ? std::optional(f.operationID) : std::nullopt);
            center.waitForWorkers();
        }
        OperationMaintenance::installStages({});
        const auto jobs = center.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_FALSE(readsLikeAProgrammersMessage(jobs[0]->message())) << jobs[0]->message();
        EXPECT_EQ(jobs[0]->status(), MigrationJob::Status::completed) << jobs[0]->message();
        EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1) << "the administrator was asked once";
        f.expectClosedWithTheLiveDataWhole();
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
