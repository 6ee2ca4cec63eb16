// The synchronization state the views watch: requests folded into one more
// run, the last error shown and logged, the update guardian's readiness
// followed with its back-off and its exit, and the quit's wait.
#include "agents/AppLibraryAgentSync.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/processes/ProcessExitWatch.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

namespace {

// The interface thread of the test: steps posted from any thread, each due
// after its delay, run by `pumpUntil` on the test's own thread.
class MainQueue {
public:
    // The key is the absolute uptime at which the step is due, so the first entry of the multimap
    // is the next to run; steps due at the same instant keep the order they were posted in.
    void post(double seconds, std::function<void()> step) {
        std::lock_guard guard(lock_);
        steps_.emplace(systemUptime() + seconds, std::move(step));
        changed_.notify_all();
    }
    // Returns true as soon as `done` holds and false once `limit` seconds have passed. Each turn
    // runs at most one step and then asks `done` again, so steps still queued when it holds stay
    // for a later pump.
    bool pumpUntil(const std::function<bool()>& done, double limit = 60) {
        const double end = systemUptime() + limit;
        while (!done()) {
            if (systemUptime() > end) return false;
            std::function<void()> step;
            {
                std::unique_lock guard(lock_);
                // Waits 10 ms at most even without a post, because `done` often depends on state
                // another thread changes without notifying this queue.
                changed_.wait_for(guard, std::chrono::milliseconds(10));
                if (steps_.empty() || steps_.begin()->first > systemUptime()) continue;
                // The step leaves the queue under the lock but runs after its release; a step that
                // posts another would otherwise lock the same mutex twice.
                step = std::move(steps_.begin()->second);
                steps_.erase(steps_.begin());
            }
            step();
        }
        return true;
    }
    // Runs what is due for a while, whatever happens.
    void pumpFor(double seconds) {
        const double end = systemUptime() + seconds;
        pumpUntil([&] { return systemUptime() > end; }, seconds + 5);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::multimap<double, std::function<void()>> steps_;
};

// A synchronization that runs until the test lets it end.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    int released = 0;
    int entered = 0;
    // Each run draws a number and leaves once that many releases were given: the second run waits
    // for `released` to reach 2. A release given before its run arrives is kept. The 60-second
    // limit keeps a forgotten release from blocking the run for good.
    void pass() {
        std::unique_lock guard(lock);
        const int mine = ++entered;
        opened.wait_for(guard, std::chrono::seconds(60), [&] { return released >= mine; });
    }
    void release() {
        {
            std::lock_guard guard(lock);
            ++released;
        }
        opened.notify_all();
    }
    int count() {
        std::lock_guard guard(lock);
        return entered;
    }
    // Lets every run that came so far end.
    void releaseEntered() {
        {
            std::lock_guard guard(lock);
            // Raises the permits to the runs that have arrived and no further, so polling it gives
            // later runs nothing in advance. The maximum keeps releases already granted: 3
            // released and 2 entered stays 3.
            released = std::max(released, entered);
        }
        opened.notify_all();
    }
};

std::string logText() {
    AppLogger::shared().drain();
    const std::string file = AppLogger::shared().settings().fileSet().mainCurrent;
    return ::access(file.c_str(), F_OK) == 0 ? test::readFile(file) : std::string();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class AgentSyncTest : public ::testing::Test {
protected:
    // The functions capture the fixture, so a synchronization made from them has to be gone before
    // it is. The tests keep theirs in a local variable, which is destroyed first.
    AppLibraryAgentSync::Dependencies dependencies() {
        AppLibraryAgentSync::Dependencies d;
        d.synchronize = [this] {
            gate.pass();
            // Read after the gate and cleared by the exchange, so one `failing = true` fails
            // exactly one run: the next to leave the gate.
            if (failing.exchange(false)) throw Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, "同步出错");
        };
        // Answers are used up from the front; with the list empty the probe finds no guardian.
        // Misses are counted too.
        d.probe = [this]() -> std::optional<int32_t> {
            std::lock_guard guard(probeLock);
            ++probes;
            if (answers.empty()) return std::nullopt;
            auto answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        d.updateGuardianEnabled = [this] { return guardianEnabled; };
        d.selfUpdateIsInstalling = [] { return false; };
        d.postToMain = [this](double seconds, std::function<void()> step) { main.post(seconds, std::move(step)); };
        d.watchExit = process_exit_watch::start;
        d.uptime = systemUptime;
        return d;
    }
    int probeCount() {
        std::lock_guard guard(probeLock);
        return probes;
    }
    MainQueue main;
    Gate gate;
    std::atomic<bool> failing{false};
    bool guardianEnabled = true;
    std::mutex probeLock;
    int probes = 0;
    std::vector<std::optional<int32_t>> answers;
};

}  // namespace

TEST_F(AgentSyncTest, RequestsDuringARunAreAnsweredByExactlyOneMore) {
    guardianEnabled = false;
    AppLibraryAgentSync sync(dependencies());
    sync.selectionDidChange();
    EXPECT_TRUE(sync.isSynchronizing());
    // The first run has to be inside the gate before the next requests come, so that they surely
    // fall during it.
    ASSERT_TRUE(main.pumpUntil([&] { return gate.count() == 1; }));
    for (int i = 0; i < 3; ++i) sync.selectionDidChange();
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return gate.count() == 2; })) << "one more run for the three requests";
    EXPECT_TRUE(sync.isSynchronizing());
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return !sync.isSynchronizing(); }));
    // Leaves time for a third run, which would raise the gate's count to 3.
    main.pumpFor(0.3);
    EXPECT_EQ(gate.count(), 2);
    EXPECT_EQ(probeCount(), 0) << "the guardian is switched off: nobody asks for it";
    EXPECT_FALSE(sync.guardianReady());
    EXPECT_FALSE(sync.guardianRetrying());
}

