// A probe answers "not known" for a failure, never for a cancellation.
#include "core/jobs/Probe.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace moorwick;

TEST(Probe, AFailureIsNotKnownACancellationGoesThrough) {
    EXPECT_EQ(probe([] { return 7; }), 7);
    EXPECT_EQ(probe([]() -> int { throw std::runtime_error("unreadable"); }), std::nullopt);
    EXPECT_EQ(probeOr([]() -> bool { throw posixError(EIO, "/x"); }, false), false);
    EXPECT_THROW(probe([]() -> int { throw CancellationError(); }), CancellationError);
    EXPECT_THROW(probeOr([]() -> bool { throw CancellationError(); }, false), CancellationError);
}
