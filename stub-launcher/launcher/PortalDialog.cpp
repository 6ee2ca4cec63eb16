#include "stub-launcher/launcher/PortalDialog.hpp"

#include "stub-launcher/launcher/StubLog.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace moorwick::portal_dialog {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out + "\"";
}

std::string script(const std::string& message, const std::string& button) {
    return "display dialog " + quoted(message) + " buttons {" + quoted(button) + "} default button 1 with icon caution";
}

void show(const std::string& message, const std::string& button, UnifiedLogSink& log) {
    std::string program = scriptRunner, option = "-e", line = script(message, button);
    char* argv[] = {program.data(), option.data(), line.data(), nullptr};
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, scriptRunner, nullptr, nullptr, argv, environ);
    if (err != 0) {
        stub_log::error(log, "Dialog helper failed: %{public}s", {std::strerror(err)});
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace moorwick::portal_dialog