TEST_F(AgentSyncTest, TheLastRunDecidesTheErrorAndEachFailureIsLoggedOnce) {
    guardianEnabled = false;
    AppLibraryAgentSync sync(dependencies());
    // The log is shared by the process, so the test compares with the number of lines found at its
    // start.
    const size_t logged = count(logText(), "同步后台代理设置失败");
    failing = true;
    sync.selectionDidChange();
    ASSERT_TRUE(main.pumpUntil([&] { return gate.count() == 1; }));
    sync.selectionDidChange();
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return gate.count() == 2; }));
    EXPECT_TRUE(sync.errorMessage().has_value()) << "the failure shows while the repetition runs";
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return !sync.isSynchronizing(); }));
    EXPECT_EQ(sync.errorMessage(), std::nullopt) << "the repetition succeeded";
    EXPECT_EQ(count(logText(), "同步后台代理设置失败"), logged + 1);

    failing = true;
    sync.selectionDidChange();
    // This permit is number 3 and serves the third run even if it has not reached the gate yet.
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return !sync.isSynchronizing(); }));
    ASSERT_TRUE(sync.errorMessage().has_value());
    EXPECT_NE(sync.errorMessage()->find("同步出错"), std::string::npos);
}

TEST_F(AgentSyncTest, TheGuardiansReadinessIsFollowedWithABackOffAndItsExit) {
    // A guardian process of the test's own, to be found and to end.
    const pid_t guardian = ::fork();
    ASSERT_GE(guardian, 0);
    if (guardian == 0) {
        ::pause();
        ::_exit(0);
    }
    // Two misses, then the child's pid; the fourth probe meets an empty list and misses again.
    answers = {std::nullopt, std::nullopt, guardian};
    AppLibraryAgentSync sync(dependencies());
    sync.selectionDidChange();
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return probeCount() == 1; }));
    main.pumpFor(0.2);
    EXPECT_FALSE(sync.guardianRetrying()) << "one failed probe is no retrying yet";
    ASSERT_TRUE(main.pumpUntil([&] { return probeCount() == 2; }));
    ASSERT_TRUE(main.pumpUntil([&] { return sync.guardianRetrying(); })) << "the second failed probe shows";
    // Taken just after the second miss became visible, when a little of the second is already
    // gone; hence the bound of 0.8 below.
    const double beforeThird = systemUptime();
    ASSERT_TRUE(main.pumpUntil([&] { return sync.guardianReady(); }));
    EXPECT_GE(systemUptime() - beforeThird, 0.8) << "the third probe came a second later";
    EXPECT_FALSE(sync.guardianRetrying());

    // The guardian ends: ready no more, and the probing starts again.
    ::kill(guardian, SIGKILL);
    ::waitpid(guardian, nullptr, 0);
    // Nothing here tells the synchronization of the death; it has to learn of it through
    // `watchExit`.
    ASSERT_TRUE(main.pumpUntil([&] { return !sync.guardianReady(); }));
    ASSERT_TRUE(main.pumpUntil([&] { return probeCount() == 4; })) << "looked for again";

    // A request invalidates what was found.
    answers = {::getpid()};
    // This probe answers with the test's own process, which is sure to be alive, so readiness
    // cannot be lost to an exit before the request.
    sync.observeGuardianReadiness([] { return std::optional<int32_t>(::getpid()); });
    ASSERT_TRUE(main.pumpUntil([&] { return sync.guardianReady(); }));
    sync.selectionDidChange();
    // Checked without pumping in between: readiness falls within the call itself, not in a posted
    // step.
    EXPECT_FALSE(sync.guardianReady());
    gate.release();
    ASSERT_TRUE(main.pumpUntil([&] { return !sync.isSynchronizing(); }));
    main.pumpFor(0.3);  // what the last probe posts
}

