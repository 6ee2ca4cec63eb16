#include "stub-launcher/launcher/ImageLaunchHelper.hpp"

#include "platform/portable/Error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace moorwick::stub {
namespace {

// Waits for the child until the deadline; true with its status when it ended.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
    while (true) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

ImageLaunchHelper::Outcome ImageLaunchHelper::run(const std::string& helper, const std::string& portal,
                                                   std::chrono::milliseconds limit) {
    std::string program = helper, mode = "--prepare-image-launch", target = portal;
    char* argv[] = {program.data(), mode.data(), target.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw posixError(err, helper);
    int status = 0;
    if (!waitUntil(pid, std::chrono::steady_clock::now() + limit, status)) {
        ::kill(pid, SIGTERM);
        if (!waitUntil(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        return Outcome::timedOut;
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) return Outcome::ready;
    return Outcome::notReady;
}

}  // namespace moorwick::stub
