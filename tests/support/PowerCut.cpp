/*
 * Lets a test see what is left on disk when work is cut short. Some functions cut the power of the
 * home folder's disk through the sandbox tool, or flush volumes beforehand; the others fork a
 * child, name a fault step in its environment and judge from waitpid how it ended. The body runs
 * in the child, so what it changes in memory never reaches the test: only its files and exit
 * status do.
 */
#include "tests/support/PowerCut.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace moorwick::test {

// An empty result means the power cut can be used; otherwise the text is the reason it cannot.
std::string homePowerCutUnavailable() {
    const char* host = std::getenv("MOORWICK_HOST");
    const char* home = std::getenv("HOME");
    if (!host || !*host || !home || !*home) return "not inside a sandbox world";
    struct stat self{}, parent{};
    if (::stat(home, &self) != 0 || ::stat((std::string(home) + "/..").c_str(), &parent) != 0)
        return "the home folder cannot be inspected";
    // A folder on another device than its parent is where a volume is mounted; equal devices mean
    // there is no separate disk to cut.
    if (self.st_dev == parent.st_dev) return "this world keeps the home folder on its own root, not on a disk image";
    return {};
}

std::string cutHomePower() {
    // The shell expands the variable, and its quotes keep a path with spaces whole. Error output
    // is joined to the normal output so that the returned message holds both.
    std::string command = "\"$MOORWICK_HOST\" disk power-cut 'Macintosh HD' 2>&1";
    FILE* tool = ::popen(command.c_str(), "r");
    if (!tool) return "cannot run the sandbox tool";
    std::string output;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, tool)) output.append(buffer, n);
    int status = ::pclose(tool);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : "power cut failed: " + output;
}

void flushVolumesOf(const std::vector<std::string>& paths) {
    std::set<dev_t> flushed;
    for (const std::string& path : paths) {
        // O_NONBLOCK: a pipe among the paths must not wait for a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << path << " to flush its volume: " << std::strerror(errno);
            continue;
        }
        struct stat st{};
        // The insertion succeeds only for a device not met before, so three paths on devices 1, 1
        // and 2 cause two flushes.
        if (::fstat(fd, &st) == 0 && flushed.insert(st.st_dev).second) {
            int r;
            do r = ::syncfs(fd);
            while (r != 0 && errno == EINTR);
            if (r != 0) ADD_FAILURE() << "cannot flush the volume of " << path << ": " << std::strerror(errno);
        }
        ::close(fd);
    }
}

// True only when SIGKILL ended the child. A body that returns makes the child exit with 0, which
// gives false, as does a failed fork.
bool killedAt(const std::string& step, const std::function<void()>& body) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", step.c_str(), 1);
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Gives the child's exit code only if it stopped once and then exited by itself: 0 when the body
// returns. A failed fork, a child that never stopped, or one ended by a signal gives nullopt.
std::optional<int> exitAfterPauseAt(const std::string& step, const std::function<void()>& body,
                                    const std::function<void()>& atPause) {
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // A group of its own: in a group without a parent outside it, as
        // this one may be, the exit of any member while the child is stopped
        // sends it SIGHUP and SIGCONT, which end it at the fault point.
        ::setpgid(0, 0);
        ::setenv("MOORWICK_FAULT_PAUSE", step.c_str(), 1);
        body();
        ::_exit(0);
    }
    int status = 0;
    // WUNTRACED makes the wait return when the child stops as well as when it ends. A child that
    // ended without stopping is reaped here, so the second wait is only for a paused one.
    while (::waitpid(child, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    const bool paused = WIFSTOPPED(status);
    if (paused) {
        atPause();
        ::kill(child, SIGCONT);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!paused || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::optional<int> appendWhilePausedAt(const std::string& step, const std::function<void()>& body,
                                       const std::string& file, bool& written) {
    return exitAfterPauseAt(
        step,
        [&] {
            // An exception must not unwind into the child's copy of the test runner, which would
            // go on running tests there; it becomes exit code 1.
            try {
                body();
            } catch (...) {
                ::_exit(1);
            }
        },
        [&] {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            out << "changed";
            out.close();
            // Set after the close, so a failed flush counts too. If the child never pauses this
            // does not run, and the caller's value stays as it was.
            written = !out.fail();
        });
}

}  // namespace moorwick::test
