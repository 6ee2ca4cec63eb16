// The recovery monitor: takeovers run by themselves on a check, a refused
// download rolled back over three checks, every state reported as an
// observed task (and a task-center job where there is a center), triggers
// coalesced, the event stream retried with a growing delay, unfinished work
// reported on stop, and the user's rollback from a job.
#include "core/l10n/Localization.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/ApplicationEvents.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/updates/support/ShipItWorld.hpp"
#include "updates/shipit/ShipItRecoveryMonitor.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Monitor = ShipItRecoveryMonitor;
using Status = MigrationJob::Status;
using Recovery = ShipItUpdateRecovery;

struct Harness {
    ShipItWorld w;
    NotificationCenter notifications;
    NotificationCenter volumes;
    NotificationCenter applications;
    AppOperationState state{notifications};
    std::shared_ptr<Recovery> recovery;
    ShipItObservedTaskStore store{w.recoveryFolder};
    std::mutex mutex;
    std::vector<std::pair<std::string, LogDetails>> traces;
    std::vector<double> delays;
    std::atomic<int> checks{0};
    std::atomic<int> readiness{0};
    std::function<bool()> eventsRun = [] { return true; };
    std::unique_ptr<Monitor> monitor;

    Monitor::Options options() {
        Monitor::Options o;
        o.recovery = recovery;
        o.interval = 0.3;
        o.debounce = 0.05;
        o.eventLatency = 0.1;
        o.operationState = &state;
        o.volumeCenter = &volumes;
        o.applicationCenter = &applications;
        o.taskCenter = nullptr;
        o.observedStore = store;
        o.didCheck = [this] { ++checks; };
        o.didStartListening = [this] { ++readiness; };
        o.startEvents = [this](ShipItUpdateEventMonitor& events, const std::set<std::string>& ids) {
            return eventsRun() && events.start(ids);
        };
        o.logContext = [this](const std::string& message, const LogDetails& details, LogLevel) {
            std::lock_guard lock(mutex);
            traces.emplace_back(message, details);
        };
        o.didSchedule = [this](double delay) {
            std::lock_guard lock(mutex);
            delays.push_back(delay);
        };
        return o;
    }

    bool setUp() {
        if (!w.ready()) return false;
        w.moveOut();
        recovery = w.service();
        return true;
    }
    void make(const std::function<void(Monitor::Options&)>& edit = {}) {
        auto o = options();
        if (edit) edit(o);
        monitor = std::make_unique<Monitor>(o);
    }
    std::optional<ShipItObservedTaskStore::Entry> entry() {
        auto entries = store.entries();
        if (entries.empty()) return std::nullopt;
        return entries.back();
    }
    bool waitForEntry(Status status, const std::string& message) {
        return eventually([&] {
            auto e = entry();
            return e && e->status == status && e->message == message;
        });
    }
    int traced(const std::string& message) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(traces.begin(), traces.end(), [&](auto& t) { return t.first == message; }));
    }
};

}  // namespace

TEST(ShipItRecoveryMonitor, AStartedMonitorTakesAFailedUpdateOverAndReportsEveryState) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    h.w.offerUpdate("2.0", "200");
    h.make();
    h.monitor->start();
    ASSERT_TRUE(h.waitForEntry(Status::completed, localized("Moorwick 已成功接手并完成更新。")));
    auto done = *h.entry();
    EXPECT_EQ(done.result, MigrationJob::ObservedResult::recovered);
    EXPECT_FALSE(done.offersRollback);
    ASSERT_TRUE(done.worker);
    EXPECT_EQ(done.worker->processID, ::getpid());
    EXPECT_EQ(shortVersionOf(h.w.target), "2.0");
    EXPECT_TRUE(eventually([&] { return h.readiness.load() == 1; })) << "readiness published once the stream runs";
    EXPECT_TRUE(h.monitor->unfinishedKeys().empty());
    EXPECT_EQ(h.traced("更新守护监听名单已更新"), 1);
    h.monitor->stop(false);
    EXPECT_FALSE(h.monitor->isStarted());
}

