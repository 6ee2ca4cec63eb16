/*
 * Checks an flock-based operation lock through its whole life: acquiring, the admission check that
 * runs around it, the failure it reports and the release. Forked children stand in for other
 * processes, both as holders and as probes of whether the file is free. Instances bound to managed
 * jobs share one lease per path, while a plain instance and a managed one exclude each other.
 * After a failed attempt, the lock keeps the cause, and diagnosticFailure turns it into a
 * blockage.
 */
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/locks/WriterProcessIdentity.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

namespace {

// An admission check that admits everyone, for tests about the flock alone.
void noCheck() {}

// Whether another process could take the lock file now.
bool lockableFromOtherProcess(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        // Opened without O_CREAT, so a missing file counts as not lockable. A lock the probe does
        // get ends with the child and does not disturb the test.
        int fd = ::open(path.c_str(), O_RDWR);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(OperationLock, SecondProcessGetsBusyRefusalWithItsCode) {
    test::TempDir dir;
    const auto path = dir / "operation.lock";
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        OperationLock lock(path, noCheck);
        char c = lock.tryAcquire() ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
        // Keeps the child, and with it the lock, alive until the parent has finished its checks.
        [[maybe_unused]] auto r = ::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    OperationLock lock(path, noCheck);
    EXPECT_FALSE(lock.tryAcquire());
    auto blockage = lock.diagnosticFailure(OperationLock::DiagnosticScope::global, std::string("/Applications/Foo.app"));
    EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::globalLockBusy);
    EXPECT_EQ(blockage.diagnosticCode(), "OPERATION-GLOBAL-LOCK-BUSY");
    EXPECT_EQ(blockage.code(), 1);
    // The errno of the failed flock is kept and reaches the report, both as a field and as the
    // underlying error.
    EXPECT_EQ(blockage.fields().systemErrorCode, EWOULDBLOCK);
    ASSERT_TRUE(blockage.underlying());
    EXPECT_TRUE(blockage.underlying()->isPosix(EWOULDBLOCK));
    EXPECT_EQ(blockage.errorDescription(),
              "Foo.app\n磁盘操作锁正被占用，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
    auto fields = blockage.diagnosticFields();
    EXPECT_EQ(fields["lock_path"], path);
    EXPECT_EQ(fields["lock_owner"], "unknown");
    EXPECT_EQ(fields["application_path"], "/Applications/Foo.app");
    EXPECT_EQ(fields.size(), 5u);
    // The same failed attempt reported for the other scope: the scope picks the reason, without a
    // new try.
    EXPECT_EQ(lock.diagnosticFailure(OperationLock::DiagnosticScope::signature, std::nullopt).reason(),
              OperationBlockage::Reason::signatureLockBusy);
    [[maybe_unused]] auto w = ::write(done[1], "x", 1);
    ::waitpid(holder, nullptr, 0);
    // The same instance can try again after a refusal. Waiting for the child first matters, since
    // the kernel drops its flock only when it exits.
    EXPECT_TRUE(lock.tryAcquire()) << "the lock is free once its holder exits";
}

TEST(OperationLock, UnusableLockFilesAreUnavailable) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"isdir", EISDIR}, {"link", ELOOP}, {"fifo", EINVAL}};
    // None of these is busy, since nobody holds them; the errno tells which kind of file was in
    // the way.
    for (const auto& c : cases) {
        OperationLock lock(dir / c.name, noCheck);
        EXPECT_FALSE(lock.tryAcquire()) << c.name;
        auto b = lock.diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
        EXPECT_EQ(b.reason(), OperationBlockage::Reason::lockUnavailable) << c.name;
        EXPECT_EQ(b.fields().systemErrorCode, c.error) << c.name;
    }
    // With no attempt made there is no errno to report, yet the reason is still lockUnavailable.
    OperationLock fresh(dir / "never.lock", noCheck);
    auto b = fresh.diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
    EXPECT_EQ(b.reason(), OperationBlockage::Reason::lockUnavailable);
    EXPECT_FALSE(b.fields().systemErrorCode);
}

