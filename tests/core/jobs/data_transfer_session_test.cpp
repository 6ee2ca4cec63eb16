/*
 * Checks how a transfer session divides the time of a run among its phases, and how long its
 * bindings last. The first test drives the session with a clock variable and expects exact sums;
 * the second sleeps for real and can only set bounds. The others cover joining an outer run,
 * measuring with no session, an operation that throws, and a progress object that hands its
 * operation a report handler. What is bound for a call has to be gone once the call returns or
 * throws.
 */
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/log/AppLogger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace moorwick;
using Phase = DataTransferSession::Phase;

namespace {
void busyFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
}  // namespace

TEST(DataTransferSession, NestedPhasesHoldExclusiveTime) {
    double clock = 0;
    // The clock moves only where the lambdas add to it, so the sums can be compared exactly, with
    // no tolerance.
    auto session = std::make_shared<DataTransferSession>([&] { return clock; });
    // Binding the session by hand lets measure find it without run, which would bring a session on
    // the system clock.
    TaskBinding<std::shared_ptr<DataTransferSession>> binding(&TaskContext::session, session);
    // Preparation gets 5 + 2 = 7, copy 6 + 1 = 7 and verification 4 + 3 = 7, which together are
    // the 21 the clock moved.
    DataTransferSession::measure(Phase::preparation, [&] {
        clock += 5;
        DataTransferSession::measure(Phase::copy, [&] {
            clock += 6;
            DataTransferSession::measure(Phase::verification, [&] { clock += 4; });
            clock += 1;
        });
        DataTransferSession::run([&] { clock += 2; });  // joins the session: still preparation
        DataTransferSession::measure(Phase::verification, [&] { clock += 3; });
    });
    auto m = session->measurements();
    // Checked before the lookups below, since operator[] on a map adds a key that is missing and a
    // phase left out would then read as 0.
    EXPECT_EQ(m.size(), 7u);
    EXPECT_EQ(m["preparation"], 7.0) << "the parent keeps only the time no nested phase took";
    EXPECT_EQ(m["copy"], 7.0);
    EXPECT_EQ(m["verification"], 7.0) << "a phase's times add up across its runs";
    EXPECT_EQ(m["scan"], 0.0);
}

TEST(DataTransferSession, ARunTimesItsPhasesOnTheSystemClock) {
    std::shared_ptr<DataTransferSession> seen;
    double copyOuter = 0, verificationOuter = 0;
    // The session logs its figures when it ends; make the log first so that
    // its start-up is not counted in the run.
    moorwick::AppLogger::shared();
    const double start = systemUptime();
    DataTransferSession::run([&] {
        // Holding the pointer keeps the session alive after run has dropped its binding, so its
        // figures can still be read.
        seen = DataTransferSession::current();
        // This sleep lies in no measured phase, and its time is expected under preparation.
        busyFor(0.05);
        // Read before the phase begins and again after it ends, so the difference can't be shorter
        // than what the session measures in between.
        double c0 = systemUptime();
        DataTransferSession::measure(Phase::copy, [&] {
            busyFor(0.06);
            double v0 = systemUptime();
            DataTransferSession::measure(Phase::verification, [&] { busyFor(0.04); });
            verificationOuter = systemUptime() - v0;
        });
        copyOuter = systemUptime() - c0;
    });
    const double total = systemUptime() - start;
    ASSERT_TRUE(seen);
    auto m = seen->measurements();
    EXPECT_EQ(m.size(), 7u);
    // Each figure is the time spent in its phase and not in a nested one.
    EXPECT_GE(m["verification"], 0.04);
    EXPECT_LE(m["verification"], verificationOuter + 1e-6);
    EXPECT_GE(m["copy"], 0.06);
    // If copy also counted the nested verification, the sum would hold that time twice and exceed
    // copyOuter. The 1e-6 leaves room for rounding.
    EXPECT_LE(m["copy"] + m["verification"], copyOuter + 1e-6);
    EXPECT_GE(m["preparation"], 0.05);
    EXPECT_LE(m["preparation"] + m["copy"] + m["verification"], total + 1e-6);
    EXPECT_EQ(m["scan"], 0.0);
    EXPECT_FALSE(DataTransferSession::current()) << "the session binding ends with the run";
}

TEST(DataTransferSession, InnerRunJoinsOuterSession) {
    DataTransferSession::run([&] {
        auto outer = DataTransferSession::current();
        DataTransferSession::run([&] { EXPECT_EQ(DataTransferSession::current(), outer); });
    });
}

TEST(DataTransferSession, MeasureWithoutSessionStillBindsPhase) {
    bool measuring = DataTransferSession::measure(Phase::switching, [] { return DataTransferSession::isMeasuring(Phase::switching); });
    EXPECT_TRUE(measuring);
    EXPECT_FALSE(DataTransferSession::isMeasuring(Phase::switching));
}

TEST(DataTransferSession, FailingOperationStillEndsSessionAndRawValuesAreCaseSensitive) {
    // The return type is spelled out because a lambda that only throws would otherwise deduce
    // void.
    EXPECT_THROW(DataTransferSession::run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(DataTransferSession::current());
    EXPECT_EQ(DataTransferSession::phaseFromRawValue("copy"), Phase::copy);
    EXPECT_FALSE(DataTransferSession::phaseFromRawValue("Copy"));
}

TEST(DataTransferProgressTrack, BindsProgressFeedsReportsAndLeavesCriticalSection) {
    auto control = std::make_shared<MigrationTaskControl>();
    auto binding = MigrationExecution::bindControl(control);
    DataTransferProgress progress;
    int result = progress.track([&](const std::function<void(const FileCopyProgress&)>& handler) {
        // Comparing addresses shows that the binding refers to this very object and not to a copy.
        EXPECT_EQ(DataTransferSession::progress().get(), &progress);
        EXPECT_TRUE(DataTransferSession::current());
        EXPECT_EQ(progress.snapshot().stage, DataTransferStage::preparing);
        progress.begin(DataTransferStage::switching);
        handler(FileCopyProgress{5, 10, "f", true, DataTransferStage::copying, ""});
        return 42;
    });
    EXPECT_EQ(result, 42);
    // The 5 comes from the handler's report and is still in the snapshot after track has returned.
    EXPECT_EQ(progress.snapshot().copiedBytes, 5);
    EXPECT_FALSE(control->state().criticalSection);
    EXPECT_FALSE(DataTransferSession::progress());
}