TEST(ShipItRecoveryMonitor, ARefusedDownloadIsRememberedThenRolledBackOverTheNextChecks) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    const ino_t original = inodeOf(h.w.target);
    auto staged = h.w.offerUpdate("2.0", "200", "MWTEST0002");
    h.make();
    h.monitor->start();
    ASSERT_TRUE(h.waitForEntry(Status::completed, localizedFormat("新版签名校验失败，已自动回退至 %@。", {"1.0"})));
    EXPECT_EQ(h.entry()->result, MigrationJob::ObservedResult::rolledBack);
    EXPECT_EQ(inodeOf(h.w.target), original) << "the installed application was never touched";
    EXPECT_FALSE(lpresent(staged.update));
    h.monitor->stop(false);
}

TEST(ShipItRecoveryMonitor, TheFirstRefusalIsQueuedWithItsReasonAndTheIdentityIsKept) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    h.w.offerUpdate("2.0", "200", "MWTEST0002");
    h.make();
    auto candidate = h.w.candidate(*h.recovery);
    EXPECT_FALSE(h.monitor->recover(candidate, false));
    EXPECT_EQ(h.entry()->status, Status::queued);
    EXPECT_EQ(h.entry()->message, localized("新版签名校验失败。") + " " + localized("正在检查更新副本。"));
    EXPECT_TRUE(h.monitor->rejectedPackage(candidate.key()));
    EXPECT_EQ(h.monitor->unfinishedKeys(), std::set<std::string>{candidate.key()});

    // Another operation of the program makes it busy: the run waits without touching the state.
    auto id = h.state.beginOperation();
    ASSERT_TRUE(id);
    EXPECT_FALSE(h.monitor->recover(candidate, false));
    EXPECT_EQ(h.entry()->message, localized("等待更新器或其他操作结束。"));
    EXPECT_EQ(h.state.activeOperation(), id);
    h.state.finish(*id, false);
}

TEST(ShipItRecoveryMonitor, AFailedTakeoverIsShownWithLaterReportsUntilItCompletes) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    h.w.offerUpdate("2.0", "200");
    auto candidate = h.w.candidate(*h.recovery);
    // The portal refresh fails: the update is in place, the takeover not finished.
    auto config = h.w.configuration();
    config.actions.refresh = [](const AppSearchRecord&) { throw Error(error_domain::cocoa, 512, "写入文件时发生未知错误。"); };
    h.recovery = std::make_shared<Recovery>(config);
    h.make();
    EXPECT_FALSE(h.monitor->recover(candidate, false));
    auto failed = *h.entry();
    EXPECT_EQ(failed.status, Status::attention);
    EXPECT_TRUE(failed.offersRollback);
    EXPECT_EQ(failed.message, localizedFormat("接手失败：%@\n将自动重试，也可以回退更新。", {localized("写入文件时发生未知错误。")}));
    h.monitor->display(candidate, Status::running, "正在刷新本机启动入口。", std::nullopt, false);
    EXPECT_EQ(h.entry()->message, "正在刷新本机启动入口。\n" + failed.message);
    h.monitor->display(candidate, Status::completed, "done", std::nullopt, false);
    EXPECT_FALSE(h.monitor->failure(candidate.key()));
}

