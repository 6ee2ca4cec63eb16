#pragma once
// The system's workspace: opening addresses with the application the system
// assigns to them (the settings panes of the permission guides, web pages),
// and opening an application bundle. When a process of the bundle is running,
// the bundle's request goes to it as events (the documents as one
// open-documents event, each other URL as an open-URL event, a bare open as a
// reopen); otherwise the bundle's executable is started in a session of its
// own with the documents as arguments (and each other URL as
// "--url <string>"), its standard input on the null device.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::workspace {

// True when an application took the address.
bool openURL(const std::string& url);

// Tests observe or refuse what is opened; an empty function restores the system's.
void setURLOpener(std::function<bool(const std::string& url)> opener);

struct OpenConfiguration {
    // Variables to set in a started process, over the caller's environment.
    std::map<std::string, std::string> environment;
    // How long a running process may take to answer.
    std::chrono::milliseconds answerTimeout{10000};
};

// The executable of the bundle: Contents/MacOS/<CFBundleExecutable>, which
// must be a regular, executable file inside the bundle. Throws moorwick::Error.
std::string bundleExecutable(const std::string& bundlePath);

// Returns the process that took the request. Throws moorwick::Error (its
// description is the system's text) when the bundle cannot be started or its
// process refused the request.
pid_t openApplication(const std::string& bundlePath, const std::vector<std::string>& urls,
                      const OpenConfiguration& configuration);

}  // namespace moorwick::workspace
