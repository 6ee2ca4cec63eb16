// What every image operation rests on: the rules for a new image's name and
// size, how a disk tool's failure becomes the service's error with the
// tool's last line, and how an unconfirmed end or a cancellation is told
// apart for queries and for commands that change state.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"
#include "tests/support/ChildReaper.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"
#include "volumes/library-image/UnconfirmedEnd.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Service = AppLibraryImageService;

namespace {

// Runs the step and turns its end into one comparable text: the localized message of a
// Service::Failure, "other: domain code" for another Error, or "no failure" on a normal return. An
// exception that is neither type passes through to the test.
std::string failureText(const std::function<void()>& step) {
    try {
        step();
    } catch (const Service::Failure& e) {
        return localizedDescription(e);
    } catch (const Error& e) {
        return "other: " + std::string(e.domain()) + " " + std::to_string(e.code());
    }
    return "no failure";
}

// Only the runner is scripted. The lookup function finds nothing for any argument and the file
// access answers each request with a default Reply, so what these tests see comes from the tool
// results they queue.
Service serviceWith(std::shared_ptr<FakeCommandRunner> runner) {
    return Service(runner, [](const std::string&) { return std::nullopt; },
                   AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request&) {
                       return AppLibraryImageFileAccess::Reply{};
                   }));
}

}  // namespace

TEST(LibraryImageServiceFrame, ANewImageNeedsAPlainNameAndASizeFromOneGiBTo64TiB) {
    // One message covers each refusal, so the table below shows that a name or size is refused,
    // not which rule did it. It goes through localized() to match in whichever language is active.
    const std::string refused = localized("请输入有效的磁盘名称和 1–65536 GiB 的最大容量。");
    struct Case {
        // The limit of 100 counts UTF-8 bytes: the last name has well under 100 characters, but
        // its Chinese characters take three bytes each and push it over. The name with a NUL is
        // built with an explicit length, as a plain literal would end at the NUL and leave the
        // valid name "A".
        std::string name;
        // In GiB, both ends included: 65536 GiB are 64 TiB, and the neighbours 0 and 65537 are
        // refused.
        int64_t capacity;
        bool valid;
    } cases[] = {
        {"Apps", 1, true},          {"Apps", 65536, true},     {"Apps", 0, false},         {"Apps", 65537, false},
        {" Apps", 10, false},       {"Apps ", 10, false},      {"Apps\u3000", 10, false},  {".", 10, false},
        {"..", 10, false},          {"A/B", 10, false},        {"A:B", 10, false},         {"A\nB", 10, false},
        {"A\u2028B", 10, false},    {std::string("A\0B", 3), 10, false},                   {"", 10, false},
        {std::string(100, 'a'), 10, true}, {std::string(101, 'a'), 10, false},
        {"应用库", 10, true},       {std::string(33, 'a') + "应用库应用库应用库应用库应用库应用库应用库应用库应用库应用库应用库", 10, false},
    };
    for (const auto& c : cases) {
        const std::string text = failureText([&] { Service::validate(c.name, c.capacity); });
        EXPECT_EQ(text, c.valid ? "no failure" : refused) << "'" << c.name << "' " << c.capacity;
    }
}

TEST(LibraryImageServiceFrame, AFailingToolGivesTheMessageWithItsLastLine) {
    auto runner = std::make_shared<FakeCommandRunner>();
    Service service = serviceWith(runner);
    const std::string base = localized("映像操作未完成，已有文件会保留。");
    // A success status does not help here: output cut at the capture limit is incomplete, so the
    // command counts as failed.
    ShellCommandResult truncated = output("partial");
    truncated.outputWasTruncated = true;
    // The detail is the last line with text, without its line ending: "first\r\nlast line\r\n\n"
    // gives "last line", and the "out" on standard output is passed over because standard error
    // has text. For the long line, 1500 + 1000 characters shrink to 2000 by dropping the first
    // 500, so the end of the message survives. With no text at all, the message stands without the
    // blank line that otherwise separates the detail.
    struct Case {
        const char* name;
        ShellCommandResult result;
        std::string expected;
    } cases[] = {
        {"status 0 but output beyond the capture", truncated, base + "\n\npartial"},
        {"the last line of the standard error", output("out\n", 1, "first\r\nlast line\r\n\n"), base + "\n\nlast line"},
        {"no standard error: the last text line of the output", output("a line\nthe last\n\n\n", 1), base + "\n\nthe last"},
        {"nothing at all", output("", 1), base},
        {"a time-out", timedOutResult("still working\n"), base + "\n\nstill working"},
        {"a long line keeps its last 2000 characters", output("", 1, std::string(1500, 'a') + std::string(1000, 'b')),
         base + "\n\n" + std::string(1000, 'a') + std::string(1000, 'b')},
    };
    for (const auto& c : cases) {
        // Each result is queued before the call that consumes it, under the tool's path and its
        // arguments joined by blanks.
        runner->expect("/usr/bin/hdiutil detach /dev/disk4", c.result);
        EXPECT_EQ(failureText([&] { service.command(Service::hdiutil, {"detach", "/dev/disk4"}, 30, false); }), c.expected)
            << c.name;
    }
    // The last argument is true for a query and false for a command that changes state. A query
    // that succeeds returns the tool's output unchanged.
    runner->expect("/usr/bin/hdiutil info -plist", output("<plist/>"));
    EXPECT_EQ(service.command(Service::hdiutil, {"info", "-plist"}, 30, true), "<plist/>");
}

