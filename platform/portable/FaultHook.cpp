/*
 * Kills or stops the process, or reports a forced failure, when an environment variable names the
 * step just reached.
 */
#include "platform/portable/FaultHook.hpp"

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace moorwick {
namespace {

bool matches(const char* variable, std::string_view step) {
    const char* spec = std::getenv(variable);
    if (!spec || !*spec) return false;
    std::string_view s(spec);
    long wantedPass = 1;
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
        wantedPass = std::strtol(std::string(s.substr(at + 1)).c_str(), nullptr, 10);
        s = s.substr(0, at);
    }
    if (s != step) return false;
    static std::mutex m;
    static std::map<std::string, long, std::less<>> passes;
    std::lock_guard lock(m);
    // Only a pass whose name matches is counted, separately for each variable and step, so with
    // "save@3" the first two calls return false, the third returns true and later ones return
    // false again.
    return ++passes[std::string(variable) + " " + std::string(step)] == wantedPass;
}

}  // namespace

void faultPoint(std::string_view step) {
    if (matches("MOORWICK_FAULT", step)) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);
    }
    if (matches("MOORWICK_FAULT_PAUSE", step)) ::kill(::getpid(), SIGSTOP);
}

bool faultCheck(std::string_view step) { return matches("MOORWICK_FAULT_FAIL", step); }

}  // namespace moorwick
