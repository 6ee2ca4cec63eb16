// The update guardian as it runs: the built program, installed as the user
// installs it, in its agent role, started by the world's launchd through its
// launch agent (or directly for the crash cases), taking over the failed
// update of a moved sample, ending on SIGTERM and when its bundle is moved,
// and recognised as ready only while its readiness record describes it.
#include "apps/relocation/AppMigrationService.hpp"
#include "core/l10n/Localization.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/InstalledProgram.hpp"
#include "tests/updates/support/ShipItWorld.hpp"
#include "updates/guardian/GuardianReadiness.hpp"
#include "updates/guardian/UpdateRecoveryAgent.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"
#include "updates/shipit/ShipItRecoveryMonitor.hpp"
#include "updates/shipit/ShipItTaskObserver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;
using Status = MigrationJob::Status;

std::string buildOf(const std::string& app) {
    return plist::Value::readFile(app + "/Contents/Info.plist").string("CFBundleVersion").value_or("");
}

std::string logOf(const std::string& data) {
    std::ifstream in(data + "/Moorwick_Log.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A report's text as the guardian shows it: in the interface language of
// the world's user, which this process shares.
std::string shown(const std::string& source, const std::vector<std::string>& arguments = {}) {
    return arguments.empty() ? localized(source) : localizedFormat(source, arguments);
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The guardian started directly, as launchd would start it.
pid_t startGuardian(const std::string& executable, const std::string& fault = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!fault.empty()) ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::execl(executable.c_str(), executable.c_str(), "--update-agent", nullptr);
        _exit(127);
    }
    return pid;
}

// Waits for the process to end; its wait status, or -1 when it did not end in time.
int waitEnd(pid_t pid) {
    int status = -1;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    return status;
}

struct GuardianWorld {
    std::string home = user_paths::home();
    std::string data = user_paths::applicationSupport();
    std::string caches = home + "/Library/Caches";
    std::string recoveryFolder = data + "/shipit-recovery";
    std::string local = home + "/Applications";
    std::string portal = local + "/Chatterbox.app";
    std::string library, target;
    // The program the user installed in /Applications, from where it may set up its launch agent.
    std::string program, bundle;
    TempDir scratch;
    AppTransferStore transfers{scratch / "journal"};

    bool ready() {
        if (ShipItWorld::volume().empty()) return false;
        library = ShipItWorld::volume() + "/Guardian-" + uuid_text::random().substr(0, 8);
        target = library + "/" + ShipItWorld::appName;
        // Each case starts from a home without an earlier case's sample, records or ShipIt job.
        shell("launchctl bootout " + shipItJob() + " >/dev/null 2>&1; rm -rf '" + portal + "' '" +
              shipit_updater::folderFor(caches, ShipItWorld::identifier) + "' '" + data + "'");
        for (const auto& folder : {data, caches, local, library}) makeDirectories(folder);
        program = installedProgram(MOORWICK_PROGRAM);
        bundle = bundleOf(program);
        ::setenv("MOORWICK_RESOURCES_DIR", (bundle + "/Contents/Resources").c_str(), 1);
        return true;
    }

    // The sample moved out by the relocation: its copy on the external disk,
    // its stub portal here and the pair in the portal records of the data folder.
    // The relocation service of the test process: its journal in the scratch
    // folder, no admission for the data folder (a test may not register).
    AppMigrationService relocation() {
        AppMigrationService::Options o;
        o.transferStore = &transfers;
        o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        o.writerAdmissionCheck = [] {};
        return AppMigrationService(o);
    }

    void moveOut() {
        ShipItWorld::makeApp(target, "1.0", "100", "MWTEST0001");
        relocation().createMacOSStubPortal(portal, target, false);
        AppSearchRecordStore scratchRecords(scratch / "records.json");
        scratchRecords.record("Chatterbox", portal, target, true, true);
        writeFile(data + "/" + AppSearchRecordStore::fileName, readFile(scratch / "records.json"));
    }

    // The application's updater stages the download; ShipIt's job runs the
    // install under launchd, fails across volumes and stays loaded, idle.
    shipit_updater::Staged offerUpdate(const std::string& team = "MWTEST0001") {
        const std::string download = scratch / ("download-" + uuid_text::random().substr(0, 6)) + "/" + ShipItWorld::appName;
        ShipItWorld::makeApp(download, "2.0", "200", team);
        const std::string shipIt = scratch / "ShipIt";
        shell("cp '" + std::string(MOORWICK_SAMPLE_SHIPIT) + "' '" + shipIt + "'");
        auto staged = shipit_updater::stage(caches, ShipItWorld::identifier, target, download, false);
        const std::string job = scratch / "shipit-job.plist";
        writeFile(job, plist::Value(plist::Dictionary{
                           {"Label", plist::Value(std::string(ShipItWorld::identifier) + ".ShipIt")},
                           {"ProgramArguments", plist::Value(plist::Array{plist::Value(shipIt), plist::Value("install"),
                                                                          plist::Value(staged.state)})},
                           {"RunAtLoad", plist::Value(true)}})
                           .serialize(plist::Format::xml));
        EXPECT_EQ(shell("launchctl bootstrap " + LaunchAgentTools::userDomain() + " '" + job + "'"), 0);
        EXPECT_TRUE(eventually([&] {
            return shipit_updater::readAll(staged.log).find("ShipIt quitting") != std::string::npos;
        })) << "ShipIt's attempt ran";
        return staged;
    }

    std::string shipItJob() const {
        return LaunchAgentTools::serviceTarget(std::string(ShipItWorld::identifier) + ".ShipIt");
    }

    std::optional<ShipItObservedTaskStore::Entry> entry() {
        auto entries = ShipItObservedTaskStore(recoveryFolder).entries();
        if (entries.empty()) return std::nullopt;
        return entries.back();
    }
    bool waitForEntry(Status status, const std::string& message) {
        return eventually([&] {
            auto e = entry();
            return e && e->status == status && e->message == message;
        });
    }

    // A recovery service of the test process on the same folders, for the
    // user's rollback (the test may not register as a writer of the data folder).
    std::shared_ptr<Recovery> recovery() {
        auto c = Recovery::Configuration::standard(AppSearchRecordStore(data + "/" + AppSearchRecordStore::fileName));
        c.writerAdmissionCheck = [] {};
        c.actions.refresh = [this](const AppSearchRecord& r) {
            if (!relocation().refreshExistingStubPortal(r.localPath, r.externalPath, true))
                throw Error(error_domain::cocoa, 512, "写入文件时发生未知错误。");
        };
        return std::make_shared<Recovery>(c);
    }
};

class UpdateGuardianAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
    }
    // A case that failed half-way leaves no guardian behind for the next one.
    void TearDown() override {
        shell("launchctl bootout --wait " +
              LaunchAgentTools::serviceTarget(UpdateRecoveryAgentInstaller::label) + " >/dev/null 2>&1");
        ::unlink(UpdateRecoveryAgentInstaller::definitionPath().c_str());
        // Only a child not yet waited for is still ours to end.
        for (pid_t pid : started)
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }
    pid_t start(const std::string& executable, const std::string& fault = {}) {
        pid_t pid = startGuardian(executable, fault);
        started.push_back(pid);
        return pid;
    }
    GuardianWorld g;
    std::vector<pid_t> started;
};

}  // namespace

