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

// Runs the move in a child process of this test binary with a fault point
// armed; returns its wait status.
int runKilledAt(const Fixture& f, const std::string& fault) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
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
    "transfer.candidateCreated",     "transfer.copied",         "transfer.verified",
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

std::optional<std::string> attachDisk(const std::string& name, const std::string& backing) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host) return std::nullopt;
    ProcessCommandRunner runner;
    auto r = runner.run(host, {"disk", "attach", name, "--size", "512M", "--backing", backing}, 300);
    EXPECT_EQ(r.status, 0) << "attaching a " << backing << " disk failed: " << r.stderrText();
    if (r.status != 0) return std::nullopt;
    std::string folder = "/Volumes/" + name + "/Applications";
    shell("mkdir -p '" + folder + "'");
    return folder;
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
    transaction.start(request);
}

TEST(AppTransferCrash, KilledAnywhereOnTheWorldDiskConverges) { runCrashMatrix({}); }

TEST(AppTransferCrash, KilledAnywhereOnAnExt4DiskConverges) {
    auto folder = attachDisk("Transfer Ext4", "ext4");
    if (!folder) GTEST_SKIP() << "external disks need a sandbox world";
    runCrashMatrix(*folder);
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