TEST(OperationLock, ManagedJobsShareOneLease) {
    test::TempDir dir;
    const auto path = dir / "operation.lock";
    // The binding must be in place before the acquires. Without it, the second instance would meet
    // the first one's flock and be refused, even in the same process.
    auto managed = MigrationExecution::bindManaged(true);
    OperationLock first(path, noCheck), second(path, noCheck);
    EXPECT_TRUE(first.tryAcquire());
    EXPECT_TRUE(second.tryAcquire());
    // The lease counts its owners, 2 here, and the flock goes only with the last release: after
    // the first, one owner remains and other processes stay locked out.
    EXPECT_EQ(ManagedOperationLeases::shared().owners(path), 2);
    EXPECT_FALSE(lockableFromOtherProcess(path));
    first.release();
    EXPECT_FALSE(lockableFromOtherProcess(path)) << "the second job still holds the lease";
    second.release();
    EXPECT_TRUE(lockableFromOtherProcess(path));
}

TEST(OperationLock, PlainAndManagedInstancesExcludeEachOther) {
    test::TempDir dir;
    const auto path = dir / "operation.lock";
    OperationLock plain(path, noCheck);
    ASSERT_TRUE(plain.tryAcquire());
    EXPECT_TRUE(plain.tryAcquire()) << "acquiring twice on one instance succeeds";
    {
        auto managed = MigrationExecution::bindManaged(true);
        OperationLock job(path, noCheck);
        // Being in the same process is not enough to share: a managed job finds a plain instance's
        // lock busy.
        EXPECT_FALSE(job.tryAcquire());
        EXPECT_TRUE(std::holds_alternative<OperationLock::Busy>(*job.lastAcquisitionFailure()));
    }
    // Holds on one instance are not counted, unlike the owners of a managed lease.
    plain.release();
    EXPECT_TRUE(lockableFromOtherProcess(path)) << "one release frees a lock acquired twice";
}

TEST(OperationLock, AdmissionRefusalNeverLeavesLockHeldButKeepsExistingHold) {
    test::TempDir dir;
    const auto path = dir / "operation.lock";
    bool refuse = false;
    int calls = 0;
    auto check = [&] {
        // One attempt checks twice, before the flock and after it, so the even calls are the ones
        // made with the lock taken. Call 1 passes, call 2 throws, and the count below is 2.
        ++calls;
        // Refuse only on the check after the flock: the lock must be given back.
        if (refuse && calls % 2 == 0) throw WriterAdmissionError::inspectionFailed(42, "无法读取内核进程身份");
    };
    OperationLock lock(path, check);
    refuse = true;
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(lock.isHeld());
    EXPECT_TRUE(lockableFromOtherProcess(path)) << "a refused admission left the lock held";
    auto b = lock.diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
    EXPECT_EQ(b.reason(), OperationBlockage::Reason::writerAdmission);
    EXPECT_NE(b.errorDescription().find("PID 42"), std::string::npos);

    // This check refuses on every call while the flag is set, so the flag must be cleared for the
    // first acquire.
    OperationLock held(path, [&] {
        if (refuse) throw WriterAdmissionError::inspectionFailed(std::nullopt, "无法列出当前用户的运行进程");
    });
    refuse = false;
    ASSERT_TRUE(held.tryAcquire());
    refuse = true;
    EXPECT_FALSE(held.tryAcquire());
    EXPECT_TRUE(held.isHeld()) << "a failed re-check keeps a lock the instance already held";
    // The direct re-check throws the refusal, whereas tryAcquire turns it into false and keeps it
    // as the last admission failure.
    EXPECT_THROW(held.recheckWriterAdmission(), WriterAdmissionError);
    EXPECT_TRUE(held.lastAdmissionFailure());
}

// A task cancelled while its admission is checked is not a refused lock: the
// cancellation reaches the task, and the flock taken before the check is
// given back, for a plain lock and for a managed job's shared lease alike.
TEST(OperationLock, ACancelledAdmissionGoesThroughAndLeavesTheLockFree) {
    test::TempDir dir;
    const auto path = dir / "operation.lock";
    for (bool managed : {false, true}) {
        // Bound anew on each pass and undone at its end, so the plain and managed cases do not
        // mix.
        auto binding = MigrationExecution::bindManaged(managed);
        int calls = 0;
        OperationLock lock(path, [&] {
            // The second check comes after the flock. Cancelling on the first would leave nothing
            // to give back, and the checks below would prove little.
            if (++calls == 2) throw CancellationError();
        });
        EXPECT_THROW(lock.tryAcquire(), CancellationError) << "managed " << managed;
        EXPECT_FALSE(lock.isHeld());
        EXPECT_TRUE(lockableFromOtherProcess(path)) << "managed " << managed;
    }
}
