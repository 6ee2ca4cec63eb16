/*
 * Checks digests against known SHA-256 vectors and arms fault points through environment
 * variables. The deadly fault is tried in a forked child, so its SIGKILL ends that process and not
 * the test runner.
 */
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/Sha256.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

TEST(Sha256, KnownVectorsAndIncrementalUse) {
    EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(Sha256::toHex(h.finish()), Sha256::hex("abc"));
}

TEST(FaultHook, KillsTheProcessAtTheNamedPassOnly) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("MOORWICK_FAULT", "journal-written@2", 1);
        faultPoint("other-step");
        faultPoint("journal-written");  // first pass survives
        faultPoint("journal-written");  // second pass dies
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the fault point did not end the process";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    setenv("MOORWICK_FAULT_FAIL", "rename", 1);
    EXPECT_FALSE(faultCheck("copy"));
    // The failure fires once: copy leaves it armed, the first rename uses it up, and the second
    // rename passes although the variable is still set.
    EXPECT_TRUE(faultCheck("rename"));
    EXPECT_FALSE(faultCheck("rename"));
    unsetenv("MOORWICK_FAULT_FAIL");
}
