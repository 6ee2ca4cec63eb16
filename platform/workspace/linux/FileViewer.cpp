/*
 * Runs xdg-open on one folder, worked out from the first path alone, and blocks until it exits.
 */
#include "platform/workspace/FileViewer.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace moorwick {

bool revealInFileViewer(const std::vector<std::string>& paths) {
    if (paths.empty()) return false;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(display && *display) && !(wayland && *wayland)) return false;
    std::string target = paths.front();
    struct stat st{};
    // A folder is opened itself; anything else, even a path that no longer exists, gives its
    // parent: /a/b.txt becomes /a, /b.txt becomes /, and b.txt becomes the current folder.
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        auto slash = target.find_last_of('/');
        target = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    }
    // xdg-open gets the path as one argument; no shell is involved.
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace moorwick
