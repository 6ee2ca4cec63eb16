#include "app/CommandLineRoles.hpp"
#include "core/diagnostics/LaunchBanner.hpp"
#include "core/log/AppLogger.hpp"

#include <cstdio>
#include <string>
#include <vector>

// Until the application shell exists the program starts what there is: it
// writes its launch banner to the shared log and returns.
int main(int argc, char** argv) {
    if (auto status = moorwick::runCommandLineRole(std::vector<std::string>(argv, argv + argc))) return *status;
    auto& logger = moorwick::AppLogger::shared();
    moorwick::LaunchBanner::shared().logLaunchSession();
    logger.drain();
    std::printf("Moorwick: launch logged to %s\n", logger.logFileURL().c_str());
    return 0;
}
