#include "core/diagnostics/LaunchBanner.hpp"
#include "core/log/AppLogger.hpp"

#include <cstdio>

// Until the application shell exists the program starts what there is: it
// writes its launch banner to the shared log and returns.
int main() {
    auto& logger = moorwick::AppLogger::shared();
    moorwick::LaunchBanner::shared().logLaunchSession();
    logger.drain();
    std::printf("Moorwick: launch logged to %s\n", logger.logFileURL().c_str());
    return 0;
}
