// /bin/launchctl: the control tool of the user's launchd. It hands its
// arguments to the world's launch agent supervisor (tools/host/world), which
// answers with the status and the texts the real tool prints:
//
//   launchctl bootstrap gui/<uid> <plist>...      load (and start at load)
//   launchctl bootout [--wait] gui/<uid>/<label>  SIGTERM to the job; unload
//   launchctl bootout gui/<uid> <plist>...
//   launchctl enable | disable gui/<uid>/<label>
//   launchctl print gui/<uid>[/<label>]           0 loaded, 113 not loaded
//   launchctl kickstart [-kp] gui/<uid>/<label>
//   launchctl load [-w] | unload [-w] <plist>...  the legacy forms
//   launchctl list | help [subcommand]
//
// Paths of definitions are made absolute here, against this process's
// folder: the supervisor has a folder of its own.
#include "tools/host/client/WorldPaths.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

bool takesPaths(const std::string& verb) {
    return verb == "bootstrap" || verb == "bootout" || verb == "load" || verb == "unload";
}

bool isTarget(const std::string& word) {
    for (const char* prefix : {"gui/", "user/", "login/", "pid/", "system"})
        if (word.rfind(prefix, 0) == 0) return true;
    return false;
}

std::vector<std::string> requestArguments(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || !takesPaths(args[0])) return args;
    char cwd[PATH_MAX];
    const bool haveFolder = ::getcwd(cwd, sizeof cwd) != nullptr;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string& word = args[i];
        if (word.empty() || word[0] == '/' || word[0] == '-' || isTarget(word) || !haveFolder) continue;
        word = std::string(cwd) + "/" + word;
    }
    return args;
}

bool sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string request = nlohmann::json{{"argv", requestArguments(argc, argv)}}.dump() + "\n";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, moorwick::host::world_paths::launchdSocket, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !sendAll(fd, request)) {
        std::fprintf(stderr, "launchctl: cannot reach launchd: %s\n", std::strerror(errno));
        return 1;
    }
    std::string answer;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const auto reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || !reply.contains("status")) {
        std::fprintf(stderr, "launchctl: launchd gave no answer\n");
        return 1;
    }
    const std::string out = reply.value("stdout", "");
    const std::string err = reply.value("stderr", "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return reply.value("status", 1);
}
