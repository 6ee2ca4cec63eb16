#include "tools/standins/osascript/FinderConsent.hpp"

#include "tools/host/client/WorldPaths.hpp"

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace moorwick::standin {
namespace {

enum class Consent { allowed, denied, notAsked };

// The user's answer for the Finder: a line "com.apple.finder" (or with
// " allow") allows, "com.apple.finder deny" refuses; none: never asked.
Consent finderConsent(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line == "com.apple.finder" || line == "com.apple.finder allow") return Consent::allowed;
        if (line == "com.apple.finder deny") return Consent::denied;
    }
    return Consent::notAsked;
}

// The system's question, the first time a program sends the Finder an Apple
// event: the person at the machine answers as the world's Automation policy
// says, and the answer is kept, so the question comes once.
bool askAboutFinder(const std::string& file) {
    std::ifstream policy(moorwick::host::world_paths::automationPolicy);
    std::string word;
    const bool allow = !(policy >> word) || word != "deny";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string line = std::string("com.apple.finder ") + (allow ? "allow" : "deny") + "\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    return allow;
}

}  // namespace

bool finderConsented() {
    const passwd* user = ::getpwuid(::getuid());
    if (!user || !user->pw_dir) return false;
    const std::string file = std::string(user->pw_dir) + "/" + automationConsentFile;
    switch (finderConsent(file)) {
        case Consent::allowed: return true;
        case Consent::denied: return false;
        case Consent::notAsked: return askAboutFinder(file);
    }
    return false;
}


}  // namespace moorwick::standin
