// Stand-in for the Dock, so that a restart of it can be seen:
//
//   Dock           the Dock itself: reads the user's pinned applications
//                  (~/Library/Preferences/com.apple.dock.plist, key
//                  "persistent-apps"), records that it started and how many
//                  tiles it found (one JSON line in /private/tmp/dock-requests.jsonl,
//                  arguments ["started", "<count>"]), and runs until it is
//                  ended, as the real one does until the system restarts it.
//   Dock --keep    the system's part: keeps a Dock running and starts a new
//                  one whenever it ends (recorded as ["ended", "<status>"]).
//                  It names itself "DockKeeper" so that ending the process
//                  named exactly "Dock" never ends the keeper.
#include "platform/plist/PropertyList.hpp"
#include "tools/standins/requestlog/RequestLog.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* recordPath = "/private/tmp/dock-requests.jsonl";
volatile sig_atomic_t stopping = 0;

void onTerminate(int) { stopping = 1; }

size_t pinnedTiles() {
    const char* home = std::getenv("HOME");
    if (!home) return 0;
    try {
        auto root = moorwick::plist::Value::readFile(std::string(home) + "/Library/Preferences/com.apple.dock.plist");
        const auto* tiles = root.find("persistent-apps");
        return tiles && tiles->arrayValue() ? tiles->arrayValue()->size() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int runDock() {
    std::signal(SIGTERM, onTerminate);
    moorwick::standin::recordRequest(recordPath, {"started", std::to_string(pinnedTiles())}, 0);
    while (!stopping) ::pause();
    return 0;
}

int keep(const char* self) {
    ::prctl(PR_SET_NAME, "DockKeeper", 0, 0, 0);
    struct sigaction action {};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    while (!stopping) {
        pid_t dock = ::fork();
        if (dock < 0) return 1;
        if (dock == 0) {
            ::execl(self, self, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(dock, &status, 0) < 0) {
            if (errno != EINTR) return 1;
            if (stopping) ::kill(dock, SIGTERM);
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        moorwick::standin::recordRequest(recordPath, {"ended", std::to_string(code)}, 0);
        if (code == 127) return 1;  // the Dock cannot be started at all
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--keep") {
        // Started by its own file name, so that the new process is named "Dock".
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return 1;
        self[length] = '\0';
        return keep(self);
    }
    if (argc == 1) return runDock();
    return 2;
}
