#include "platform/processes/ExecutablePath.hpp"

#include <unistd.h>

#include <climits>

namespace moorwick {

std::string currentExecutablePath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> currentBundlePath() {
    std::string exe = currentExecutablePath();
    auto pos = exe.rfind("/Contents/MacOS/");
    if (pos == std::string::npos) return std::nullopt;
    std::string bundle = exe.substr(0, pos);
    if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return std::nullopt;
    return bundle;
}

}  // namespace moorwick