TEST(LibraryImageServiceFrame, AnUnconfirmedEndFailsAQueryPlainlyAndACommandSoThatItsCallerWaits) {
    auto runner = std::make_shared<FakeCommandRunner>();
    Service service = serviceWith(runner);
    const ShellCommandProcessReference process{4242, 1, 2};
    // What sets this apart from a plain time-out, which gives the service's own message, is the
    // process it names as still running.
    ShellCommandResult alive = timedOutResult();
    alive.runningProcess = process;
    // The second way a runner can report the same state: it throws instead of returning a result
    // with runningProcess set.
    auto throwing = [&](const RecordedCall&) -> ShellCommandResult { throw ShellCommandUnconfirmedTermination(process); };

    runner->expect("/usr/sbin/diskutil info -plist /dev/disk5s1", alive);
    EXPECT_EQ(failureText([&] { service.command(Service::diskutil, {"info", "-plist", "/dev/disk5s1"}, 30, true); }),
              "other: NSCocoaErrorDomain 256");
    runner->expect("/usr/sbin/diskutil info -plist /dev/disk5s1", throwing);
    EXPECT_EQ(failureText([&] { service.command(Service::diskutil, {"info", "-plist", "/dev/disk5s1"}, 30, true); }),
              "other: NSCocoaErrorDomain 256");
    // Both forms must reach the caller as the same exception with the same process, since the
    // caller needs that reference to wait for the tool. The explicit std::function type is needed
    // because the two lambdas have different types and could not share one list.
    for (auto result : {std::function<ShellCommandResult(const RecordedCall&)>([&](const RecordedCall&) { return alive; }),
                        std::function<ShellCommandResult(const RecordedCall&)>(throwing)}) {
        runner->expect("/usr/bin/hdiutil detach /dev/disk4", result);
        try {
            service.command(Service::hdiutil, {"detach", "/dev/disk4"}, 30, false);
            ADD_FAILURE() << "no error";
        } catch (const ShellCommandUnconfirmedTermination& e) {
            EXPECT_EQ(e.process(), process);
        }
    }
    // Within a cancelled task the query's unconfirmed end is a cancellation.
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    context.cancellation->cancel();
    // The scope lasts to the end of the test, so the ENOENT check below also runs in a cancelled
    // task: cancellation replaces an unconfirmed end, not an ordinary launch error.
    TaskContextScope scope(context);
    runner->expect("/usr/bin/hdiutil info -plist", throwing);
    EXPECT_THROW(service.command(Service::hdiutil, {"info", "-plist"}, 30, true), CancellationError);
    // Any other error of the runner passes unchanged.
    runner->expect("/usr/bin/hdiutil info -plist",
                   [](const RecordedCall&) -> ShellCommandResult { throw posixError(ENOENT, "/usr/bin/hdiutil"); });
    EXPECT_EQ(failureText([&] { service.command(Service::hdiutil, {"info", "-plist"}, 30, true); }),
              "other: NSPOSIXErrorDomain 2");
}

// A tool whose end was not confirmed is waited for until it ends, however
// long that takes: the image stays behind the lock while it may be written.
TEST(LibraryImageServiceFrame, AToolWhoseEndWasNotConfirmedIsWaitedForUntilItEnds) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so the forked copy of the test program runs no exit handlers
    // and never returns into the test framework.
    if (child == 0) {
        ::usleep(2'500'000);
        ::_exit(0);
    }
    // An ended child remains a zombie, its pid still taken, until its parent collects it. The
    // reaper does that for this test, and its join() gives the time point compared at the end.
    test::ChildReaper reaper(child);
    const ShellCommandProcessReference process{static_cast<int32_t>(child), std::nullopt, std::nullopt};
    // 0.3 seconds run out long before the child's 2.5, so the bounded wait reports false. The call
    // without a limit may return only after the child has ended.
    EXPECT_FALSE(moorwick::unconfirmed_end::waitForEnd(process, 0.3));
    EXPECT_TRUE(moorwick::unconfirmed_end::waitForEnd(process));
    EXPECT_GE(std::chrono::steady_clock::now(), reaper.join()) << "it returned once the tool had ended";
}
