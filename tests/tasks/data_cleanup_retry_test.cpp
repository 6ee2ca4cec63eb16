// A person's retry of a link migration whose old copy could not be removed
// because a folder inside it belongs to root: the retry runs as a task-center
// job through the data stage, asks for the administrator once, and ends with
// the copy gone and the record closed; nothing a program says to itself
// reaches the job's message.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/data/links/RootOwnedRetainedCopy.hpp"
#include "tests/tasks/OwnTaskCenter.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(DataCleanupRetry, ARootOwnedFolderInTheOldCopyIsRemovedByTheRetryJob) {
    if (!worldAdministratorApproves()) GTEST_SKIP() << "needs the world's root and administrator prompt";
    AsTheProgram asTheProgram;
    RootOwnedRetainedCopy f("Cache");
    ASSERT_NO_THROW(WriterAdmission::prepareForWrite(f.journalFolder));
    TempDir dir;

    DataTransferMaintenance::Services services;
    services.store = &f.store;
    services.operationLockFile = dir / "operation.lock";
    services.writerAdmissionCheck = [] {};
    services.collectVolumeStates = [](ContainerMountStore&) {};
    services.makeMover = [&f](bool allowsAdministratorPrompt) { return f.mover(allowsAdministratorPrompt); };

    // The automatic pass may not ask: the removal fails and says whose folder it is.
    const int launches = dataCleanupHelperLaunches();
    const auto automatic = DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);
    ASSERT_EQ(automatic.size(), 1u);
    EXPECT_TRUE(f.copyLeft());
    ASSERT_TRUE(f.store.transfer(f.operationID));
    EXPECT_EQ(f.store.transfer(f.operationID)->phase, R::Phase::cleanupRequested);
    EXPECT_EQ(dataCleanupHelperLaunches(), launches);

    DataTransferMaintenance::install(services);
    OwnTaskCenter own(dir.path(), *services.operationLockFile);
    MigrationTaskCenter& center = own.center;
    DataTransferMaintenance::submitRetry(center, localized("继续处理"), f.operationID);
    center.waitForWorkers();
    OperationMaintenance::installStages({});
    const auto jobs = center.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->status(), MigrationJob::Status::completed) << jobs[0]->message();
    EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1) << "the administrator was asked once";
    f.expectClosedWithTheLiveDataWhole();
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
