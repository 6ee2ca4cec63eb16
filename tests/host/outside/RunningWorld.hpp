#pragma once
// A world left running while a test on the host looks at it.
#include <csignal>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moorwick::test {

// `run OPTIONS -- sh -c SETUP`, then a sleep once the setup succeeded. Its
// moorwick-host's process, once the setup is done (a SIGTERM to it ends the
// world); -1 when the setup failed.
inline pid_t startWorld(const std::vector<std::string>& options, const std::string& setup) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    std::vector<std::string> args{MOORWICK_HOST_EXECUTABLE, "run"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", setup + " && echo ready && exec sleep 120"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    char buffer[16] = {};
    const bool ready = ::read(out[0], buffer, sizeof(buffer) - 1) > 0;
    ::close(out[0]);
    if (ready || pid < 0) return ready ? pid : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace moorwick::test
