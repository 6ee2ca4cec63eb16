#pragma once
// Running the main program as the image-launch helper of a portal:
// `<helper> --prepare-image-launch <portal path>`, its standard streams on the
// null device. Exit status 0 (prepared) and 2 (nothing to prepare) let the
// launch go on; any other status does not. The wait is bounded: a helper past
// its time is ended and counts as not ready.
#include <chrono>
#include <string>

namespace moorwick::stub {

struct ImageLaunchHelper {
    enum class Outcome { ready, notReady, timedOut };
    // Throws moorwick::Error when the helper cannot be started.
    static Outcome run(const std::string& helper, const std::string& portal, std::chrono::milliseconds limit);
};

}  // namespace moorwick::stub
