// The remount loop with scripted attempts, waits and a clock the waits
// move: when it stops and why, how many attempts it makes, and what it logs.
#include "agents/ContainerRemountLoop.hpp"
#include "core/log/AppLogger.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace moorwick;
using Loop = ContainerRemountLoop;
using Outcome = Loop::RemountOutcome;
using State = Outcome::State;
using Reason = Loop::StopReason;

namespace {

// The name goes into the mount point, the volume name and the external root alike, so that two
// outcomes of one attempt differ in each of them.
Outcome outcome(const std::string& name, State state) {
    ContainerMountRecord record;
    record.mountPointPath = "/Users/tester/Library/Containers/" + name;
    record.volumeName = name;
    record.externalRootPath = "/Volumes/Drive/" + name;
    return {record, std::move(state)};
}

std::string logText() {
    AppLogger::shared().drain();
    const auto files = AppLogger::shared().settings().fileSet();
    std::string text;
    for (const auto& file : {files.mainCurrent, files.traceCurrent})
        if (::access(file.c_str(), F_OK) == 0) text += test::readFile(file);
    return text;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Attempts answer in turn (the last one repeats); each wait either sees a
// change after some seconds or runs to its time-out, moving the clock.
struct Script {
    // Must hold at least one attempt before a run that makes any, since the front is read without
    // a check.
    std::deque<Loop::Attempt> attempts;
    std::deque<std::optional<double>> changes;  // none: no change within the wait
    bool waitsTakeNoTime = false;               // a monitor that could not open /Volumes
    double clock = 0;
    int attemptCalls = 0;
    std::vector<double> waits;

    // Runs the real loop on this script. The clock and the lists belong to the script, so each
    // scenario takes a new one that starts at 0 s.
    Loop::Result run(Loop::Policy policy = {}) {
        const size_t before = logText().size();
        auto result = Loop::run(
            policy,
            [&] {
                ++attemptCalls;
                // Copied before the pop, which destroys the element. The last attempt is never
                // popped, so a script of one answers however many cycles the loop makes.
                Loop::Attempt a = attempts.front();
                if (attempts.size() > 1) attempts.pop_front();
                return a;
            },
            [&](double timeout) -> std::optional<VolumeChangeMonitor::Change> {
                waits.push_back(timeout);
                std::optional<double> after;
                if (!changes.empty()) {
                    after = changes.front();
                    changes.pop_front();
                }
                // The change has already been taken from the list, so one that lies beyond the
                // time-out is used up and this wait ends without it. With no changes left, each
                // wait runs to its time-out.
                if (after && *after <= timeout) {
                    clock += *after + 1;  // the settle second after the last event
                    return VolumeChangeMonitor::Change{0x2, *after + 1};
                }
                // When waits take no time the clock stands still and the loop's window can never
                // run out, which leaves the cycle limit to end it.
                if (!waitsTakeNoTime) clock += timeout;
                return std::nullopt;
            },
            [&] { return clock; });
        log = logText().substr(before);
        return result;
    }
    std::string log;
};

const Loop::Attempt unavailable = Loop::Attempt::completed({outcome("A", State::unavailable())});

}  // namespace

TEST(ContainerRemountLoop, StopsAtOnceWhenThereIsNothingToWaitFor) {
    // A volume only the user can help counts as settled, like a mounted one: no drive that appears
    // could change it, so waiting would be wasted. An empty list has a reason of its own, although
    // it too leaves nothing pending.
    struct Case {
        const char* name;
        Loop::Attempt first;
        Reason reason;
    } cases[] = {
        {"nothing recorded", Loop::Attempt::completed({}), Reason::noRecords},
        {"all in place", Loop::Attempt::completed({outcome("A", State::mounted()), outcome("B", State::alreadyMounted())}),
         Reason::settled},
        {"only the user can help", Loop::Attempt::completed({outcome("A", State::requiresIntervention("locked"))}),
         Reason::settled},
    };
    for (const auto& c : cases) {
        Script s;
        s.attempts = {c.first};
        auto r = s.run();
        EXPECT_EQ(r.stopReason, c.reason) << c.name;
        EXPECT_EQ(r.cycles, 1) << c.name;
        EXPECT_TRUE(s.waits.empty()) << c.name << ": no wait";
        EXPECT_EQ(r.outcomes.size(), c.first.outcomes.size()) << c.name;
        EXPECT_EQ(count(s.log, "开始等外置卷出现") + count(s.log, "兜底复查"), 0u) << c.name;
    }
    Script never;
    never.attempts = {unavailable};
    // With a limit of 0 the loop ends before its first attempt, so the outcomes stay empty and the
    // reason is the limit, not the lack of records.
    auto r = never.run({.maximumCycles = 0});
    EXPECT_EQ(never.attemptCalls, 0) << "no attempt below one cycle";
    EXPECT_EQ(r.cycles, 0);
    EXPECT_EQ(r.deferredAttempts, 0);
    EXPECT_EQ(r.stopReason, Reason::cycleLimit);
    EXPECT_TRUE(r.outcomes.empty());
}

TEST(ContainerRemountLoop, WaitsForTheDriveAndTriesAgainWhenItComes) {
    Script s;
    s.attempts = {unavailable, Loop::Attempt::completed({outcome("A", State::mounted())})};
    // The change comes 5 s into the first wait and moves the clock to 6 s, the 6.0 looked for in
    // the log below. The second attempt then finds the volume mounted and the loop ends.
    s.changes = {5.0};
    auto r = s.run();
    EXPECT_EQ(r.stopReason, Reason::settled);
    EXPECT_EQ(r.cycles, 2);
    // The wait is asked for 20 s, the backstop interval, as that is shorter than the 180 s of the
    // window.
    EXPECT_EQ(s.waits, std::vector<double>{20});
    EXPECT_EQ(count(s.log, "还有挂载点没就位，开始等外置卷出现"), 1u);
    EXPECT_NE(s.log.find("pending: 1"), std::string::npos);
    EXPECT_NE(s.log.find("window_seconds: 180"), std::string::npos);
    EXPECT_NE(s.log.find("backstop_seconds: 20"), std::string::npos);
    EXPECT_NE(s.log.find("state: unavailable"), std::string::npos) << "the pending volume is traced";
    EXPECT_EQ(count(s.log, "等到目录变化，重试挂载"), 1u);
    EXPECT_NE(s.log.find("waited_seconds: 6.0"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("flags: 0x2"), std::string::npos);
}

TEST(ContainerRemountLoop, BackstopsWithoutChangesUntilTheWindowEnds) {
    Script s;
    // The message holds quotes and a line break, to show that both are escaped and the entry stays
    // on one line of the log.
    s.attempts = {Loop::Attempt::completed({outcome("A", State::failed("the \"drive\"\nis slow"))})};
    auto r = s.run();
    EXPECT_EQ(r.stopReason, Reason::windowExpired);
    EXPECT_EQ(r.cycles, 10) << "attempts at 0, 20, ... 180 s";
    // Nine waits of 20 s bring the clock to 180 s, and one attempt before each plus a last one at
    // the end make ten. That last attempt belongs to the end of the window and is not counted as a
    // backstop, hence 8 backstop retries for 9 waits.
    EXPECT_EQ(s.waits, std::vector<double>(9, 20));
    EXPECT_EQ(count(s.log, "等待窗口内没有目录变化，兜底复查一次"), 1u) << "only the first backstop of a run";
    EXPECT_EQ(count(s.log, "兜底复查汇总"), 1u);
    EXPECT_NE(s.log.find("backstop_retries: 8"), std::string::npos) << "the last wait used up the window" << s.log;
    EXPECT_NE(s.log.find(R"(failed("the \"drive\"\nis slow"))"), std::string::npos) << "a message is quoted";
    ASSERT_EQ(r.outcomes.size(), 1u);
}

TEST(ContainerRemountLoop, DeferredAttemptsAreCountedAndNamedWhenNothingElseRan) {
    // A run in which each attempt was deferred is named for that, although its window ran out as
    // well. One completed attempt is enough for the ordinary reason: in the second case the
    // attempts at 0 and 20 s are deferred, and the outcome comes from the later ones.
    struct Case {
        const char* name;
        std::deque<Loop::Attempt> attempts;
        Reason reason;
        size_t outcomes;
    } cases[] = {
        {"always deferred", {Loop::Attempt::deferred()}, Reason::alwaysDeferred, 0},
        {"deferred, then pending", {Loop::Attempt::deferred(), Loop::Attempt::deferred(), unavailable},
         Reason::windowExpired, 1},
    };
    for (auto& c : cases) {
        Script s;
        s.attempts = c.attempts;
        auto r = s.run();
        EXPECT_EQ(r.stopReason, c.reason) << c.name;
        EXPECT_EQ(r.outcomes.size(), c.outcomes) << c.name;
        EXPECT_GE(r.deferredAttempts, 1) << c.name;
    }
}

TEST(ContainerRemountLoop, TheCycleLimitEndsALoopWhoseWaitsEndAtOnce) {
    Script blind;
    blind.attempts = {unavailable};
    // Stands for waits that return at once. Without a limit on cycles the loop would then spin, as
    // its window is measured by a clock that no longer moves.
    blind.waitsTakeNoTime = true;
    auto r = blind.run();
    EXPECT_EQ(r.stopReason, Reason::cycleLimit);
    EXPECT_EQ(r.cycles, 20);
    EXPECT_EQ(blind.attemptCalls, 20);

    Script once;
    once.attempts = {unavailable};
    r = once.run({.maximumCycles = 1});
    EXPECT_EQ(r.stopReason, Reason::cycleLimit);
    EXPECT_EQ(once.attemptCalls, 1);
    // The limit is noticed only when the next attempt is due, so even a single cycle is followed
    // by a wait.
    EXPECT_EQ(once.waits.size(), 1u) << "one wait, then the limit";

    Script noBackstop;
    noBackstop.attempts = {unavailable};
    // With no wait to move the clock, the window stays open and the limit of 3 is what ends the
    // run.
    r = noBackstop.run({.maximumCycles = 3, .window = 180, .backstopInterval = 0});
    EXPECT_TRUE(noBackstop.waits.empty()) << "a backstop of 0 never waits";
    EXPECT_EQ(r.cycles, 3);
}