TEST_F(UpdateGuardianAgent, SwitchedOffItEndsAtOnceWithoutTouchingTheDataFolder) {
    shell("rm -rf '" + g.data + "'");
    UserDefaults::standard().set(BackgroundAgentPreferences::updateGuardianKey, plist::Value(false));
    int status = waitEnd(start(g.program));
    UserDefaults::standard().remove(BackgroundAgentPreferences::updateGuardianKey);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(lpresent(g.data)) << "no log, no writer record, no readiness";
}

// The whole path of a failed update: the launch agent installed, the
// guardian ready under launchd, ShipIt failing at the moved copy, the
// guardian taking over, the program's task list showing it recovered, the
// user rolling back, and the guardian ending when it is switched off.
TEST_F(UpdateGuardianAgent, UnderLaunchdItTakesOverAMovedSamplesFailedUpdateAndTheUserRollsItBack) {
    g.moveOut();
    const std::string definition = UpdateRecoveryAgentInstaller::definitionPath();
    UpdateRecoveryAgentInstaller::synchronizeConfiguration(true, definition, g.program);
    std::optional<int32_t> guardian;
    ASSERT_TRUE(eventually([&] {
        guardian = LaunchAgentTools::runningServicePID(UpdateRecoveryAgentInstaller::label);
        return guardian && GuardianReadiness::matches(*guardian, g.program, g.data, buildOf(g.bundle));
    })) << "the guardian became ready";
    EXPECT_FALSE(GuardianReadiness::matches(*guardian, g.program, g.data, std::string("another build")));

    const ino_t original = inodeOf(g.target);
    auto staged = g.offerUpdate();
    ASSERT_TRUE(g.waitForEntry(Status::completed, shown("Moorwick 已成功接手并完成更新。"))) << logOf(g.data);
    auto done = *g.entry();
    EXPECT_EQ(done.result, MigrationJob::ObservedResult::recovered);
    EXPECT_EQ(done.worker->processID, *guardian);
    EXPECT_EQ(shortVersionOf(g.target), "2.0");
    auto recovery = g.recovery();
    auto receipt = recovery->readReceipt(recovery->receiptPath(done.candidate));
    ASSERT_TRUE(receipt.replacement);
    EXPECT_EQ(inodeOf(receipt.replacement->backup), original) << "the moved copy itself is kept as the backup";
    EXPECT_FALSE(lpresent(staged.state));
    EXPECT_NE(shell("launchctl print " + g.shipItJob() + " >/dev/null 2>&1"), 0) << "ShipIt's idle job was removed";

    // The program's task list mirrors the guardian's entry as a recovered job.
    NotificationCenter notifications;
    AppOperationState state(notifications);
    UserDefaults defaults(g.scratch / "defaults.plist");
    MigrationTaskCenter center(MigrationTaskHistoryStore(g.scratch / "history.json"), &state,
                               [this] { return std::make_unique<OperationLock>(g.scratch / "op.lock", [] {}); },
                               nullptr, &defaults);
    ShipItTaskObserver observer(ShipItObservedTaskStore(g.recoveryFolder), center, defaults,
                                [](const Recovery::Candidate&) {});
    observer.refresh();
    auto jobs = center.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->status(), Status::completed);
    EXPECT_EQ(jobs[0]->state().observedResult, MigrationJob::ObservedResult::recovered);
    EXPECT_EQ(jobs[0]->title(), shown("应用更新恢复") + " · Chatterbox");

    // The user's rollback, from the program (never started: it only rolls back).
    ShipItRecoveryMonitor::Options o;
    o.recovery = recovery;
    o.operationState = &state;
    o.taskCenter = &center;
    o.observedStore = ShipItObservedTaskStore(g.scratch / "observed");
    ShipItRecoveryMonitor app(o);
    app.rollback(done.candidate);
    auto rolledBack = ShipItObservedTaskStore(g.scratch / "observed").entries().at(0);
    EXPECT_EQ(rolledBack.message, shown("已回退至 %@，本次更新缓存和临时文件已清理。", {"1.0"}));
    EXPECT_EQ(rolledBack.result, MigrationJob::ObservedResult::rolledBack);
    EXPECT_EQ(shortVersionOf(g.target), "1.0");
    EXPECT_FALSE(lpresent(receipt.replacement->backup));

    // Switched off: launchd boots the job out and the guardian ends in order.
    UserDefaults::standard().set(BackgroundAgentPreferences::updateGuardianKey, plist::Value(false));
    UpdateRecoveryAgentInstaller::synchronizeConfiguration(false, definition, g.program);
    ASSERT_TRUE(eventually([&] { return ::kill(*guardian, 0) != 0; })) << "the guardian ended";
    UserDefaults::standard().remove(BackgroundAgentPreferences::updateGuardianKey);
    EXPECT_FALSE(lpresent(definition));
    EXPECT_TRUE(eventually([&] { return logOf(g.data).find("后台更新守护退出") != std::string::npos; }))
        << "log messages are written in the source language";
    EXPECT_FALSE(GuardianReadiness::matches(*guardian, g.program, g.data, buildOf(g.bundle)));
}

