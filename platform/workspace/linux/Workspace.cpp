// Addresses go to the desktop's opener. Linux has no settings application
// for the "x-apple.systempreferences:" panes, so those never open here and
// the callers take their "could not open" road.
#include "platform/workspace/Workspace.hpp"

#include <cerrno>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    if (::posix_spawn(&pid, opener, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
