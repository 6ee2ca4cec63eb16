#pragma once
// Letting files age past the clock's granularity, as the files of an
// installed application have: a check must not count on a file's times
// telling a change apart from the moment it was written.
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace moorwick::test {

inline int64_t realtimeNanoseconds() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Waits until every file written so far is older than the clock's granularity.
inline void letFilesAge() {
    const int64_t written = realtimeNanoseconds();
    ASSERT_TRUE(eventually([&] { return realtimeNanoseconds() > written + 250'000'000; }));
}

}  // namespace moorwick::test
