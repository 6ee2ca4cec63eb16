#pragma once
// A fault matrix's child stopped at a fault point (MOORWICK_FAULT_PAUSE) while
// its parent changes what it wants, then let go on to its end.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moorwick::bench {

struct PausedChild {
    bool paused = false;  // it stopped at the fault point and `atPause` ran
    int status = 0;       // as waitpid gave it at the child's end
};

// Runs this program again with `arguments` (the first is the name it runs
// under), stopped at `fault` while `atPause` runs.
inline PausedChild runPausedAt(const std::string& fault, const std::vector<std::string>& arguments,
                               const std::function<void()>& atPause) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own: in a group without a parent outside it, as
        // this one may be, the exit of any member while the child is stopped
        // sends it SIGHUP and SIGCONT, which end it at the fault point.
        ::setpgid(0, 0);
        ::setenv("MOORWICK_FAULT_PAUSE", fault.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    PausedChild child;
    ::waitpid(pid, &child.status, WUNTRACED);
    child.paused = WIFSTOPPED(child.status);
    if (child.paused) {
        atPause();
        ::kill(pid, SIGCONT);
        ::waitpid(pid, &child.status, 0);
    }
    return child;
}

}  // namespace moorwick::bench
