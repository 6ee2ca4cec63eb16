#include "core/diagnostics/LaunchBanner.hpp"
#include "core/log/AppLogger.hpp"
#include "privileged/PrivilegedAppTransfer.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"

#include <cstdio>

// Until the application shell exists the program starts what there is: it
// writes its launch banner to the shared log and returns.
int main() {
    // Started again as root for one privileged request: handle it and end
    // before anything of the application starts.
    if (moorwick::PrivilegedAppTransfer::runIfRequested()) return 0;
    if (moorwick::PrivilegedDataCleanup::runIfRequested()) return 0;
    auto& logger = moorwick::AppLogger::shared();
    moorwick::LaunchBanner::shared().logLaunchSession();
    logger.drain();
    std::printf("Moorwick: launch logged to %s\n", logger.logFileURL().c_str());
    return 0;
}