TEST_F(AgentSyncTest, TheQuitWaitsForARunningSynchronizationForItsTimeOnly) {
    guardianEnabled = false;
    AppLibraryAgentSync sync(dependencies());
    bool called = false;
    EXPECT_FALSE(sync.finishBeforeTerminating(5, [&](bool) { called = true; })) << "nothing to wait for";
    main.pumpFor(0.1);
    EXPECT_FALSE(called);

    // With a limit of 2, a run let go after 0.3 seconds ends in time; with 0.4 and an end at 3,
    // the limit comes first. The negative limit is treated as zero by the bound below, which is
    // then 0 + 0.5 seconds.
    struct Case {
        double limit;
        double endsAfter;  // when the synchronization is let end
        bool finished;
    } cases[] = {{2, 0.3, true}, {0.4, 3, false}, {-1, 3, false}};
    for (const auto& c : cases) {
        sync.selectionDidChange();
        ASSERT_TRUE(main.pumpUntil([&] { return sync.hasTask(); }));
        std::optional<bool> answer;
        const double start = systemUptime();
        double answeredAfter = 0;
        ASSERT_TRUE(sync.finishBeforeTerminating(c.limit, [&](bool finished) {
            answer = finished;
            answeredAfter = systemUptime() - start;
        }));
        const double release = systemUptime() + c.endsAfter;
        ASSERT_TRUE(main.pumpUntil([&] {
            // In the cases that give up, the answer is due long before 3 seconds, so the gate is
            // still shut when it comes.
            if (systemUptime() >= release) gate.releaseEntered();
            return answer.has_value();
        }));
        EXPECT_EQ(*answer, c.finished) << c.limit;
        if (c.finished) EXPECT_GE(answeredAfter, 0.25) << "it waited for the end";
        else EXPECT_LT(answeredAfter, std::max(0.0, c.limit) + 0.5) << "it gave up at its limit";
        // Let the synchronization end before the next case.
        ASSERT_TRUE(main.pumpUntil([&] {
            // Repeated inside the predicate because the run may not have reached the gate yet: a
            // single call before its arrival would release nothing and leave it waiting.
            gate.releaseEntered();
            return !sync.hasTask();
        }));
    }
}
