// Application launches and terminations of the user reach the workspace's
// application center: an application started from its bundle is announced as
// launched, and as terminated once it has ended.
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/ApplicationEvents.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    int launches = 0;
    int terminations = 0;
};

bool isListed(pid_t pid) {
    for (const auto& application : workspace::runningApplications())
        if (application.processID == pid) return true;
    return false;
}

}  // namespace

TEST(ApplicationEvents, AnApplicationStartingAndEndingIsAnnounced) {
    TempDir dir;
    const std::string macos = dir / "Waiter.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    // A copy, not a link: the process's executable must lie in the bundle.
    std::filesystem::copy_file("/bin/sleep", macos + "/Waiter");

    Recorder recorder;
    auto& center = workspace::applicationNotificationCenter();
    auto observe = [&](const char* name, int Recorder::*count) {
        return center.addObserver(name, [&recorder, count](const std::string&) {
            std::lock_guard lock(recorder.mutex);
            ++(recorder.*count);
            recorder.changed.notify_all();
        });
    };
    const uint64_t launched = observe(workspace::notification::didLaunchApplication, &Recorder::launches);
    const uint64_t terminated = observe(workspace::notification::didTerminateApplication, &Recorder::terminations);

    // Other applications of the user may come and go meanwhile: each wait
    // ends on an announcement after which the table shows what it announced.
    auto countOf = [&](int Recorder::*count) {
        std::lock_guard lock(recorder.mutex);
        return recorder.*count;
    };
    auto waitUntil = [&](int Recorder::*count, int seen, const std::function<bool()>& holds) {
        std::unique_lock lock(recorder.mutex);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (!recorder.changed.wait_until(lock, until, [&] { return recorder.*count > seen; })) return false;
            seen = recorder.*count;
            lock.unlock();
            const bool done = holds();
            lock.lock();
            if (done) return true;
        }
    };

    const std::string executable = macos + "/Waiter";
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("60"), nullptr};
    pid_t pid = 0;
    const int launchesBefore = countOf(&Recorder::launches);
    ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(waitUntil(&Recorder::launches, launchesBefore, [&] { return isListed(pid); }))
        << "the launch is announced";

    const int terminationsBefore = countOf(&Recorder::terminations);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(waitUntil(&Recorder::terminations, terminationsBefore, [&] { return !isListed(pid); }))
        << "the end is announced";

    center.removeObserver(launched);
    center.removeObserver(terminated);
}
