/*
 * Checks process lookups against facts the test can get for itself: its own pid must give a
 * repeatable record, path and listing, while a reaped child must give nothing and leave the reason
 * in errno.
 */
#include "platform/processes/RunningProcesses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

TEST(RunningProcesses, OwnRecordIsStableAndNamesOwnExecutable) {
    auto first = running_processes::record(::getpid());
    auto second = running_processes::record(::getpid());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->effectiveUserID, ::geteuid());
    EXPECT_EQ(first->startSeconds, second->startSeconds);
    EXPECT_EQ(first->startMicroseconds, second->startMicroseconds);
    EXPECT_GT(first->startSeconds, 1500000000u) << "start time must be seconds since 1970";
    char exe[PATH_MAX] = {};
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(running_processes::executablePath(::getpid()), std::string(exe));
    std::vector<int32_t> ids;
    ASSERT_EQ(running_processes::processIDs(::geteuid(), ids), 0);
    EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
}

TEST(RunningProcesses, ExitedProcessReportsESRCH) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // waitpid has reaped the child, so not even a zombie holds its pid. Clearing errno keeps an
    // older value from passing for ESRCH.
    errno = 0;
    EXPECT_FALSE(running_processes::record(child));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(running_processes::probe(child));
    EXPECT_EQ(errno, ESRCH);
}