// The stage passes its checks, then one of its files is swapped before the
// switch: the takeover cannot finish. It is told once, as refused, with the
// old version in place and no rollback to offer, and the checks that follow
// pass it over without a word.
TEST(ShipItRecoveryMonitor, ATakeoverThatCannotFinishIsToldOnceAndNotTriedAgain) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    const ino_t original = inodeOf(h.w.target);
    h.w.offerUpdate("2.0", "200");
    bool swapped = false;
    h.w.fallback = [&] {
        for (const auto& e : std::filesystem::directory_iterator(h.w.library)) {
            const std::string name = e.path().filename();
            const std::string part = e.path().string() + "/Contents/Resources/part0.dat";
            if (swapped || name.rfind(".moorwick-shipit-", 0) != 0 || !lpresent(part)) continue;
            writeFile(part + ".new", "swapped in");
            std::filesystem::rename(part + ".new", part);
            swapped = true;
        }
        return Recovery::Activity::idle;
    };
    auto candidate = h.w.candidate(*h.recovery);
    h.make();
    EXPECT_TRUE(h.monitor->recover(candidate, false)) << "a refused takeover is settled";
    ASSERT_TRUE(swapped);
    const auto refused = *h.entry();
    EXPECT_EQ(refused.status, Status::attention);
    EXPECT_EQ(refused.message, localized("更新副本未通过校验，已保留原版本，不再自动接手这次更新。"));
    EXPECT_FALSE(refused.offersRollback);
    EXPECT_EQ(inodeOf(h.w.target), original);

    h.monitor->start();
    ASSERT_TRUE(eventually([&] { return h.checks.load() == 1; }));
    h.applications.post(workspace::notification::didTerminateApplication, ShipItWorld::identifier);
    ASSERT_TRUE(eventually([&] { return h.checks.load() == 2; }));
    h.monitor->stop(false);
    EXPECT_EQ(h.entry()->status, Status::attention);
    EXPECT_EQ(h.entry()->message, refused.message) << "nothing more is said of it";
    EXPECT_EQ(inodeOf(h.w.target), original);
}

TEST(ShipItRecoveryMonitor, TriggersInABurstMakeOneCheck) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    h.make([](Monitor::Options& o) { o.debounce = 0.5; });
    h.monitor->start();
    ASSERT_TRUE(eventually([&] { return h.checks.load() == 1 && h.monitor->isListenerReady(); }));
    {
        std::lock_guard lock(h.mutex);
        h.delays.clear();
    }
    h.volumes.post(workspace::notification::didMount, "/Volumes/X");
    h.volumes.post(workspace::notification::didUnmount, "/Volumes/X");
    h.applications.post(workspace::notification::didTerminateApplication, ShipItWorld::identifier);
    ASSERT_TRUE(eventually([&] { return h.checks.load() == 2; }));
    // A quitting application that is not watched is no trigger; the records revision is.
    h.applications.post(workspace::notification::didTerminateApplication, "com.example.unwatched");
    auto id = h.state.beginOperation();
    h.state.finish(*id, true);
    ASSERT_TRUE(eventually([&] { return h.checks.load() == 3; }));
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.delays, (std::vector<double>{0.5, 0.5, 0.5, 0.5})) << "three triggers and the revision";
}

TEST(ShipItRecoveryMonitor, AStreamThatDoesNotRunIsRetriedWithADoublingDelay) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    std::atomic<int> attempts{0};
    h.eventsRun = [&] { return ++attempts > 5; };
    h.make([](Monitor::Options& o) {
        o.startupRetryDelay = 0.01;
        o.startupRetryCap = 0.04;
    });
    h.monitor->start();
    ASSERT_TRUE(eventually([&] { return h.monitor->isListenerReady(); }));
    h.monitor->stop(false);
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.delays, (std::vector<double>{0, 0.01, 0.02, 0.04, 0.04, 0.04}));
    EXPECT_EQ(h.readiness.load(), 1);
}

TEST(ShipItRecoveryMonitor, AnIdenticalSkipIsLoggedOnceAndAgainWhenItChanges) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    auto staged = h.w.offerUpdate("1.0", "100");  // not newer: skipped
    h.make();
    h.monitor->start();
    ASSERT_TRUE(eventually([&] { return h.checks.load() >= 1; }));
    h.monitor->requestCheck(0);
    ASSERT_TRUE(eventually([&] { return h.checks.load() >= 2; }));
    EXPECT_EQ(h.traced("跳过 ShipIt 更新候选"), 1);
    shipit_updater::appendLog(staged.log, "ShipIt quitting");
    h.monitor->requestCheck(0);
    ASSERT_TRUE(eventually([&] { return h.traced("跳过 ShipIt 更新候选") == 2; })) << "a changed fingerprint";
    h.monitor->stop(false);
}

