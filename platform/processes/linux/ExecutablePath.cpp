/*
 * Reads the running program's path and arguments from /proc/self, and finds the enclosing .app
 * folder from the path's text alone.
 */
#include "platform/processes/ExecutablePath.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

namespace moorwick {

std::string currentExecutablePath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so its count sets the length.
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> currentBundlePath() {
    std::string exe = currentExecutablePath();
    // The last match counts, so of nested bundles the innermost is taken; an empty path matches
    // nothing.
    auto pos = exe.rfind("/Contents/MacOS/");
    if (pos == std::string::npos) return std::nullopt;
    std::string bundle = exe.substr(0, pos);
    if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return std::nullopt;
    return bundle;
}

std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b".
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace moorwick
