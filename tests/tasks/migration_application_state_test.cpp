// Whether an application a job would touch is running: by its place and by
// its identifier, with a real running program.
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/RunningProcesses.hpp"
#include "tasks/MigrationApplicationState.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(MigrationApplicationState, ARunningApplicationByPlaceAndByIdentifier) {
    // With neither a place nor an identifier there is nothing to match, so the answer is no. The
    // check comes before the skip because it needs no sample application.
    EXPECT_FALSE(MigrationApplicationState::isRunning(std::nullopt, std::nullopt));
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host) GTEST_SKIP() << "needs the world's sample application";
    TempDir dir;
    const std::string app = dir / "Busy.app";
    shell("mkdir -p '" + app + "/Contents/MacOS'");
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.example.busy</string></dict></plist>");
    // The copy takes the name Busy so that the process's executable path lies inside the bundle,
    // which is what a match by place relies on.
    shell("cp '" + path_components::parent(host) + "/moorwick-sample-app' '" + app + "/Contents/MacOS/Busy'");
    EXPECT_FALSE(MigrationApplicationState::isRunning(app, std::string("com.example.busy")));

    const std::string executable = app + "/Contents/MacOS/Busy";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(executable.c_str(), executable.c_str(), nullptr);
        // Reached when execl fails. _exit ends the child without running the test program's own
        // exit handlers a second time.
        _exit(127);
    }
    // fork returns before execl has replaced the child, which until then still shows the test
    // program's path, so the questions below must wait for this.
    EXPECT_TRUE(test::eventually([&] { return running_processes::executablePath(pid).value_or("") == executable; }))
        << "the application never ran";
    EXPECT_TRUE(MigrationApplicationState::isRunning(app, std::nullopt));
    // Nothing runs from Elsewhere.app, so this yes can come from the identifier alone; the next
    // line changes the identifier too and nothing is left to match.
    EXPECT_TRUE(MigrationApplicationState::isRunning(dir / "Elsewhere.app", std::string("com.example.busy")));
    EXPECT_FALSE(MigrationApplicationState::isRunning(dir / "Elsewhere.app", std::string("com.example.other")));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(MigrationApplicationState::isRunning(app, std::string("com.example.busy")));
}
