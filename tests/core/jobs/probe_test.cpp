// A probe answers "not known" for a failure, never for a cancellation.
#include "core/jobs/Probe.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace moorwick;

TEST(Probe, AFailureIsNotKnownACancellationGoesThrough) {
    EXPECT_EQ(probe([] { return 7; }), 7);
    EXPECT_EQ(probe([]() -> int { throw std::runtime_error("unreadable"); }), std::nullopt);
    EXPECT_EQ(probeOr([]() -> bool { throw posixError(EIO, "/x"); }, false), false);
    EXPECT_THROW(probe([]() -> int { throw CancellationError(); }), CancellationError);
    EXPECT_THROW(probeOr([]() -> bool { throw CancellationError(); }, false), CancellationError);
    // A cancellation carried as a plain error is still a cancellation.
    EXPECT_THROW(probe([]() -> int { throw Error(CancellationError()); }), Error);
}

TEST(Probe, TheCauseOfAFailureReachesItsHandlerAndACancellationDoesNot) {
    std::string heard;
    auto keep = [&](const std::exception& failure) { heard = failure.what(); };
    EXPECT_EQ(probe([]() -> int { throw std::runtime_error("unreadable"); }, keep), std::nullopt);
    EXPECT_EQ(heard, "unreadable");
    heard.clear();
    EXPECT_THROW(probeOr([]() -> bool { throw CancellationError(); }, false, keep), CancellationError);
    EXPECT_TRUE(heard.empty());
}
