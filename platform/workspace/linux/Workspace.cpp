// Addresses go to the desktop's opener. Linux has no settings application
// for the "x-apple.systempreferences:" panes, so those never open here and
// the callers take their "could not open" road. Applications are started as
// detached sessions of their own, not as supervised children: they outlive
// the opener.
#include "platform/workspace/Workspace.hpp"

#include "platform/events/AppleEvents.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/processes/ChildProcess.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace moorwick::workspace {
namespace {

std::mutex mutex;
// Callers hold the mutex above while they touch the returned reference.
std::function<bool(const std::string&)>& installed() {
    static std::function<bool(const std::string&)> opener;
    return opener;
}

// Blocks until the opener has ended. Only a normal end with exit status 0 counts as opened; a
// signal, an unknown status or a failed start gives false.
bool systemOpen(const std::string& url) {
    if (url.rfind("x-apple.systempreferences:", 0) == 0) return false;
    const char* opener = "/usr/bin/xdg-open";
    if (::access(opener, X_OK) != 0) return false;
    // Whatever the opener starts (a browser, a file manager) keeps no stream
    // of ours open, so its end alone ends the wait.
    try {
        ChildProcess child = ChildProcess::runToItsEnd(opener, {url});
        return child.statusKnown() && WIFEXITED(child.waitStatus()) && WEXITSTATUS(child.waitStatus()) == 0;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

// The handler is copied under the lock and called outside it, so a slow handler holds up nobody
// and may itself call setURLOpener without a deadlock.
bool openURL(const std::string& url) {
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard lock(mutex);
        opener = installed();
    }
    return opener ? opener(url) : systemOpen(url);
}

// An empty function takes the replacement away again, and openURL goes back to systemOpen.
void setURLOpener(std::function<bool(const std::string&)> opener) {
    std::lock_guard lock(mutex);
    installed() = std::move(opener);
}

namespace {

constexpr const char* statusDomain = "NSOSStatusErrorDomain";

Error cannotOpen(int code, const std::string& text, const std::string& path) {
    Error e(error_domain::cocoa, code, text);
    e.withPath(path);
    return e;
}

// Absolute path with symlinks followed, or an empty string when realpath fails, for instance
// because the path does not exist.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Starts the executable and returns its pid without waiting for it. The inherited environment is
// copied into a map first, so an override replaces a variable of the same name instead of adding a
// second entry.
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // Split at the first '=' only: "A=b=c" becomes A with the value "b=c". Entries without '='
        // are dropped.
        auto eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) environment[k] = v;
    std::vector<std::string> envStrings, argStrings{executable};
    for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    // These arrays point into argStrings and envStrings, so neither vector may change from here
    // until posix_spawn has returned. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The application starts as the system would start it: its own session,
    // no blocked or ignored signals inherited from the opener.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set above take effect only because their flags are named here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input is replaced; output and error stay those of the opener.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (err != 0) throw posixError(err, executable);
    return pid;
}

}  // namespace

// Finds the program inside a bundle and refuses one that is not a regular executable file within
// it. A bundle path that cannot be resolved gives a POSIX error; a bad Info.plist or executable
// name gives the corrupt-file error, and a missing or unsuitable executable the no-such-file
// error.
std::string bundleExecutable(const std::string& bundlePath) {
    const std::string root = resolved(bundlePath);
    if (root.empty()) throw lastPosixError(bundlePath);
    plist::Value info;
    try {
        info = plist::Value::readFile(root + "/Contents/Info.plist");
    } catch (const Error&) {
        throw cannotOpen(cocoa_code::fileReadCorruptFile, "The application’s Info.plist cannot be read.", bundlePath);
    }
    auto name = info.string("CFBundleExecutable");
    // The name must be a single path component, since it is appended to Contents/MacOS/ below.
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        throw cannotOpen(cocoa_code::fileReadCorruptFile, "The application names no executable.", bundlePath);
    const std::string executable = resolved(root + "/Contents/MacOS/" + *name);
    struct stat st {};
    // The path was resolved first, so a symlink that leads out of the bundle fails the prefix
    // test. The added slash keeps a neighbour such as /x/App.app2 from passing as part of
    // /x/App.app.
    if (executable.empty() || executable.rfind(root + "/", 0) != 0 || ::stat(executable.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        throw cannotOpen(cocoa_code::fileNoSuchFile, "The application’s executable is missing or damaged.", bundlePath);
    return executable;
}

// Offers the request to the application as Apple events first and starts a new process only if
// that did not settle it. Returns the pid of the receiver or of the new process.
pid_t openApplication(const std::string& bundlePath, const std::vector<std::string>& urls,
                      const OpenConfiguration& configuration) {
    // Checked before any event is sent, so a damaged bundle fails here even if the application
    // could have answered.
    const std::string executable = bundleExecutable(bundlePath);
    std::vector<std::string> documents, others;
    for (const auto& url : urls) {
        // A "file:" address that cannot be turned into a path is not lost: it travels with the
        // other addresses.
        if (auto path = url.rfind("file:", 0) == 0 ? file_url_text::toPath(url) : std::nullopt) documents.push_back(*path);
        else others.push_back(url);
    }
    std::vector<AppleEvent> events;
    // All documents share one event, while each other address gets its own: two files and one web
    // address make two events. With no addresses at all, a reopen event is sent.
    if (!documents.empty()) events.push_back(AppleEvent::openDocuments(documents));
    for (const auto& url : others) events.push_back(AppleEvent::getURL(url));
    if (events.empty()) events.push_back(AppleEvent::reopenApplication());

    auto delivery = deliverAppleEvents(bundlePath, events, configuration.answerTimeout);
    if (delivery.outcome == AppleEventDelivery::Outcome::delivered) {
        // The first answer other than 0 is reported as a refusal, even if other events were
        // accepted.
        for (int32_t answer : delivery.answers)
            if (answer != 0) {
                Error refused(statusDomain, answer, "The application could not handle the request (%@).",
                              {std::to_string(answer)});
                refused.withPath(bundlePath);
                throw refused;
            }
        return delivery.receiver;
    }
    // Signal 0 delivers nothing and only tests whether the process exists. A receiver that is
    // alive but silent is an error, because going on would start a second copy beside it; if it
    // has gone, a fresh start follows.
    if (delivery.outcome == AppleEventDelivery::Outcome::noAnswer && delivery.receiver != 0 &&
        ::kill(delivery.receiver, 0) == 0)
        throw cannotOpen(cocoa_code::fileReadUnknown, "The application did not answer in time.", bundlePath);

    // The same request as command-line arguments: /tmp/a.txt and one address x become "/tmp/a.txt
    // --url x".
    std::vector<std::string> arguments = documents;
    for (const auto& url : others) {
        arguments.push_back("--url");
        arguments.push_back(url);
    }
    return spawn(executable, arguments, configuration.environment);
}

}  // namespace moorwick::workspace
