// Addresses go to the desktop's opener. Linux has no settings application
// for the "x-apple.systempreferences:" panes, so those never open here and
// the callers take their "could not open" road.
#include "platform/workspace/Workspace.hpp"

#include "platform/portable/Error.hpp"
#include "platform/processes/ChildProcess.hpp"

#include <functional>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::workspace {
namespace {

std::mutex mutex;
std::function<bool(const std::string&)>& installed() {
    static std::function<bool(const std::string&)> opener;
    return opener;
}

bool systemOpen(const std::string& url) {
    if (url.rfind("x-apple.systempreferences:", 0) == 0) return false;
    const char* opener = "/usr/bin/xdg-open";
    if (::access(opener, X_OK) != 0) return false;
    // Whatever the opener starts (a browser, a file manager) keeps no stream
    // of ours open, so its end alone ends the wait.
    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    options.ownProcessGroup = false;
    ChildProcess::Supervision untilItEnds;
    untilItEnds.checkInterval = 3600;
    try {
        ChildProcess child = ChildProcess::start(opener, {url}, options);
        child.supervise(untilItEnds);
        return child.statusKnown() && WIFEXITED(child.waitStatus()) && WEXITSTATUS(child.waitStatus()) == 0;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

bool openURL(const std::string& url) {
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard lock(mutex);
        opener = installed();
    }
    return opener ? opener(url) : systemOpen(url);
}

void setURLOpener(std::function<bool(const std::string&)> opener) {
    std::lock_guard lock(mutex);
    installed() = std::move(opener);
}

}  // namespace moorwick::workspace
