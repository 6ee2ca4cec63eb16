// The process is killed at every checkpoint of a move, in the middle of the
// copy and in the middle of the removal of the old copy; the next attempt
// always converges: the content is intact somewhere, the old path holds the
// original or the portal, nothing is undone after the switch, and in the end
// only the moved application and its portal remain. Also on external disks
// backed by ext4 and btrfs.
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

constexpr const char* kRootVariable = "MOORWICK_TRANSFER_CRASH_APP";
constexpr const char* kDestinationVariable = "MOORWICK_TRANSFER_CRASH_DESTINATION";
constexpr const char* kJournalVariable = "MOORWICK_TRANSFER_CRASH_JOURNAL";
constexpr const char* kBackVariable = "MOORWICK_TRANSFER_CRASH_BACK";

// Runs the move in a child process of this test binary with a fault point
// armed; returns its wait status.
int runKilledAt(const Fixture& f, const std::string& fault, bool back = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        if (back) ::setenv(kBackVariable, "1", 1);
        ::setenv(kRootVariable, f.app.c_str(), 1);
        ::setenv(kDestinationVariable, f.moved.c_str(), 1);
        ::setenv(kJournalVariable, f.store.directoryPath().c_str(), 1);
        ::execl("/proc/self/exe", "crash-child", "--gtest_filter=AppTransferCrash.DISABLED_ChildRunsTheMove",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

const char* const kFaults[] = {
    "transfer.intentSaved",          "transfer.stageCreated",   "treecopy.node-copied@3",
    "transfer.candidateCreated",     "transfer.sourceRecorded", "transfer.copied",
    "transfer.sourceSealChecked",    "transfer.verified",
    "transfer.beforeSwitch",         "transfer.switchIntentSaved", "transfer.destinationPublished",
    "transfer.stageCreated@2",       "transfer.portalPrepared", "transfer.entrySwitched",
    "transfer.committed",            "transfer.beforeCleanup",  "treecopy.removal.renamed",
    "transfer.afterCleanup",         "transfer.recordRemoved",
};

void runCrashMatrix(const std::string& externalFolder) {
    for (const char* fault : kFaults) {
        Fixture f(externalFolder.empty() ? std::string() : externalFolder + "/" + std::to_string(::getpid()) + "-" + fault);
        if (!externalFolder.empty()) shell("mkdir -p '" + f.external + "'");
        int status = runKilledAt(f, fault);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        f.expectOriginalOrPortal(fault);
        f.retryUntilDone(fault);
        f.expectMovedOut();
        if (!externalFolder.empty()) shell("rm -rf '" + f.external + "'");
    }
}

}  // namespace

TEST(AppTransferCrash, DISABLED_ChildRunsTheMove) {
    const char* app = std::getenv(kRootVariable);
    const char* destination = std::getenv(kDestinationVariable);
    const char* journal = std::getenv(kJournalVariable);
    if (!app || !destination || !journal) GTEST_SKIP() << "run by the crash tests only";
    AppTransferStore store{std::string(journal)};
    AppTransferTransaction transaction(linkPortalConfiguration(store));
    AppTransferRequest request;
    request.app.name = "Sample";
    request.app.path = app;
    request.destination = destination;
    request.portalKind = "wholeAppSymlink";
    if (std::getenv(kBackVariable)) {
        request.app.path = destination;
        request.destination = app;
        request.direction = AppTransferRecord::Direction::restore;
        request.mayReplaceDestination = true;
        request.portalKind.reset();
    }
    transaction.start(request);
}

TEST(AppTransferCrash, KilledAnywhereOnTheWayBackConverges) {
    const char* const faults[] = {
        "transfer.intentSaved",  "transfer.stageCreated",     "treecopy.node-copied@3", "transfer.candidateCreated",
        "transfer.sourceRecorded", "transfer.copied",         "transfer.sourceSealChecked",
        "transfer.verified",     "transfer.beforeSwitch",     "transfer.switchIntentSaved",
        "transfer.entrySwitched", "transfer.committed",       "transfer.beforeCleanup", "treecopy.removal.renamed",
        "transfer.afterCleanup", "transfer.recordRemoved",
    };
    for (const char* fault : faults) {
        Fixture f;
        f.transaction().start(f.out());
        int status = runKilledAt(f, fault, true);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        // The local place holds the portal or the application, and a whole copy exists somewhere.
        EXPECT_TRUE(linkTarget(f.app) == f.moved || isDirectory(f.app)) << fault;
        if (!isDirectory(f.app)) {
            EXPECT_TRUE(isDirectory(f.moved)) << fault << ": the external copy stays until the switch";
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto pending = f.store.inventory().records;
            if (pending.empty()) break;
            auto result = linkTarget(f.app) == f.moved ? f.transaction().start(f.back())
                                                       : f.transaction().resume(pending.front().operationID);
            EXPECT_TRUE(result.isSwitchComplete) << fault;
        }
        EXPECT_TRUE(f.store.inventory().records.empty()) << fault;
        EXPECT_TRUE(isDirectory(f.app)) << fault << ": the application is back";
        EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n") << fault;
        EXPECT_FALSE(AppTransferStore::exists(f.moved)) << fault << ": the external copy is removed";
        EXPECT_TRUE(hiddenItems(f.local).empty()) << fault;
        EXPECT_TRUE(hiddenItems(f.external).empty()) << fault;
    }
}

TEST(AppTransferCrash, KilledAnywhereOnTheWorldDiskConverges) { runCrashMatrix({}); }

TEST(AppTransferCrash, KilledAnywhereOnAnExt4DiskConverges) {
    auto folder = attachDisk("Transfer Ext4", "ext4");
    if (!folder) GTEST_SKIP() << "external disks need a sandbox world";
    runCrashMatrix(*folder);
}

// The disk the application moves to loses its power right after the process
// was killed in the copy and at each step around the source's record and
// seal: whatever of the copy had not reached the disk is gone, and the next
// attempts still end with the application moved whole.
TEST(AppTransferCrash, APowerCutOfTheDiskAfterAKillInTheCopyConverges) {
    const std::string disk = "Transfer Cut";
    auto folder = attachDisk(disk, "ext4");
    if (!folder) GTEST_SKIP() << "power cuts need a sandbox world";
    const char* const faults[] = {
        "treecopy.node-copied@3", "transfer.sourceRecorded", "transfer.copied",
        "transfer.sourceSealChecked", "transfer.verified",
    };
    for (const char* fault : faults) {
        Fixture f(*folder + "/" + std::to_string(::getpid()) + "-" + fault);
        shell("mkdir -p '" + f.external + "' && sync -f '" + f.external + "'");
        int status = runKilledAt(f, fault);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        ProcessCommandRunner runner;
        auto cut = runner.run(std::getenv("MOORWICK_HOST"), {"disk", "power-cut", disk}, 300);
        ASSERT_EQ(cut.status, 0) << "the power cut failed: " << cut.stderrText();
        f.expectOriginalOrPortal(fault);
        f.retryUntilDone(fault);
        f.expectMovedOut();
        shell("rm -rf '" + f.external + "'");
    }
}

TEST(AppTransferCrash, MovesOutAndBackOnABtrfsDisk) {
    auto folder = attachDisk("Transfer Btrfs", "btrfs");
    if (!folder) GTEST_SKIP() << "external disks need a sandbox world";
    Fixture f(*folder);
    f.transaction().start(f.out());
    f.expectMovedOut();
    auto back = f.transaction().start(f.back());
    EXPECT_TRUE(back.isSwitchComplete);
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    EXPECT_TRUE(isDirectory(f.app));
    EXPECT_FALSE(AppTransferStore::exists(f.moved));
    EXPECT_TRUE(hiddenItems(*folder).empty());
    EXPECT_TRUE(hiddenItems(f.local).empty());
}
