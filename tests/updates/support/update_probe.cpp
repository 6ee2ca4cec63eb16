// The program's two sides of a self-update hand-over, for the tests:
//   update_probe launch <workspace> <destination> <original> <staged> <version>
//     the old program: starts the installer for the staged update and exits;
//   update_probe [arguments...]
//     a started instance (the bundle's executable): records its arguments
//     beside the bundle and acknowledges the launch as the program does.
#include "platform/processes/ExecutablePath.hpp"
#include "updates/AppUpdateInstaller.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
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
    moorwick::AppUpdateInstaller::acknowledgeLaunch(*bundle, all);
    return 0;
}
