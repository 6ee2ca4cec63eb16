#include "stub-launcher/launcher/ImageLaunchHelper.hpp"

#include "platform/processes/ChildProcess.hpp"

#include <sys/wait.h>

namespace moorwick::stub {

ImageLaunchHelper::Outcome ImageLaunchHelper::run(const std::string& helper, const std::string& portal,
                                                   std::chrono::milliseconds limit) {
    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    options.ownProcessGroup = false;
    ChildProcess child = ChildProcess::start(helper, {"--prepare-image-launch", portal}, options);

    // The helper's end wakes the supervisor; its check is due only at the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    ChildProcess::Supervision supervision;
    supervision.checkInterval = std::chrono::duration<double>(limit).count();
    supervision.killAfter = 5;
    supervision.giveUpAfter = 10;
    supervision.check = [&](bool stopRequested) {
        if (stopRequested || std::chrono::steady_clock::now() < deadline) return false;
        timedOut = true;
        return true;
    };
    child.supervise(supervision);
    if (timedOut) return Outcome::timedOut;
    // A status reaped elsewhere is not known: the helper did end, as if with 0.
    const int status = child.statusKnown() ? child.waitStatus() : 0;
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) return Outcome::ready;
    return Outcome::notReady;
}

}  // namespace moorwick::stub
