#include "stub-launcher/launcher/PortalDialog.hpp"

#include "stub-launcher/launcher/StubLog.hpp"

#include "platform/portable/Error.hpp"
#include "platform/processes/ChildProcess.hpp"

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
    // The dialog stays up until the user answers it: no time limit, and the
    // helper's end is what wakes the wait.
    try {
        ChildProcess::runToItsEnd(scriptRunner, {"-e", script(message, button)});
    } catch (const Error& e) {
        stub_log::error(log, "Dialog helper failed: %{public}s", {e.what()});
    }
}

}  // namespace moorwick::portal_dialog
