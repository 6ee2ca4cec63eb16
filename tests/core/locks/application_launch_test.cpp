/*
 * Takes per-application launch locks in a temporary folder and checks who may hold one beside
 * whom. The first two tests call the gate directly: shared holds coexist, shared and exclusive
 * ones refuse each other, and a lock file or folder in an unexpected state is an inspection
 * failure rather than a busy one. The other two go through the protection layer, which runs a body
 * under the lock, against a forked holder and then nested within one process.
 */
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using Gate = ApplicationLaunchGate;

namespace {

// Hands back the case the gate refused with, so a test can tell busy from inspection. Exceptions
// of another type pass through.
template <typename F>
Gate::Failure::Case gateFailure(F&& body) {
    try {
        body();
    } catch (const Gate::Failure& f) {
        return f.failureCase();
    }
    ADD_FAILURE() << "the gate did not refuse";
    // Only there to return a value: the failure recorded above fails the test even where busy was
    // expected.
    return Gate::Failure::Case::busy;
}

}  // namespace

TEST(ApplicationLaunchGate, SharedLaunchesCoexistAndExcludeDataOperations) {
    test::TempDir dir;
    const auto locks = dir / "launch-locks";
    auto launchA = Gate::acquire("com.example.app", false, locks);
    auto launchB = Gate::acquire("com.example.app", false, locks);
    EXPECT_EQ(gateFailure([&] { Gate::acquire("com.example.app", true, locks); }), Gate::Failure::Case::busy);
    // Both shared leases must go before the exclusive acquire below can succeed.
    launchA.reset();
    launchB.reset();
    auto operation = Gate::acquire("com.example.app", true, locks);
    EXPECT_EQ(gateFailure([&] { Gate::acquire("com.example.app", false, locks); }), Gate::Failure::Case::busy);
    struct stat st {};
    ASSERT_EQ(::stat(locks.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A leading space gives another file name, so identifiers are not trimmed before they are
    // named.
    EXPECT_NE(Gate::lockFileName(" com.example.app"), Gate::lockFileName("com.example.app"));
    EXPECT_EQ(Gate::lockFileName("com.example.app").size(), 64u + 5u);
}

TEST(ApplicationLaunchGate, RefusesUnsafeLockFilesAndFolders) {
    test::TempDir dir;
    const auto locks = dir / "launch-locks";
    EXPECT_EQ(gateFailure([&] { Gate::acquire("   ", true, locks); }), Gate::Failure::Case::inspection);
    // The returned lease is dropped at once, which frees the lock but leaves its file for the
    // steps below to alter.
    Gate::acquire("a", true, locks);
    const auto lockFile = locks + "/" + Gate::lockFileName("a");
    ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
    EXPECT_EQ(gateFailure([&] { Gate::acquire("a", true, locks); }), Gate::Failure::Case::inspection);
    // Back to the accepted mode, so the next refusal can come only from the second hard link.
    ASSERT_EQ(::chmod(lockFile.c_str(), 0600), 0);
    ASSERT_EQ(::link(lockFile.c_str(), (dir / "second-link").c_str()), 0);
    EXPECT_EQ(gateFailure([&] { Gate::acquire("a", true, locks); }), Gate::Failure::Case::inspection);
    // That link stays in place, so "a" would go on being refused; the symlink and folder checks
    // use fresh identifiers.
    ASSERT_EQ(::symlink((dir / "x").c_str(), (locks + "/" + Gate::lockFileName("b")).c_str()), 0);
    EXPECT_EQ(gateFailure([&] { Gate::acquire("b", true, locks); }), Gate::Failure::Case::inspection);
    ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
    EXPECT_EQ(gateFailure([&] { Gate::acquire("c", true, locks); }), Gate::Failure::Case::inspection);
}

TEST(ApplicationLaunchProtection, StubHoldingSharedLockMakesDataOperationRefuse) {
    test::TempDir dir;
    const auto locks = dir / "launch-locks";
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t stub = ::fork();
    ASSERT_GE(stub, 0);
    if (stub == 0) {
        auto lease = Gate::acquire("com.example.app", false, locks);
        char c = 'y';
        [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
        [[maybe_unused]] auto r = ::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Waits until the child has its lease; without this the run below could get in first.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    bool ran = false;
    try {
        ApplicationLaunchProtection::run(std::string("com.example.app"), locks, [&] { ran = true; });
        ADD_FAILURE() << "the data operation ran while a stub held the launch lock";
    } catch (const DataOperationSafetyFailure& f) {
        EXPECT_EQ(f.message(), "其他程序正在处理磁盘，请稍后重试。");
        EXPECT_EQ(f.description(), "无法完成数据安全检查，已停止操作并保留数据：其他程序正在处理磁盘，请稍后重试。");
    }
    EXPECT_FALSE(ran);
    [[maybe_unused]] auto w = ::write(done[1], "x", 1);
    ::waitpid(stub, nullptr, 0);
}

TEST(ApplicationLaunchProtection, NestedRunsShareTheLockAndFailuresReleaseIt) {
    test::TempDir dir;
    const auto locks = dir / "launch-locks";
    EXPECT_TRUE(ApplicationLaunchProtection::contains(std::nullopt, locks));
    int depth = ApplicationLaunchProtection::run(std::string("app"), locks, [&] {
        EXPECT_TRUE(ApplicationLaunchProtection::contains(std::string("app"), locks + "/../launch-locks/."));
        int inner = ApplicationLaunchProtection::run(std::string("app"), locks + "/./", [] { return 2; });
        // Work started through detached counts as inside the hold, while the plain thread below
        // does not inherit it.
        int viaDetached = ApplicationLaunchProtection::detached([&] {
            EXPECT_TRUE(ApplicationLaunchProtection::contains(std::string("app"), locks));
            return ApplicationLaunchProtection::run(std::string("app"), locks, [] { return 3; });
        });
        std::thread plain([&] { EXPECT_FALSE(ApplicationLaunchProtection::contains(std::string("app"), locks)); });
        plain.join();
        return inner + viaDetached;
    });
    // The nested run gives 2 and the detached one 3, so results pass out through both levels: 2 +
    // 3 = 5.
    EXPECT_EQ(depth, 5);
    EXPECT_THROW(ApplicationLaunchProtection::run(std::string("app"), locks, []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_NO_THROW(ApplicationLaunchProtection::run(std::string("app"), locks, [] {})) << "the lock was not released";
    EXPECT_FALSE(ApplicationLaunchProtection::contains(std::string("app"), locks));
}
