// Stand-in for the privacy database tool, for the one command line the
// program runs with it:
//
//   tccutil reset SERVICE [BUNDLE_IDENTIFIER]
//
// There is no privacy database here: the stand-in records what it was asked
// (one JSON object per line in /private/tmp/tccutil-requests.jsonl, with the
// caller's user id, so tests see whether a reset ran as the user or as root)
// and answers as the real tool does: a bundle identifier the world's
// application registry does not know is refused. A reset of the program's
// own choices (no bundle identifier, or the program's) forgets what the
// caller's decisions file holds of that service, as the real reset does.
#include "tools/standins/launchservices/LaunchServicesRegistry.hpp"
#include "tools/standins/requestlog/RequestLog.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* recordPath = "/private/tmp/tccutil-requests.jsonl";

// The services the tool knows; "All" resets every one.
const std::set<std::string> services = {
    "All",           "Accessibility",   "AddressBook",  "AppleEvents",           "Calendar",
    "Camera",        "ListenEvent",     "Microphone",   "Photos",                "PostEvent",
    "Reminders",     "ScreenCapture",   "SystemPolicyAllFiles", "SystemPolicyAppBundles",
    "SystemPolicyDesktopFolder", "SystemPolicyDocumentsFolder", "SystemPolicyDownloadsFolder",
};

void record(const std::vector<std::string>& arguments, int status) {
    moorwick::standin::recordRequest(recordPath, arguments, status);
}

// The caller's choices in the privacy settings, one "<kTCCService name>
// allow|deny" line each, as the program's privacy preflight reads them.
void forgetDecisions(const std::string& service) {
    const passwd* user = ::getpwuid(::getuid());
    if (!user || !user->pw_dir) return;
    const std::string file = std::string(user->pw_dir) + "/Library/Application Support/com.apple.TCC/Services.decisions";
    std::ifstream in(file);
    if (!in) return;
    std::string kept, line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (service == "All" || name == "kTCCService" + service) continue;
        kept += line + "\n";
    }
    in.close();
    const std::string partial = file + ".resetting";
    std::ofstream out(partial, std::ios::trunc);
    out << kept;
    out.close();
    if (out) std::rename(partial.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() < 2 || arguments.size() > 3 || arguments[0] != "reset") {
        std::fprintf(stderr, "Usage: tccutil reset SERVICE [BUNDLE_ID]\n");
        record(arguments, 64);
        return 64;
    }
    const std::string& service = arguments[1];
    if (!services.count(service)) {
        std::fprintf(stderr, "tccutil: Failed to reset %s\n", service.c_str());
        record(arguments, 70);
        return 70;
    }
    if (arguments.size() == 3 && !moorwick::standin::isRegisteredBundleIdentifier(arguments[2])) {
        std::fprintf(stderr,
                     "tccutil: No such bundle identifier \"%s\": The operation couldn\u2019t be completed. (OSStatus error "
                     "-10814.)\n",
                     arguments[2].c_str());
        record(arguments, 70);
        return 70;
    }
    if (arguments.size() == 2 || ::strcasecmp(arguments[2].c_str(), "com.quorlen.Moorwick") == 0) forgetDecisions(service);
    if (arguments.size() == 3)
        std::printf("Successfully reset %s approval status for %s\n", service.c_str(), arguments[2].c_str());
    else
        std::printf("Successfully reset %s\n", service.c_str());
    record(arguments, 0);
    return 0;
}
