// The program's two sides of a self-update hand-over, for the tests:
//   update_probe launch <workspace> <destination> <original> <staged> <version>
//     the old program: starts the installer for the staged update and exits;
//   update_probe --exchange-update-bundles <first> <second>
//   update_probe --install-update-bundle <target> <staged>
//     the old program's exchanges for the script;
//   update_probe [arguments...]
//     a started instance (the bundle's executable): records its arguments
//     beside the bundle and acknowledges the launch as the program does.
// Crash tests stop the hand-over at a step through shell hooks in the
// environment, run with the script's and the probe's own process ids:
//   MOORWICK_PROBE_BEFORE_EXCHANGE, MOORWICK_PROBE_AFTER_EXCHANGE,
//   MOORWICK_PROBE_BEFORE_ACKNOWLEDGING.
#include "platform/processes/ExecutablePath.hpp"
#include "updates/AppUpdateInstaller.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void hook(const char* name) {
    const char* command = std::getenv(name);
    if (!command || !*command) return;
    const std::string parent = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command, "hook", parent.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || status != 0) std::fprintf(stderr, "hook %s failed\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && (args[0] == moorwick::AppUpdateInstaller::exchangeArgument ||
                             args[0] == moorwick::AppUpdateInstaller::installArgument)) {
        hook("MOORWICK_PROBE_BEFORE_EXCHANGE");
        const auto status = moorwick::AppUpdateInstaller::runExchangeIfRequested({argv, argv + argc});
        hook("MOORWICK_PROBE_AFTER_EXCHANGE");
        return *status;
    }
    if (args.size() == 6 && args[0] == "launch") {
        try {
            moorwick::AppUpdateInstaller::launch({args[1], args[2], args[3], args[4], args[5]});
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "launch failed: %s\n", e.what());
            return 1;
        }
    }
    const auto bundle = moorwick::currentBundlePath();
    if (!bundle) return 2;
    std::ofstream(*bundle + "/../started-" + std::to_string(::getpid())) << "started\n";
    std::vector<std::string> all{argv[0]};
    all.insert(all.end(), args.begin(), args.end());
    hook("MOORWICK_PROBE_BEFORE_ACKNOWLEDGING");
    moorwick::AppUpdateInstaller::acknowledgeLaunch(*bundle, all);
    return 0;
}