TEST_F(UpdateGuardianAgent, AKillAfterTheCopyIsReadyResumesWithoutCopyingAgain) {
    g.moveOut();
    g.offerUpdate();
    int status = waitEnd(start(g.program, "shipit.install.ready"));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed once the copy was ready";
    auto recovery = g.recovery();
    auto candidate = recovery->scanCandidates().candidates.at(0);
    auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));
    ASSERT_TRUE(receipt.ready && receipt.stageIdentity);
    EXPECT_EQ(shortVersionOf(g.target), "1.0") << "the moved copy is still in place";

    pid_t resumed = start(g.program);
    ASSERT_TRUE(g.waitForEntry(Status::completed, shown("Moorwick 已成功接手并完成更新。"))) << logOf(g.data);
    EXPECT_EQ(inodeOf(g.target), *receipt.stageIdentity->inode) << "the ready copy itself was switched in";
    ::kill(resumed, SIGTERM);
    ::kill(resumed, SIGTERM);
    status = waitEnd(resumed);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(occurrences(logOf(g.data), "后台更新守护退出"), 1) << "two SIGTERMs make one shutdown";
}

TEST_F(UpdateGuardianAgent, AForeignSignedUpdateIsRefusedTwiceAndRolledBackUntouched) {
    g.moveOut();
    const ino_t original = inodeOf(g.target);
    auto staged = g.offerUpdate("MWTEST0002");
    pid_t guardian = start(g.program);
    ASSERT_TRUE(g.waitForEntry(Status::completed, shown("新版签名校验失败，已自动回退至 %@。", {"1.0"}))) << logOf(g.data);
    EXPECT_EQ(g.entry()->result, MigrationJob::ObservedResult::rolledBack);
    EXPECT_EQ(inodeOf(g.target), original);
    EXPECT_FALSE(lpresent(staged.update));
    ::kill(guardian, SIGTERM);
    EXPECT_NE(waitEnd(guardian), -1);
}

