// The maintenance pass: one pass at a time that later triggers join, the
// throttle of the retry trigger, the stages in their order and what their
// failures become, and quitting while a pass runs.
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tests/support/TempDir.hpp"

#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Warnings = OperationMaintenance::Warnings;

namespace {

// A gate that opens once and stays open, so it does not matter whether open() or wait() comes
// first. The tests use it to hold a pass in the middle while they look at the state around it.
class Latch {
public:
    void open() {
        // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
        // then go to sleep.
        std::lock_guard lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // A gate that stays shut is reported as a test failure, and the waiting thread then goes
        // on and can still be joined.
        EXPECT_TRUE(test::eventuallyUnder(condition_, lock, [&] { return open_; })) << "the gate never opened";
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Plays the application stage from tables keyed by operation id, which a test fills before the
// pass. An id found in no table is retried and succeeds without a message.
class FakeRecovery : public ApplicationTransferRecovery {
public:
    std::optional<Error> inspectionFailure;
    Inspection inspection;
    std::map<std::string, std::string> dispositions;
    std::map<std::string, std::optional<std::string>> results;
    std::map<std::string, Error> failures;
    std::set<std::string> faultyRetries;  // fail with a standard library's error
    bool faultyRetirement = false;
    std::vector<std::string> retried;
    int retirements = 0;

    Inspection pendingTransferInspection() override {
        if (inspectionFailure) throw *inspectionFailure;
        return inspection;
    }
    // A returned text is the reason why the transfer must wait; nullopt leaves it free to be
    // retried.
    std::optional<std::string> retryDisposition(const PendingTransfer& t) override {
        auto it = dispositions.find(t.operationID);
        return it == dispositions.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::string> retryTransfer(const std::string& id) override {
        // Recorded before anything is thrown, so the list holds attempts and not just successes.
        retried.push_back(id);
        if (auto it = failures.find(id); it != failures.end()) throw it->second;
        if (faultyRetries.count(id)) throw std::out_of_range("map::at");
        // An unknown id gets a fresh nullopt from operator[], meaning the retry worked and has
        // nothing to report.
        return results[id];
    }
    std::vector<std::string> retireUnrecoverableTransfers() override {
        // Counted before the throw, so a failing retirement still shows that this step was
        // reached.
        ++retirements;
        if (faultyRetirement) throw Error("Test", 7, "归档失败");
        return {"已归档一条无法恢复的记录"};
    }
};

// Gives an empty string when the log cannot be read, for instance before it exists, so its size
// can serve as the starting offset of a later search.
std::string logText() {
    AppLogger::shared().drain();
    try {
        return readFile(AppLogger::shared().logFilePath());
    } catch (...) {
        return {};
    }
}

class MaintenanceTest : public ::testing::Test {
protected:
    // The stages are installed for the whole process, not for one object. Without this reset the
    // next test would run lambdas whose captured locals are gone.
    void TearDown() override { OperationMaintenance::installStages({}); }
    // Declared before the state that is built from it, so it is destroyed after it.
    NotificationCenter notifications;
    AppOperationState state{notifications};
};

}  // namespace

TEST_F(MaintenanceTest, CallsCloseTogetherShareOnePass) {
    Latch release;
    std::atomic<int> passes{0};
    OperationMaintenance maintenance(
        [&] {
            ++passes;
            release.wait();
            return Warnings{"同一份结果"};
        },
        &state);
    std::shared_ptr<DataTransferProgress> seen[2];
    Warnings results[2];
    std::thread first([&] { results[0] = maintenance.run(0, [&](const auto& p) { seen[0] = p; }); });
    // The second caller may start only once the first pass is running, or it could begin the pass
    // itself. EXPECT fits here because returning from the test with a joinable thread would
    // terminate the program.
    EXPECT_TRUE(test::eventually([&] { return maintenance.isRunning(); })) << "the first pass never started";
    Latch secondJoined;
    std::thread second([&] {
        // The interval of 60 does not matter while a pass runs: the call joins it. The observer is
        // called on joining, before the pass ends, and that is what opens the gate.
        results[1] = maintenance.run(60, [&](const auto& p) {
            seen[1] = p;
            secondJoined.open();
        });
    });
    // Without this wait the pass could end before the second call arrives. That call would then
    // fall within its interval and return no warnings instead of the shared ones.
    secondJoined.wait();
    EXPECT_TRUE(state.isBusy()) << "a running pass keeps the program busy";
    // Busy and blocking are separate states: the pass holds up a quit but leaves the window
    // usable.
    EXPECT_FALSE(state.blocksInteraction());
    release.open();
    first.join();
    second.join();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(seen[0], seen[1]) << "every observer gets the pass's one progress object";
    EXPECT_EQ(seen[0]->snapshot().stage, DataTransferStage::recovering);
    EXPECT_FALSE(state.isBusy());
}

TEST_F(MaintenanceTest, TheRetryTriggerIsThrottledAndTheOthersAreNot) {
    std::atomic<int> passes{0};
    // A clock the test moves by hand, read through the lambda below, so that a minute passes
    // without sleeping.
    OperationMaintenance::Clock::time_point now{std::chrono::hours(24 * 365 * 50)};
    OperationMaintenance maintenance(
        [&] {
            ++passes;
            return Warnings{};
        },
        &state, [&] { return now; });
    // With no finished pass there is nothing to measure the interval from, which is why the first
    // call runs even with 60.
    EXPECT_FALSE(maintenance.lastFinishedAt());
    maintenance.run(60);
    EXPECT_EQ(passes, 1) << "the first call after launch always runs";
    EXPECT_TRUE(maintenance.run(60).empty());
    EXPECT_EQ(passes, 1) << "a retry within the interval runs nothing";
    // An interval of 0 switches the throttle off, even at the same instant. The pass also sets a
    // new finish time, from which the next steps count.
    maintenance.run(0);
    EXPECT_EQ(passes, 2);
    now += std::chrono::seconds(59);
    maintenance.run(60);
    EXPECT_EQ(passes, 2) << "59 seconds after the last pass is still within the interval";
    // Now exactly 60 seconds since the last pass, so the limit itself is enough to run. It also
    // shows that the call refused at 59 seconds did not restart the interval.
    now += std::chrono::seconds(1);
    maintenance.run(60);
    EXPECT_EQ(passes, 3) << "once the interval has passed the retry runs";
}

TEST_F(MaintenanceTest, AQuitWaitsForThePass) {
    Latch release;
    OperationMaintenance maintenance([&] {
        release.wait();
        return Warnings{};
    }, &state);
    std::thread pass([&] { maintenance.run(0); });
    EXPECT_TRUE(test::eventually([&] { return maintenance.isRunning(); })) << "the pass never started";
    std::atomic<bool> answered{false};
    // True means that the quit has to wait and that the callback is kept for later; the pass is
    // still held by the gate, so it cannot have been called yet.
    EXPECT_TRUE(state.finishBeforeTerminating([&] { answered = true; }));
    EXPECT_FALSE(answered);
    release.open();
    // Once run() has returned the callback must already have been called, so no further waiting is
    // needed after the join.
    pass.join();
    EXPECT_TRUE(answered) << "the quit is answered when the pass ends";
}

TEST_F(MaintenanceTest, TheStagesRunInOrderAndTheirFailuresBecomeWarnings) {
    std::vector<std::string> order;
    auto recovery = std::make_shared<FakeRecovery>();
    // Each transfer takes its own way: A is retried and leaves a message, B has a reason to wait,
    // C throws, and D succeeds silently.
    recovery->inspection.transfers = {{"A", "Alpha"}, {"B", "Beta"}, {"C", "Gamma"}, {"D", "Delta"}};
    recovery->inspection.issueMessages = {"一条记录无法读取。"};
    recovery->dispositions["B"] = "等待用户处理";
    recovery->results["A"] = "旧副本待清理。";
    recovery->failures.emplace("C", Error("Test", 5, "复制失败"));
    OperationMaintenance::installStages(
        {[&](bool interactive, const std::optional<std::string>& id) {
             order.push_back(interactive ? "data interactive" : "data");
             // An automatic pass concerns no single operation, so it hands over no id.
             if (!interactive) {
                 EXPECT_FALSE(id);
             }
             return Warnings{"数据卷需要连接"};
         },
         recovery,
         [&](double lockTimeout) {
             order.push_back("signatures");
             EXPECT_EQ(lockTimeout, 15);
             return Warnings{};
         }});
    Warnings warnings = OperationMaintenance::performMaintenance();
    EXPECT_EQ(order, (std::vector<std::string>{"data", "signatures"}));
    EXPECT_EQ(recovery->retried, (std::vector<std::string>{"A", "C", "D"})) << "a transfer with a reason waits";
    // Warnings keep the order of the stages: data, unreadable records, retries, retirement. C's
    // error gets the transfer's name in front, while A's message stands as it is. B and D add
    // nothing.
    EXPECT_EQ(warnings, (Warnings{"数据卷需要连接", "一条记录无法读取。", "旧副本待清理。", "Gamma: 复制失败",
                                  "已归档一条无法恢复的记录"}));
    const std::string log = logText();
    EXPECT_NE(log.find("操作自动收尾尚未完成"), std::string::npos);
    EXPECT_NE(log.find("Gamma: 复制失败"), std::string::npos);

    // The failing inspection costs only the application stage. Its message becomes a warning, the
    // retries and the retirement are skipped, and the count of one below is still from the first
    // pass.
    recovery->inspectionFailure = Error("Test", 6, "无法读取应用转移记录");
    recovery->retried.clear();
    order.clear();
    warnings = OperationMaintenance::performMaintenance();
    EXPECT_EQ(warnings, (Warnings{"数据卷需要连接", "无法读取应用转移记录"}));
    EXPECT_TRUE(recovery->retried.empty());
    EXPECT_EQ(recovery->retirements, 1) << "nothing is retired without an inventory";
    EXPECT_EQ(order.back(), "signatures") << "the signature stage still runs";

    // Asking for one operation runs the data stage alone and interactively: a single warning comes
    // back, and no signature stage follows in the order.
    EXPECT_EQ(OperationMaintenance::runManagedDataOperations("E0000000-0000-0000-0000-000000000000").size(), 1u);
    EXPECT_EQ(order.back(), "data interactive");
}

TEST_F(MaintenanceTest, APassWithoutWarningsWritesNoEntry) {
    // The log is shared with the other tests, so the search below starts behind what was already
    // written.
    const std::string before = logText();
    EXPECT_TRUE(OperationMaintenance::performMaintenance().empty()) << "no stage installed, nothing to finish";
    EXPECT_EQ(logText().find("操作自动收尾尚未完成", before.size()), std::string::npos);
}

TEST_F(MaintenanceTest, AFailingStageKeepsWhatTheOthersFoundAndTheLaterStagesRun) {
    // The text shown for an exception that is not the program's own Error. Its what() would mean
    // nothing to the user, so it must not appear among the warnings.
    const std::string internal = localized("程序内部出错，此任务已停止，数据未受影响。请导出诊断信息并反馈。");
    enum class Fault { dataThrowsStandardError, dataThrowsError, retirementFails, oneRetryThrowsStandardError,
                       signaturesThrow };
    const struct {
        const char* what;
        Fault fault;
        // The whole list in stage order, so a case fails when a later stage is lost as well as
        // when the faulty one is reported wrongly.
        Warnings expected;
    } cases[] = {
        {"the data stage fails with a standard library's error", Fault::dataThrowsStandardError,
         {internal, "旧副本待清理。", "已归档一条无法恢复的记录", "签名备份待整理"}},
        {"the data stage fails with an error of the program", Fault::dataThrowsError,
         {"数据记录无法读取", "旧副本待清理。", "已归档一条无法恢复的记录", "签名备份待整理"}},
        {"the retirement fails after the retries", Fault::retirementFails,
         {"数据卷需要连接", "旧副本待清理。", "归档失败", "签名备份待整理"}},
        {"one retry fails with a standard library's error", Fault::oneRetryThrowsStandardError,
         {"数据卷需要连接", "Alpha: " + internal, "Beta 待清理。", "已归档一条无法恢复的记录", "签名备份待整理"}},
        {"the signature stage fails", Fault::signaturesThrow,
         {"数据卷需要连接", "旧副本待清理。", "已归档一条无法恢复的记录", internal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto recovery = std::make_shared<FakeRecovery>();
        recovery->inspection.transfers = {{"A", "Alpha"}, {"B", "Beta"}};
        recovery->results["A"] = "旧副本待清理。";
        // A still has a result in the table, but the fake throws before looking it up. B gets a
        // message only here, to show that the retries go on after A's failure.
        if (c.fault == Fault::oneRetryThrowsStandardError) {
            recovery->faultyRetries.insert("A");
            recovery->results["B"] = "Beta 待清理。";
        }
        recovery->faultyRetirement = c.fault == Fault::retirementFails;
        bool signaturesRan = false;
        OperationMaintenance::installStages(
            {[&](bool, const std::optional<std::string>&) -> Warnings {
                 if (c.fault == Fault::dataThrowsStandardError) throw std::runtime_error("vector::_M_range_check");
                 if (c.fault == Fault::dataThrowsError) throw Error("Test", 8, "数据记录无法读取");
                 return {"数据卷需要连接"};
             },
             recovery,
             [&](double) -> Warnings {
                 signaturesRan = true;
                 if (c.fault == Fault::signaturesThrow) throw std::logic_error("bad_function_call");
                 return {"签名备份待整理"};
             }});
        const std::string before = logText();
        // Through the pass itself, as the window starts it.
        OperationMaintenance maintenance({}, &state);
        // The pass function was left empty, so run() carries out the installed stages. No
        // exception of theirs may escape it; each one has to come back as a warning.
        EXPECT_EQ(maintenance.run(0), c.expected);
        EXPECT_TRUE(signaturesRan) << "the signature stage was skipped";
        EXPECT_EQ(recovery->retirements, 1) << "the application stage was skipped";
        const std::string log = logText();
        // Every case leaves warnings, so each pass must write its own entry. Searching from the
        // earlier size keeps the entry of the previous case from counting.
        EXPECT_NE(log.find("操作自动收尾尚未完成", before.size()), std::string::npos) << "no entry of the unfinished pass";
    }
}