TEST(ShipItRecoveryMonitor, StoppingReportsWhatIsUnfinished) {
    const std::string failure =
        localizedFormat("接手失败：%@\n将自动重试，也可以回退更新。", {localized("无法在此环境中运行该可执行文件。")});
    struct Case {
        bool disabledByUser;
        bool failedBefore;
        Status status;
        std::string message;
    } cases[] = {
        {true, false, Status::cancelled, localizedFormat("更新守护已关闭。「%@」仍待恢复，重新开启守护后将继续检查。", {"Chatterbox"})},
        {false, false, Status::attention, localized("上次运行时更新接手未结束，等待检查更新现场。")},
        {true, true, Status::attention, failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Harness h;
        if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
        h.w.offerUpdate();
        // The application keeps running, so the takeover waits; a probe may first fail.
        std::atomic<int> probes{0};
        h.w.fallback = [&, failing = c.failedBefore] {
            if (failing && probes++ == 0) throw Error(error_domain::cocoa, 3586, "无法在此环境中运行该可执行文件。");
            return Recovery::Activity::applicationRunning;
        };
        h.make();
        auto key = h.w.candidate(*h.recovery).key();
        h.monitor->start();
        ASSERT_TRUE(eventually([&] {
            return h.monitor->unfinishedKeys().count(key) && (!c.failedBefore || h.monitor->failure(key));
        }));
        h.monitor->stop(c.disabledByUser);
        EXPECT_TRUE(h.monitor->unfinishedKeys().empty());
        auto last = *h.entry();
        EXPECT_EQ(last.status, c.status);
        EXPECT_EQ(last.message, c.message);
        EXPECT_EQ(last.offersRollback, c.status == Status::attention);
    }
}

TEST(ShipItRecoveryMonitor, TheUsersRollbackFromAJobRestoresThePreviousVersion) {
    Harness h;
    if (!h.setUp()) GTEST_SKIP() << "needs a world that can attach an external disk";
    h.w.offerUpdate("2.0", "200");
    UserDefaults defaults{h.w.dir / "defaults.plist"};
    const std::string lockFile = h.w.dir / "operation.lock";
    MigrationTaskCenter center(MigrationTaskHistoryStore(h.w.dir / "history.json"), &h.state,
                               [lockFile] { return std::make_unique<OperationLock>(lockFile, [] {}); }, nullptr,
                               &defaults);
    h.make([&](Monitor::Options& o) { o.taskCenter = &center; });
    auto candidate = h.w.candidate(*h.recovery);
    ASSERT_TRUE(h.monitor->recover(candidate, false));
    auto jobs = center.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->title(), localized("应用更新恢复") + " · Chatterbox");
    EXPECT_EQ(jobs[0]->observedKey, candidate.key());
    EXPECT_TRUE(jobs[0]->resources.paths.count(h.w.target));
    EXPECT_TRUE(jobs[0]->resources.paths.count(h.w.portal));

    // While another operation runs the rollback is refused and offered again.
    auto id = h.state.beginOperation();
    h.monitor->rollback(candidate);
    EXPECT_EQ(h.entry()->message, localized("更新器或其他操作仍在运行，请稍后重试回退。"));
    EXPECT_TRUE(h.entry()->offersRollback);
    h.state.finish(*id, false);

    h.monitor->rollback(candidate);
    EXPECT_EQ(h.entry()->status, Status::completed);
    EXPECT_EQ(h.entry()->message, localizedFormat("已回退至 %@，本次更新缓存和临时文件已清理。", {"1.0"}));
    EXPECT_EQ(h.entry()->result, MigrationJob::ObservedResult::rolledBack);
    EXPECT_EQ(shortVersionOf(h.w.target), "1.0");
    EXPECT_TRUE(h.monitor->isSuppressed(candidate.key())) << "the cycle no longer takes it over";
    EXPECT_EQ(center.jobs()[0]->status(), Status::completed);
}
