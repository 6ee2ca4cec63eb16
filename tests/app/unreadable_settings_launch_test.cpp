// The program starts whatever stands at its settings file's path: a file it
// may not read, a pipe, a folder or a link. It says in its log that the
// settings cannot be read and why, runs on its defaults, and leaves the
// object at the path exactly as it was.
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace moorwick;
using namespace moorwick::test;

namespace {

std::string contentsOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

pid_t startProgram() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execl(MOORWICK_PROGRAM, MOORWICK_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

TEST(UnreadableSettings, TheProgramStartsOnItsDefaultsAndLeavesTheFileAsItIs) {
    const std::string path = user_paths::preferences() + "/" + UserDefaults::domain + ".plist";
    const std::string log = user_paths::applicationSupport() + "/Moorwick_Log.txt";
    struct Case {
        const char* what;
        std::string make;  // shell command creating the obstacle at $P
    } cases[] = {
        {"unreadable file", "printf keep > \"$P\" && chmod 000 \"$P\""},
        {"pipe", "mkfifo \"$P\""},
        {"folder", "mkdir \"$P\""},
        {"dangling link", "ln -s \"$P.gone\" \"$P\""},
    };
    for (const auto& c : cases) {
        // Root reads every file, whatever its mode says.
        if (::geteuid() == 0 && std::string(c.what) == "unreadable file") continue;
        ASSERT_EQ(shell("mkdir -p '" + user_paths::preferences() + "' && rm -rf '" + path + "' '" + log +
                        "' && P='" + path + "'; " + c.make),
                  0)
            << c.what;
        struct stat before{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.what;

        const pid_t program = startProgram();
        ASSERT_GT(program, 0);
        const bool told = eventually([&] { return contentsOrEmpty(log).find("设置文件无法读取") != std::string::npos; });
        int status = 0;
        const bool stillRunning = ::waitpid(program, &status, WNOHANG) == 0;
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
        EXPECT_TRUE(told) << c.what << ": the log never said the settings cannot be read";
        EXPECT_TRUE(stillRunning) << c.what << ": the program ended at launch";

        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << "the object at the path was replaced: " << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
        ::chmod(path.c_str(), 0600);
    }
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
}
