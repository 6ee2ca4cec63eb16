/*
 * Exercises AppUpdateController from download to quit, with fakes in place of the package
 * download, the installer process and the program's termination. The fixture's `dependencies()`
 * supplies callbacks that count calls and read switches such as `launchFails` when they run, so
 * one controller can go through failure and success in turn. Steps the controller posts wait in
 * `MainQueue` until the test thread pumps them, and a preparation waits at a gate until
 * `release()` opens it or the task is cancelled; a test can therefore look at a state in between.
 * The last test uses the standard dependencies and a real launchd job instead.
 */
#include "updates/AppUpdateController.hpp"

#include "core/agents/LaunchAgentTools.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/UpdateLogging.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;
namespace fsys = std::filesystem;

namespace {

// The interface thread of the test: steps posted from any thread, run by `pump`.
class MainQueue {
public:
    // Steps keep the order they were posted in. The notification wakes a pump waiting on an empty
    // queue before its 50 ms are over.
    void post(std::function<void()> step) {
        std::lock_guard guard(lock_);
        steps_.push_back(std::move(step));
        changed_.notify_all();
    }
    // Runs posted steps until `done` holds (or a generous limit passes).
    bool pumpUntil(const std::function<bool()>& done, double seconds = 60) {
        // The limit is checked only when a 50 ms wait finds no step, so one long step or a queue
        // that keeps filling can run past it. If `done` holds at once, no step runs, and steps
        // left over stay for the next pump.
        const double end = systemUptime() + seconds;
        while (!done()) {
            std::function<void()> step;
            {
                std::unique_lock guard(lock_);
                if (!changed_.wait_for(guard, std::chrono::milliseconds(50), [&] { return !steps_.empty(); })) {
                    if (systemUptime() > end) return false;
                    continue;
                }
                // The step is taken out under the lock but run after its release. A step may post
                // another one, and `post` takes the same non-recursive mutex, so running it here
                // could deadlock.
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            step();
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> steps_;
};

// Counts as running until `exit` is called, by the test or through `terminate`. Both run the
// termination handler on the calling thread, so a handler set by then has finished when they
// return.
class FakeInstaller : public InstallerProcess {
public:
    int32_t processIdentifier() const override { return 4242; }
    bool isRunning() const override { return running; }
    void terminate() override { exit(143); }
    void setTerminationHandler(std::function<void(int)> h) override { handler = std::move(h); }
    // Gives 0 whatever status `exit` received; only the termination handler is told the status.
    int waitUntilExit() override {
        std::unique_lock guard(lock);
        EXPECT_TRUE(test::eventuallyUnder(changed, guard, [&] { return !running.load(); })) << "the process never ended";
        return 0;
    }
    void exit(int status) {
        {
            // `running` changes under the mutex the waiter uses, so the change cannot fall between
            // the waiter's check and its sleep and lose the notification.
            std::lock_guard guard(lock);
            running = false;
        }
        changed.notify_all();
        // Called with the mutex released, because a handler that calls `waitUntilExit` would lock
        // it again on this thread.
        if (handler) handler(status);
    }
    // Atomic because `isRunning` reads it without the mutex.
    std::atomic<bool> running{true};
    std::function<void(int)> handler;
    std::mutex lock;
    std::condition_variable changed;
};

class UpdateControllerTest : public ::testing::Test {
protected:
    // The callbacks keep a pointer to the fixture, so a controller must not outlive it. The tests
    // hold theirs as locals, which end before the fixture does.
    AppUpdateController::Dependencies dependencies() {
        AppUpdateController::Dependencies d;
        d.operations = &operations;
        // A real lock on a file in the scratch folder, so a test can hold the same file itself and
        // see the installation refused.
        d.makeOperationLock = [this] {
            return std::make_unique<OperationLock>(scratch / "operation.lock", [] {});
        };
        // The update is recorded before the failure switch is read, so `launched` also lists
        // attempts that threw. Each success makes a new fake, and `installer` refers to the latest
        // one.
        d.launchInstaller = [this](const PreparedAppUpdate& u) -> std::shared_ptr<InstallerProcess> {
            launched.push_back(u);
            if (launchFails) throw AppUpdateError(AppUpdateError::Case::changed);
            installer = std::make_shared<FakeInstaller>();
            return installer;
        };
        d.suspendUpdateAgent = [this] {
            ++suspensions;
            return true;
        };
        d.resumeUpdateAgent = [this] { ++resumptions; };
        // Answers within the call: a null exception pointer stands for an accepted quit, and
        // `quitFails` turns the answer into `quitBlocked`.
        d.requestTermination = [this](std::function<void(std::exception_ptr)> done) {
            ++terminationRequests;
            done(quitFails ? std::make_exception_ptr(AppUpdateError(AppUpdateError::Case::quitBlocked)) : nullptr);
        };
        d.resolvePackage = [](const AppUpdateInfo& u, UpdateChannel) { return u; };
        d.prepare = [this](const AppUpdateInfo& u, const std::string& destination, const std::function<void(double)>& progress) {
            progress(0.5);
            {
                std::unique_lock guard(gate);
                // Cancellation ends the wait too; otherwise a cancelled download would sit here
                // until the wait gives up.
                EXPECT_TRUE(test::eventuallyUnder(opened, guard, [&] { return released || TaskContext::isTaskCancelled(); }))
                    << "the preparation was never released";
                // An open gate wins over a cancellation: the task is asked only if the wait ended
                // without a release.
                if (!released) TaskContext::checkCancellation();
            }
            if (prepareFails) throw AppUpdateError(AppUpdateError::Case::checksum);
            // Counted past the failure switch, so a failed preparation uses no number: the first
            // success gives `ws-1`, the next `ws-2`. The folder is really created, which lets the
            // tests look for its removal.
            const std::string workspace = scratch / ("ws-" + std::to_string(++workspaces));
            fsys::create_directories(workspace + "/Moorwick.app");
            return PreparedAppUpdate{workspace, destination, "1:1", "1:2", u.version};
        };
        d.destination = [this] { return std::optional<std::string>(scratch / "Moorwick.app"); };
        d.postToMain = [this](std::function<void()> step) { main.post(std::move(step)); };
        return d;
    }
    void release() {
        {
            std::lock_guard guard(gate);
            released = true;
        }
        opened.notify_all();
    }
    AppUpdateInfo update() const {
        AppUpdateInfo u;
        u.version = "2.7.0";
        return u;
    }
    // Downloads to the prepared state.
    void prepareOne(AppUpdateController& c) {
        // Closed before the download starts, because an earlier call left the gate open and the
        // preparation would otherwise pass it without waiting.
        released = false;
        c.download(update(), UpdateChannel::official);
        release();
        ASSERT_TRUE(main.pumpUntil([&] { return !c.isPreparing(); }));
        // An ASSERT in a helper returns from the helper only; the calling test goes on after it.
        ASSERT_TRUE(c.prepared());
    }

    // Declared first and so destroyed last: the folder is still there while the other members go.
    TempDir scratch;
    NotificationCenter notifications;
    // Built from `notifications`, which has to stay declared above it.
    AppOperationState operations{notifications};
    MainQueue main;
    std::mutex gate;
    std::condition_variable opened;
    bool released = false;
    bool prepareFails = false, launchFails = false, quitFails = false;
    int workspaces = 0, suspensions = 0, resumptions = 0, terminationRequests = 0;
    std::vector<PreparedAppUpdate> launched;
    std::shared_ptr<FakeInstaller> installer;
};

}  // namespace

TEST_F(UpdateControllerTest, DownloadPublishesProgressAndThePreparedUpdate) {
    AppUpdateController c(dependencies());
    c.download(update(), UpdateChannel::official);
    EXPECT_TRUE(c.isPreparing());
    EXPECT_EQ(c.version(), "2.7.0");
    // The preparation stands at the gate after reporting 0.5, so the value holds while the next
    // download is tried.
    ASSERT_TRUE(main.pumpUntil([&] { return c.progress() == 0.5; }));
    c.download(update(), UpdateChannel::github);  // ignored while one runs
    release();
    ASSERT_TRUE(main.pumpUntil([&] { return !c.isPreparing(); }));
    ASSERT_TRUE(c.prepared());
    // Had the ignored call started a preparation of its own, the count would be 2.
    EXPECT_EQ(workspaces, 1);
    EXPECT_FALSE(c.errorMessage());

    // Cancelled: back to idle, and the preparation is stopped.
    AppUpdateController d(dependencies());
    // The first part left the gate open. Closed again, it keeps this preparation waiting, so the
    // cancellation meets it in progress.
    released = false;
    d.download(update(), UpdateChannel::official);
    d.cancel();
    EXPECT_FALSE(d.isPreparing());
    // The condition never holds, so this runs whatever the cancelled task still posts for about
    // half a second. A late result that overwrote the idle state would show in the checks below.
    main.pumpUntil([] { return false; }, 0.5);
    EXPECT_FALSE(d.prepared());
    EXPECT_FALSE(d.errorMessage()) << "a cancelled download reports nothing";

    // A failure is reported in the user's terms.
    prepareFails = true;
    AppUpdateController e(dependencies());
    e.download(update(), UpdateChannel::official);
    release();
    ASSERT_TRUE(main.pumpUntil([&] { return !e.isPreparing(); }));
    EXPECT_EQ(e.errorMessage(), AppUpdateError::message(AppUpdateError(AppUpdateError::Case::checksum)));
    // The version stays after a failure, whereas `cancel` clears it, as the next test checks.
    EXPECT_EQ(e.version(), "2.7.0");
}

TEST_F(UpdateControllerTest, PreparedWorkspacesAreRemovedInTheBackgroundInOrder) {
    AppUpdateController c(dependencies());
    EXPECT_FALSE(c.finishBeforeTerminating([] {})) << "nothing to finish";
    prepareOne(c);
    const std::string first = c.prepared()->workspace;
    prepareOne(c);  // the first is discarded
    const std::string second = c.prepared()->workspace;
    // `cancel` drops the prepared state at once while the folders go in the background, so the
    // controller is checked straight away and the disk only after `waitForCleanups`.
    c.cancel();
    EXPECT_FALSE(c.prepared());
    EXPECT_FALSE(c.version());
    c.waitForCleanups();
    EXPECT_FALSE(fsys::exists(first));
    EXPECT_FALSE(fsys::exists(second));

    prepareOne(c);
    const std::string third = c.prepared()->workspace;
    bool replied = false;
    // True means the quit has to wait for the callback. Pumping the main queue lets it arrive, and
    // `ws-3` must be gone by then.
    EXPECT_TRUE(c.finishBeforeTerminating([&] { replied = true; }));
    ASSERT_TRUE(main.pumpUntil([&] { return replied; }));
    EXPECT_FALSE(fsys::exists(third)) << "the reply comes after the removal";
}

TEST_F(UpdateControllerTest, InstallationClaimsTheProgramAndGivesEverythingBackWhenItStops) {
    AppUpdateController c(dependencies());
    prepareOne(c);
    // A copy, so the later comparisons with `c.prepared()` show whether the controller kept the
    // update unchanged through the stops below.
    const PreparedAppUpdate prepared = *c.prepared();

    // Another operation runs: refused, busy state untouched.
    const auto other = operations.beginOperation();
    ASSERT_TRUE(other);
    c.install(prepared);
    EXPECT_EQ(c.errorMessage(), localized("还有任务尚未结束"));
    EXPECT_EQ(operations.activeOperation(), other);
    operations.finish(*other, false);

    // The operation lock is held elsewhere: refused, busy state free again.
    {
        // `flock` locks belong to the open file description, not to the process, so this
        // descriptor conflicts with one the controller opens in the same process. Closing it frees
        // the lock for the installations below.
        const int held = ::open((scratch / "operation.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        c.install(prepared);
        EXPECT_EQ(c.errorMessage(), localized("其他程序正在处理磁盘，请稍后重试。"));
        EXPECT_FALSE(operations.isBusy());
        ::close(held);
    }

    // The installer cannot start after the guardian was taken out: it comes back.
    launchFails = true;
    c.install(prepared);
    EXPECT_FALSE(c.isInstalling());
    EXPECT_FALSE(operations.isBusy());
    // Still 1 after three attempts: the two refusals above ended before the guardian was touched.
    EXPECT_EQ(suspensions, 1);
    EXPECT_EQ(resumptions, 1);
    EXPECT_EQ(c.errorMessage(), updateErrorDescription(AppUpdateError(AppUpdateError::Case::changed)));

    // Started: busy with the token, the quit is asked for once older clean-ups ended.
    launchFails = false;
    c.install(prepared);
    ASSERT_TRUE(c.isInstalling());
    EXPECT_EQ(operations.activeOperation(), c.installToken());
    EXPECT_FALSE(c.installationBlocked()) << "the installation alone does not block itself";
    // The fake accepts the quit, yet the test program goes on running, so the installation stays
    // active until its installer ends.
    ASSERT_TRUE(main.pumpUntil([&] { return terminationRequests == 1; }));
    EXPECT_FALSE(c.errorMessage());

    // The installer ends while the program still runs: stopped, prepared update kept.
    installer->exit(1);
    ASSERT_TRUE(main.pumpUntil([&] { return !c.isInstalling(); }));
    EXPECT_EQ(c.errorMessage(), updateErrorDescription(AppUpdateError(AppUpdateError::Case::quitBlocked)));
    EXPECT_EQ(c.prepared(), prepared);
    EXPECT_FALSE(operations.isBusy());
    // One resumption for the failed launch, one for this stop.
    EXPECT_EQ(resumptions, 2);

    // The quit is refused: the installer is stopped and the reason shown.
    quitFails = true;
    c.install(prepared);
    ASSERT_TRUE(main.pumpUntil([&] { return !c.isInstalling(); }));
    EXPECT_FALSE(installer->isRunning()) << "the installer was asked to stop";
    EXPECT_EQ(c.errorMessage(), AppUpdateError::message(AppUpdateError(AppUpdateError::Case::quitBlocked)));
    EXPECT_TRUE(fsys::exists(prepared.workspace)) << "the workspace stays for another attempt";
    EXPECT_FALSE(operations.isBusy());
    // The shell's own quit request is used; the quit handling meets other work
    // while it waits and stops the installation. A late answer changes nothing.
    std::function<void(std::exception_ptr)> pending;
    // Keeping the answer instead of giving it holds the installation at the point where it waits
    // for the quit.
    c.setRequestTermination([&](std::function<void(std::exception_ptr)> done) { pending = std::move(done); });
    c.install(prepared);
    ASSERT_TRUE(main.pumpUntil([&] { return bool(pending); }));
    // One request came from the installation whose installer exited, one from the refused quit.
    EXPECT_EQ(terminationRequests, 2) << "the standard request is no longer asked";
    c.stopInstallationForBlockedQuit();
    // Checked without pumping, since the stop takes effect within the call.
    EXPECT_FALSE(c.isInstalling());
    EXPECT_FALSE(installer->isRunning());
    EXPECT_EQ(c.errorMessage(), updateErrorDescription(AppUpdateError(AppUpdateError::Case::quitBlocked)));
    EXPECT_EQ(c.prepared(), prepared);
    EXPECT_FALSE(operations.isBusy());
    // A null answer stands for an accepted quit, but the installation it belongs to is already
    // over.
    pending(nullptr);
    EXPECT_FALSE(c.isInstalling());
}

// The standard steps around an installation take the update guardian out of
// the world's launchd and hand the resumption to what the program installed.
TEST(UpdateGuardianAroundAnInstallation, TheStandardStepsSuspendTheGuardianAndResumeThroughTheProgram) {
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    // Bootstrapping a job changes the launchd domain of the user who runs the test, so this goes
    // ahead only where the variable is exactly 1.
    if (!sandbox || std::string(sandbox) != "1") GTEST_SKIP() << "the world's launchctl is needed";
    test::TempDir dir;
    const std::string definition = dir / "guardian.plist";
    // `RunAtLoad` starts the job when it is bootstrapped and the long sleep keeps it alive, so the
    // suspension meets a running job and not merely a loaded definition.
    test::writeFile(definition, plist::Value(plist::Dictionary{{"Label", UpdateRecoveryAgentInstaller::label},
                                                               {"ProgramArguments", plist::Array{"/bin/sleep", "600"}},
                                                               {"RunAtLoad", true}})
                                    .serialize(plist::Format::xml));
    const std::string target = LaunchAgentTools::serviceTarget(UpdateRecoveryAgentInstaller::label);
    ASSERT_EQ(LaunchAgentTools::runLaunchctl({"bootstrap", LaunchAgentTools::userDomain(), definition}), 0);
    auto standard = AppUpdateController::Dependencies::standard();
    EXPECT_TRUE(standard.suspendUpdateAgent()) << "a loaded guardian is taken out";
    // launchctl itself is asked, so the check does not rest on what `suspendUpdateAgent` returned.
    EXPECT_EQ(LaunchAgentTools::runLaunchctl({"print", target}), LaunchAgentTools::notLoadedStatus);
    EXPECT_EQ(::access(definition.c_str(), F_OK), 0) << "its definition stays for the resumption";
    EXPECT_FALSE(standard.suspendUpdateAgent()) << "nothing to take out the second time";

    int resumed = 0;
    standard.resumeUpdateAgent();  // nothing installed yet: nothing happens
    // The setter is static, so the resumption is not tied to `standard`. This one refers to a
    // local counter and is cleared after use, before the counter goes away.
    AppUpdateController::setUpdateAgentResumption([&] { ++resumed; });
    standard.resumeUpdateAgent();
    AppUpdateController::setUpdateAgentResumption({});
    EXPECT_EQ(resumed, 1);
}