TEST_F(UpdateGuardianAgent, MovingItsBundleEndsTheGuardian) {
    const std::string executable = installedProgram(g.program, g.home + "/Tools");
    const std::string copy = bundleOf(executable);
    pid_t guardian = start(executable);
    ASSERT_TRUE(eventually([&] { return GuardianReadiness::matches(guardian, executable, g.data, buildOf(copy)); }));
    writeFile(copy + "/Contents/Resources/note.txt", "a file written inside the bundle");
    ASSERT_EQ(::rename(copy.c_str(), (g.home + "/Tools/Moved.app").c_str()), 0);
    int status = waitEnd(guardian);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = logOf(g.data);
    EXPECT_NE(log.find("检测到 Moorwick 应用包已移动或替换，旧版后台更新守护退出"), std::string::npos);
    EXPECT_EQ(occurrences(log, "检测到 Moorwick 应用包已移动或替换"), 1) << "the file written inside did not end it";
    shell("rm -rf '" + g.home + "/Tools'");
}

// A new version put in place as the agent starts the old one (the old
// bundle removed, the new one renamed in): whether the guardian first looks
// while no file is there or once the new one is, it ends as for a later
// replacement, without a failure, for the agent to start the new one.
TEST_F(UpdateGuardianAgent, ABundleReplacedBeforeItsFirstLookEndsItWithoutAFailure) {
    const std::string executable = installedProgram(g.program, g.home + "/Tools");
    const std::string copy = bundleOf(executable);
    const std::string newer = bundleOf(installedProgram(g.program, g.home + "/Downloads"));
    const std::string replaced = "检测到 Moorwick 应用包已移动或替换，旧版后台更新守护退出";
    const int endedBefore = occurrences(logOf(g.data), replaced);
    int execed[2];
    ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
    pid_t guardian = ::fork();
    if (guardian == 0) {
        ::close(execed[0]);
        ::execl(executable.c_str(), executable.c_str(), "--update-agent", nullptr);
        _exit(127);
    }
    started.push_back(guardian);
    ::close(execed[1]);
    char byte = 0;
    EXPECT_EQ(::read(execed[0], &byte, 1), 0) << "the pipe closes as the guardian's program starts";
    ::close(execed[0]);
    ASSERT_EQ(shell("rm -rf '" + copy + "' && mv '" + newer + "' '" + copy + "'"), 0);
    int status = waitEnd(guardian);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << logOf(g.data);
    const std::string log = logOf(g.data);
    EXPECT_EQ(occurrences(log, replaced), endedBefore + 1) << log;
    EXPECT_EQ(log.find("无法确认更新守护启动时的进程身份"), std::string::npos) << log;
    shell("rm -rf '" + g.home + "/Tools'");
}

TEST(UpdateGuardianReplacement, TheBundleAroundTheExecutableIsWatchedWhenThereIsOne) {
    using Monitor = UpdateRecoveryAgent::ExecutableReplacementMonitor;
    EXPECT_EQ(Monitor::enclosingAppBundlePath("/Applications/Moorwick.app/Contents/MacOS/Moorwick"),
              "/Applications/Moorwick.app");
    EXPECT_EQ(Monitor::enclosingAppBundlePath("/Applications/Outer.APP/Contents/Helpers/Inner.app/Contents/MacOS/x"),
              "/Applications/Outer.APP/Contents/Helpers/Inner.app");
    EXPECT_EQ(Monitor::enclosingAppBundlePath("/usr/local/bin/moorwick"), std::nullopt);
    TempDir dir;
    writeFile(dir / "tool", "#!/bin/sh\n", 0755);
    auto monitor = Monitor::make(dir / "tool");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->watchedCount(), 1u) << "outside any .app only the executable itself";
    EXPECT_FALSE(monitor->isExecutableStillCurrent()) << "this process does not run that file";
    EXPECT_FALSE(Monitor::make(dir / "missing"));
}
