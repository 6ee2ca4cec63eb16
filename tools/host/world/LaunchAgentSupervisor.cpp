/*
 * Acts as launchd for one user: it loads the user's agents, starts and restarts their processes,
 * and answers launchctl requests on a Unix socket. LaunchAgentSupervisor::start forks and drops to
 * the user, and Supervisor::serve then runs one poll loop over signals, inotify, the mount table,
 * an eventfd and the socket. Each accepted connection is answered on its own thread, which shares
 * the job maps with the loop under lock_. Changed paths, timers and KeepAlive go through demand,
 * which applies the throttle, while RunAtLoad and kickstart go straight to spawn. Processes are
 * reaped in the loop alone; exited then decides whether a job runs again.
 */
#include "tools/host/world/LaunchAgentSupervisor.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/LaunchAgentDefinition.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace moorwick::host {

namespace {

using Clock = std::chrono::steady_clock;
using Definition = LaunchAgentDefinition;
namespace definition = launch_agent_definition;

constexpr int notLoaded = 113;  // what launchctl answers for a service it cannot find
constexpr int usageError = 64;
constexpr int execFailed = 78;  // EX_CONFIG, as launchd reports a job it could not start
// Bounds a request in bytes, and also the overrides file that loadOverrides accepts.
constexpr size_t largestRequest = 64 * 1024;
// A connection beyond this number is closed without an answer.
constexpr int mostConnections = 32;
const char* const jobPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// What a launchctl command would leave behind: its exit status and its two output texts, sent back
// to the client as JSON.
struct Reply {
    int status = 0;
    std::string out;
    std::string err;
};

// One loaded agent and its process, if any; pid > 0 is the test for running. It is shared because
// a job that is booted out leaves loaded_ at once but stays in running_ until its process has been
// reaped.
struct Job {
    Definition definition;
    pid_t pid = -1;
    int runs = 0;
    std::optional<int> lastExit;  // exit status, or 128 + signal
    // The throttle counts from this start, not from the exit. A failed fork sets it too.
    std::optional<Clock::time_point> lastSpawn;
    std::optional<Clock::time_point> pendingStart;  // a start held back by the throttle
    std::optional<Clock::time_point> nextInterval;
    std::optional<Clock::time_point> killAt;  // SIGKILL for the group once booted out
    // False once unload has taken the job out of loaded_; from then on demand, exited and
    // runTimers do not start it again.
    bool loaded = true;
    bool restartWhenExited = false;  // kickstart -k
    // A watched path changed while the job still ran (it may already have
    // done its work and be on its way out): the change is not lost, the job
    // runs again once it has exited.
    bool changedWhileRunning = false;
    std::set<std::string> unwatched;  // watched paths that do not exist yet
};

// The mount points of the mount table, as /proc/self/mountinfo spells them
// (the octal escapes of blanks and the like undone).
std::set<std::string> mountPoints() {
    std::set<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field separated by blanks; a line with fewer fields is
        // passed over.
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::string plain;
        for (size_t i = 0; i < point.size(); ++i) {
            // A blank in a path is written as \040: the digits 040 are octal for 32, and i += 3
            // together with the loop's own step passes all four characters. A backslash without
            // three octal digits after it is kept as it stands.
            if (point[i] == '\\' && i + 3 < point.size()) {
                const std::string octal = point.substr(i + 1, 3);
                if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                    plain.push_back(static_cast<char>(std::stoi(octal, nullptr, 8)));
                    i += 3;
                    continue;
                }
            }
            plain.push_back(point[i]);
        }
        out.insert(plain);
    }
    return out;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

class Supervisor {
public:
    explicit Supervisor(const LaunchAgentSupervisor::Options& options) : options_(options) {}

    [[noreturn]] void serve(int readyFd);

private:
    // --- requests (each on a thread of its own, under lock_ while it reads or changes state)
    void answer(int connection);
    Reply perform(const std::vector<std::string>& argv);
    Reply bootstrap(const std::vector<std::string>& args, bool legacy, bool enableFirst);
    Reply bootout(const std::vector<std::string>& args);
    Reply unloadLegacy(const std::vector<std::string>& args);
    Reply print(const std::vector<std::string>& args);
    Reply kickstart(const std::vector<std::string>& args);
    Reply setEnabled(const std::vector<std::string>& args, bool enabled);
    Reply list();
    Reply help(const std::vector<std::string>& args) const;
    std::optional<std::string> serviceLabel(const std::string& target, Reply& refusal) const;
    bool isOwnDomain(const std::string& domain) const;
    Reply notFound(const std::string& label) const;

    // --- jobs (lock_ held)
    std::optional<LaunchAgentRefusal> load(const Definition& d, bool atLogin);
    // Takes its own share of the job: callers pass the map entry that unload erases.
    void unload(std::shared_ptr<Job> job, std::unique_lock<std::mutex>* waitFor);
    void demand(const std::shared_ptr<Job>& job, Clock::time_point now);
    void spawn(const std::shared_ptr<Job>& job, Clock::time_point now);
    void exited(pid_t pid, int waitStatus, Clock::time_point now);
    void watch(const std::shared_ptr<Job>& job);
    void unwatch(const std::shared_ptr<Job>& job);
    void pathsChanged(const std::set<std::string>& paths, Clock::time_point now);
    void runTimers(Clock::time_point now);
    int pollTimeout(Clock::time_point now) const;

    // --- the loop
    void loginLoad();
    void readInotify(Clock::time_point now);
    void readMountTable(Clock::time_point now);
    void reap(Clock::time_point now);
    void wake() const;
    void loadOverrides();
    void saveOverrides() const;
    [[noreturn]] void shutDown();

    LaunchAgentSupervisor::Options options_;
    // Guards the maps and the jobs in them. It is not recursive, so the methods of the jobs
    // section expect it held and must not take it. The loop lets go of it while it polls.
    std::mutex lock_;
    std::condition_variable jobExited_;
    std::map<std::string, std::shared_ptr<Job>> loaded_;
    // Holds booted-out jobs as well until they end, which is how runTimers still finds the ones to
    // kill.
    std::map<pid_t, std::shared_ptr<Job>> running_;
    std::map<std::string, bool> disabled_;                       // label -> disabled (false: enabled explicitly)
    // One watch can serve several jobs, since inotify gives the same descriptor again for the same
    // object.
    std::map<int, std::map<std::string, std::string>> watches_;  // watch -> label -> path
    std::set<std::string> mounts_;
    int inotify_ = -1;
    int wake_ = -1;
    // Raised by the loop before a request thread starts and lowered by that thread when it ends.
    std::atomic<int> connections_{0};
};

// ---- requests ----------------------------------------------------------------

bool Supervisor::isOwnDomain(const std::string& domain) const {
    return domain == "gui/" + std::to_string(options_.user.uid);
}

std::optional<std::string> Supervisor::serviceLabel(const std::string& target, Reply& refusal) const {
    const auto slash = target.rfind('/');
    // Asks for the gui/ prefix and at least two slashes. "gui/501/com.x" splits at its last slash
    // into the domain "gui/501" and the label "com.x"; "gui/501" has one slash only and names no
    // service.
    if (slash == std::string::npos || target.rfind("gui/", 0) != 0 || target.find('/') == slash) {
        refusal = {usageError, "", "Unrecognized target specifier.\n"};
        return std::nullopt;
    }
    const std::string domain = target.substr(0, slash);
    const std::string label = target.substr(slash + 1);
    // "gui/501/" gets here with an empty label and is answered like a foreign domain.
    if (!isOwnDomain(domain) || label.empty()) {
        refusal = {notLoaded, "", "Could not find domain for " + domain + "\n"};
        return std::nullopt;
    }
    return label;
}

Reply Supervisor::notFound(const std::string& label) const {
    return {notLoaded, "",
            "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(options_.user.uid) +
                "\n"};
}

Reply Supervisor::help(const std::vector<std::string>& args) const {
    static const std::map<std::string, std::string> usages = {
        {"bootstrap", "Usage: launchctl bootstrap <domain-target> [service-path service-path2 ...]\n"},
        {"bootout", "Usage: launchctl bootout [--wait] <domain-target> [service-path1 service-path2 ...] | <service-target>\n"
                    "\t--wait: returns only once the service's process has exited.\n"},
        {"enable", "Usage: launchctl enable <service-target>\n"},
        {"disable", "Usage: launchctl disable <service-target>\n"},
        {"kickstart", "Usage: launchctl kickstart [-kp] <service-target>\n"
                      "\t-k: kills the running instance before restarting it.\n"
                      "\t-p: prints the PID of the service.\n"},
        {"print", "Usage: launchctl print <domain-target> | <service-target>\n"},
        {"load", "Usage: launchctl load [-w] <service-path, service-path2, ...>\n"},
        {"unload", "Usage: launchctl unload [-w] <service-path, service-path2, ...>\n"},
        {"list", "Usage: launchctl list\n"},
    };
    // args[0] is the word help itself. Other methods pass {"help", verb} to take the usage text of
    // their verb for an error reply.
    if (args.size() >= 2) {
        auto it = usages.find(args[1]);
        if (it != usages.end()) return {0, it->second, ""};
        return {usageError, "", "Unrecognized subcommand: " + args[1] + "\n"};
    }
    std::string out = "Usage: launchctl <subcommand> ... | help [subcommand]\nSubcommands:\n";
    for (const auto& [name, usage] : usages) out += "\t" + name + "\n";
    return {0, out, ""};
}

// Chooses the method for the verb and takes no lock, because each method that touches jobs takes
// lock_ itself, after its cheap checks of the arguments.
Reply Supervisor::perform(const std::vector<std::string>& argv) {
    if (argv.empty()) return {usageError, "", help({}).out};
    const std::string& verb = argv[0];
    if (verb == "help") return help(argv);
    if (verb == "bootstrap") return bootstrap(argv, false, false);
    if (verb == "load") return bootstrap(argv, true, std::find(argv.begin(), argv.end(), "-w") != argv.end());
    if (verb == "unload") return unloadLegacy(argv);
    if (verb == "bootout") return bootout(argv);
    if (verb == "print") return print(argv);
    if (verb == "kickstart") return kickstart(argv);
    if (verb == "enable") return setEnabled(argv, true);
    if (verb == "disable") return setEnabled(argv, false);
    if (verb == "list") return list();
    return {usageError, "", "Unrecognized subcommand: " + verb + "\n" + help({}).out};
}

// Serves both bootstrap, which names a domain before the paths, and the older load, which has none
// and may carry -w. A refused path does not stop the ones after it: the messages add up, while the
// status is that of the last refusal. With refusals 2 and then 5, the status is 5 and both lines
// are in err.
Reply Supervisor::bootstrap(const std::vector<std::string>& args, bool legacy, bool enableFirst) {
    std::vector<std::string> paths;
    size_t first = 1;
    if (!legacy) {
        if (args.size() < 3) return {usageError, "", help({"help", "bootstrap"}).out};
        if (!isOwnDomain(args[1])) return {1, "", "Bootstrap failed: 1: Operation not permitted\n"};
        first = 2;
    }
    for (size_t i = first; i < args.size(); ++i)
        if (!(legacy && args[i] == "-w")) paths.push_back(args[i]);
    if (paths.empty()) return {usageError, "", help({"help", legacy ? "load" : "bootstrap"}).out};
    Reply reply;
    std::lock_guard guard(lock_);
    for (const auto& path : paths) {
        std::optional<LaunchAgentRefusal> refusal;
        try {
            Definition d = definition::read(path, options_.user.uid);
            // With -w an existing override is turned to enabled and saved before load looks at it.
            // Without an entry nothing needs changing, as load heeds the Disabled key at login
            // only.
            if (enableFirst && disabled_.count(d.label)) {
                disabled_[d.label] = false;
                saveOverrides();
            }
            refusal = load(d, false);
        } catch (const LaunchAgentRefusal& r) {
            refusal = r;
        }
        if (refusal) {
            reply.status = refusal->code;
            reply.err += std::string(legacy ? "Load failed: " : "Bootstrap failed: ") + std::to_string(refusal->code) +
                         ": " + refusal->message + "\n";
        }
    }
    // The loop may be asleep with a timeout worked out before these jobs had timers.
    wake();
    return reply;
}

Reply Supervisor::bootout(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    bool wait = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--wait") wait = true;
        else rest.push_back(args[i]);
    }
    if (rest.empty()) return {usageError, "", help({"help", "bootout"}).out};
    std::vector<std::string> labels;
    // A single argument is a service target. With more, the first is the domain and the rest are
    // property lists, read only for their labels; one that is refused ends the request before
    // anything has been unloaded.
    if (rest.size() == 1) {
        Reply refusal;
        auto label = serviceLabel(rest[0], refusal);
        if (!label) return refusal;
        labels.push_back(*label);
    } else {
        if (!isOwnDomain(rest[0])) return {1, "", "Boot-out failed: 1: Operation not permitted\n"};
        for (size_t i = 1; i < rest.size(); ++i) {
            try {
                labels.push_back(definition::read(rest[i], options_.user.uid).label);
            } catch (const LaunchAgentRefusal& r) {
                return {r.code, "", "Boot-out failed: " + std::to_string(r.code) + ": " + r.message + "\n"};
            }
        }
    }
    Reply reply;
    std::unique_lock guard(lock_);
    for (const auto& label : labels) {
        // Looked up afresh for each label, because a wait inside unload gives up the lock and
        // another thread may change loaded_ meanwhile.
        auto it = loaded_.find(label);
        if (it == loaded_.end()) {
            // Remembered as the answer, but the labels that follow are still booted out.
            reply = {3, "", "Boot-out failed: 3: No such process\n"};
            continue;
        }
        unload(it->second, wait ? &guard : nullptr);
    }
    wake();
    return reply;
}

Reply Supervisor::unloadLegacy(const std::vector<std::string>& args) {
    const bool w = std::find(args.begin(), args.end(), "-w") != args.end();
    Reply reply;
    std::unique_lock guard(lock_);
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-w") continue;
        std::string label;
        try {
            label = definition::read(args[i], options_.user.uid).label;
        } catch (const LaunchAgentRefusal& r) {
            reply = {r.code, "", "Unload failed: " + std::to_string(r.code) + ": " + r.message + "\n"};
            continue;
        }
        // The override is saved before the look into loaded_, so -w disables an agent for later
        // logins even when it is not loaded and the answer is 3.
        if (w) {
            disabled_[label] = true;
            saveOverrides();
        }
        auto it = loaded_.find(label);
        if (it == loaded_.end()) {
            reply = {3, "", "Unload failed: 3: No such process\n"};
            continue;
        }
        // No lock is passed, so this form returns without waiting for the process to end.
        unload(it->second, nullptr);
    }
    wake();
    return reply;
}

Reply Supervisor::print(const std::vector<std::string>& args) {
    if (args.size() != 2) return {usageError, "", help({"help", "print"}).out};
    std::lock_guard guard(lock_);
    const std::string uid = std::to_string(options_.user.uid);
    if (isOwnDomain(args[1])) {
        std::string out = args[1] + " = {\n\ttype = login\n\thandle = " + uid + "\n\tservices = {\n";
        for (const auto& [label, job] : loaded_) {
            char line[64];
            // The buffer takes the numbers only; the label, which may have 255 characters, is
            // appended to the string outside it. The temporary from to_string lives until the call
            // has ended, so its c_str may be passed.
            std::snprintf(line, sizeof line, "\t\t%8d %6s \t", job->pid > 0 ? job->pid : 0,
                          job->lastExit ? std::to_string(*job->lastExit).c_str() : "-");
            out += line + label + "\n";
        }
        out += "\t}\n}\n";
        return {0, out, ""};
    }
    Reply refusal;
    auto label = serviceLabel(args[1], refusal);
    if (!label) return refusal;
    auto it = loaded_.find(*label);
    if (it == loaded_.end()) return notFound(*label);
    const Job& job = *it->second;
    const Definition& d = job.definition;
    std::string out = args[1] + " = {\n";
    out += "\tactive count = " + std::string(job.pid > 0 ? "1" : "0") + "\n";
    out += "\tpath = " + d.path + "\n";
    out += "\ttype = LaunchAgent\n";
    out += "\tstate = " + std::string(job.pid > 0 ? "running" : "not running") + "\n\n";
    out += "\tprogram = " + d.program + "\n\targuments = {\n";
    for (const auto& argument : d.arguments) out += "\t\t" + argument + "\n";
    out += "\t}\n\n";
    if (d.standardOutPath) out += "\tstdout path = " + *d.standardOutPath + "\n";
    if (d.standardErrorPath) out += "\tstderr path = " + *d.standardErrorPath + "\n";
    out += "\tdomain = gui/" + uid + "\n";
    out += "\truns = " + std::to_string(job.runs) + "\n";
    if (job.pid > 0) out += "\tpid = " + std::to_string(job.pid) + "\n";
    out += "\tlast exit code = " + (job.lastExit ? std::to_string(*job.lastExit) : std::string("(never exited)")) + "\n";
    if (d.startInterval) out += "\trun interval = " + std::to_string(*d.startInterval) + " seconds\n";
    if (!d.watchPaths.empty()) {
        out += "\tevent triggers = {\n";
        for (const auto& path : d.watchPaths) out += "\t\tWatchPaths: " + path + "\n";
        out += "\t}\n";
    }
    // Shows 1 for the two dictionary forms too, not only for always.
    out += "\tkeepalive = " + std::string(d.keepAlive == Definition::KeepAlive::never ? "0" : "1") + "\n";
    out += "}\n";
    return {0, out, ""};
}

// Starts a stopped job through spawn rather than demand, so the throttle does not hold it back. A
// running job is left alone unless -k is given.
Reply Supervisor::kickstart(const std::vector<std::string>& args) {
    bool kill = false, printPID = false;
    std::optional<std::string> target;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 1 && a[0] == '-') {
            // Letters may be joined, as in -kp; an unknown one refuses the whole command.
            for (size_t k = 1; k < a.size(); ++k) {
                if (a[k] == 'k') kill = true;
                else if (a[k] == 'p') printPID = true;
                else return {usageError, "", help({"help", "kickstart"}).out};
            }
        } else if (!target) {
            target = a;
        } else {
            return {usageError, "", help({"help", "kickstart"}).out};
        }
    }
    if (!target) return {usageError, "", help({"help", "kickstart"}).out};
    Reply refusal;
    auto label = serviceLabel(*target, refusal);
    if (!label) return refusal;
    std::lock_guard guard(lock_);
    auto it = loaded_.find(*label);
    if (it == loaded_.end()) return notFound(*label);
    const auto& job = it->second;
    if (job->pid > 0) {
        if (kill) {
            // The new start is left to exited, which finds this flag once the loop has reaped the
            // killed process.
            job->restartWhenExited = true;
            ::kill(job->pid, SIGKILL);
        }
    } else {
        spawn(job, Clock::now());
    }
    wake();
    Reply reply;
    if (printPID && job->pid > 0) reply.out = "service spawned with pid: " + std::to_string(job->pid) + "\n";
    return reply;
}

Reply Supervisor::setEnabled(const std::vector<std::string>& args, bool enabled) {
    if (args.size() != 2) return {usageError, "", help({"help", enabled ? "enable" : "disable"}).out};
    Reply refusal;
    auto label = serviceLabel(args[1], refusal);
    if (!label) return refusal;
    std::lock_guard guard(lock_);
    // Only the override is recorded; a job that is loaded or running goes on as before. An entry
    // of false is not the same as none: it beats the Disabled key of the property list at login.
    disabled_[*label] = !enabled;
    saveOverrides();
    return {};
}

Reply Supervisor::list() {
    std::lock_guard guard(lock_);
    std::string out = "PID\tStatus\tLabel\n";
    for (const auto& [label, job] : loaded_)
        out += (job->pid > 0 ? std::to_string(job->pid) : std::string("-")) + "\t" +
               (job->lastExit ? std::to_string(*job->lastExit) : std::string("0")) + "\t" + label + "\n";
    return {0, out, ""};
}

// Handles one connection: one line of JSON with an argv array comes in, one line with status,
// stdout and stderr goes out. It runs without lock_, so a slow client holds up neither the loop
// nor other requests.
void Supervisor::answer(int connection) {
    // Closes the connection and gives back its place in the count on every way out, the early
    // returns included.
    struct Done {
        int fd;
        std::atomic<int>& count;
        ~Done() {
            ::close(fd);
            --count;
        }
    } done{connection, connections_};
    // The user's own domain: its programs and root of the world may ask.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != options_.user.uid && peer.uid != 0))
        return;
    // A client that stays silent for five seconds makes recv fail, so it does not keep its thread
    // and its place for good.
    timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    while (request.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Whatever has come by then is still parsed; a request cut short fails as JSON and is
        // answered with the usage text.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (request.size() > largestRequest) return;
    }
    Reply reply;
    try {
        const auto parsed = nlohmann::json::parse(request.substr(0, request.find('\n')));
        std::vector<std::string> argv;
        for (const auto& word : parsed.at("argv")) {
            std::string text = word.get<std::string>();
            // Arguments become file names for C calls, which would stop at a NUL and use a shorter
            // name than was sent.
            if (text.find('\0') != std::string::npos) throw std::invalid_argument("a NUL in an argument");
            argv.push_back(std::move(text));
        }
        if (argv.size() > 64) throw std::invalid_argument("too many arguments");
        reply = perform(argv);
    } catch (const std::exception&) {
        // Bad JSON, a missing argv and a word that is no string all end here. LaunchAgentRefusal
        // is not a std::exception, so the methods behind perform must catch it themselves; one
        // that got past them would end the thread and the whole process with it.
        reply = {usageError, "", help({}).out};
    }
    const std::string text =
        nlohmann::json{{"status", reply.status}, {"stdout", reply.out}, {"stderr", reply.err}}.dump() + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only a part, hence the loop; MSG_NOSIGNAL turns a client that has gone
        // away into an error return.
        const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

// ---- jobs --------------------------------------------------------------------

std::optional<LaunchAgentRefusal> Supervisor::load(const Definition& d, bool atLogin) {
    auto override = disabled_.find(d.label);
    // An override wins in both directions, and the Disabled key counts at login only. With that
    // key true and no override, the login load is refused, yet a bootstrap of the same file
    // succeeds.
    const bool disabled = override != disabled_.end() ? override->second : (atLogin && d.disabledKey);
    if (disabled) return LaunchAgentRefusal{definition::serviceDisabled, "Service is disabled"};
    if (!d.sessionTypes.empty() &&
        std::find(d.sessionTypes.begin(), d.sessionTypes.end(), "Aqua") == d.sessionTypes.end())
        return LaunchAgentRefusal{definition::wrongSession, "Service cannot load in requested session"};
    // The first definition of a label stays; a second one is refused, not swapped in.
    if (loaded_.count(d.label)) return LaunchAgentRefusal{definition::ioError, "Input/output error"};
    auto job = std::make_shared<Job>();
    job->definition = d;
    loaded_[d.label] = job;
    const auto now = Clock::now();
    // Watching begins before the first start, so a change made while that run goes on is noticed.
    watch(job);
    // The first interval counts from the load, whether or not the job also runs at load.
    if (d.startInterval) job->nextInterval = now + std::chrono::seconds(*d.startInterval);
    if (d.runAtLoad) spawn(job, now);
    return std::nullopt;
}

void Supervisor::unload(std::shared_ptr<Job> job, std::unique_lock<std::mutex>* waitFor) {
    // Leaving the map at once frees the label, so the agent can be loaded again while its old
    // process is still ending.
    loaded_.erase(job->definition.label);
    unwatch(job);
    job->loaded = false;
    job->pendingStart.reset();
    job->nextInterval.reset();
    job->restartWhenExited = false;
    job->changedWhileRunning = false;
    if (job->pid <= 0) return;
    ::kill(job->pid, SIGTERM);
    // If the process is still there at this time, runTimers kills its whole group.
    job->killAt = Clock::now() + std::chrono::seconds(job->definition.exitTimeOut);
    wake();
    // wait_for releases the lock, without which the loop could not reap the process. The five
    // extra seconds leave room for the SIGKILL and the reaping: with an exitTimeOut of 20 the
    // caller waits 25 seconds at most.
    if (waitFor)
        jobExited_.wait_for(*waitFor, std::chrono::seconds(job->definition.exitTimeOut + 5),
                            [&] { return job->pid <= 0; });
}

// Asks for a start and keeps two starts at least throttleInterval apart. With 10 seconds and a
// start at 100, a demand at 103 sets pendingStart to 110, and another at 105 adds nothing. A
// demand on a running job is dropped, so a caller that must not lose it has to note it in the job
// first.
void Supervisor::demand(const std::shared_ptr<Job>& job, Clock::time_point now) {
    if (!job->loaded || job->pid > 0) return;
    if (job->lastSpawn) {
        const auto allowed = *job->lastSpawn + std::chrono::seconds(job->definition.throttleInterval);
        if (now < allowed) {
            if (!job->pendingStart) job->pendingStart = allowed;
            return;
        }
    }
    spawn(job, now);
}

// Forks and runs the program at once, without asking the throttle. The caller holds lock_ and has
// checked that the job is not running.
void Supervisor::spawn(const std::shared_ptr<Job>& job, Clock::time_point now) {
    const Definition& d = job->definition;
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, the child only makes system calls.
    std::set<std::string> overridden{"PATH", "XPC_SERVICE_NAME"};
    for (const auto& [key, value] : d.environment) overridden.insert(key);
    std::vector<std::string> environment;
    // An inherited entry gives way when its name, the part before the first '=', is in the set: if
    // the definition has LANG, an inherited LANG=C is left out.
    for (const auto& entry : options_.environment)
        if (!overridden.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    environment.push_back(std::string("PATH=") + jobPath);
    environment.push_back("XPC_SERVICE_NAME=" + d.label);
    for (const auto& [key, value] : d.environment) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, which must not grow or change from here
    // on. The same holds for argv and arguments below.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = d.arguments;
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string program = d.program;
    const std::string directory = d.workingDirectory.value_or("/");
    const std::string out = d.standardOutPath.value_or("/dev/null");
    const std::string err = d.standardErrorPath.value_or("/dev/null");
    // A bare name such as "sh" is searched for by execvpe; a name with a slash goes to execve as
    // it is.
    const bool searchPath = program.find('/') == std::string::npos;

    const pid_t pid = ::fork();
    if (pid < 0) {
        // A failed fork looks like a run that ended with 78, and as lastSpawn is set, the next
        // demand is throttled.
        job->lastExit = execFailed;
        job->lastSpawn = now;
        return;
    }
    // setsid makes the child leader of a new group with its own pid as number. The kills of -pid
    // in exited and runTimers rely on that.
    if (pid == 0) {
        ::setsid();
        // An ignored signal stays ignored across exec, and serve ignores SIGPIPE, so the defaults
        // are put back for the job.
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
        // The blocked set outlives exec too. With the set from serve still in place, the job would
        // not receive the SIGTERM of a boot-out.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A folder that cannot be entered does not stop the job; it then starts in "/".
        if (::chdir(directory.c_str()) != 0) (void)!::chdir("/");
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        // When both paths are the same, the two streams share one open file.
        const int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (in >= 0) ::dup2(in, 0);
        if (o >= 0) ::dup2(o, 1);
        if (e >= 0) ::dup2(e, 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        if (searchPath) ::execvpe(program.c_str(), argv.data(), envp.data());
        else ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only if exec failed. _exit skips the exit handlers and buffers copied from the
        // supervisor, and 78 comes back through exited as the last exit.
        _exit(execFailed);
    }
    job->pid = pid;
    job->runs += 1;
    job->lastSpawn = now;
    job->pendingStart.reset();
    // Even a child that ends at once is found by exited, because reap needs lock_, which the
    // caller of spawn still holds.
    running_[pid] = job;
}

// Records the end of a process and decides on the next start. The order of the tests is the order
// of precedence: a boot-out, then kickstart -k, then a path changed during the run, and KeepAlive
// last.
void Supervisor::exited(pid_t pid, int waitStatus, Clock::time_point now) {
    auto it = running_.find(pid);
    if (it == running_.end()) return;  // an orphan handed over by a job
    auto job = it->second;
    running_.erase(it);
    job->pid = -1;
    job->killAt.reset();
    const bool signalled = WIFSIGNALED(waitStatus);
    // A job killed by SIGKILL, signal 9, is recorded as 137.
    const int code = signalled ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
    job->lastExit = code;
    // What the job started in its session goes with it.
    if (!job->definition.abandonProcessGroup) ::kill(-pid, SIGTERM);
    // Comes after pid is set to -1, which is what a waiting unload tests when it wakes.
    jobExited_.notify_all();
    if (!job->loaded) return;
    if (job->restartWhenExited) {
        job->restartWhenExited = false;
        // Goes past the throttle, as kickstart does for a stopped job, while the two restarts
        // below go through demand.
        spawn(job, now);
        return;
    }
    if (job->changedWhileRunning) {
        job->changedWhileRunning = false;
        demand(job, now);
        return;
    }
    const bool success = !signalled && code == 0;
    using K = Definition::KeepAlive;
    const K keepAlive = job->definition.keepAlive;
    // Death by a signal counts as a failure. A job kept always alive that ends 2 seconds after its
    // start, with a throttle of 10, starts again 8 seconds later.
    if (keepAlive == K::always || (keepAlive == K::afterFailure && !success) || (keepAlive == K::afterSuccess && success))
        demand(job, now);
}

// Sets an inotify watch on each watched path. One that cannot be set, for instance because the
// path does not exist, goes to unwatched, and runTimers tries again.
void Supervisor::watch(const std::shared_ptr<Job>& job) {
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE |
                              IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
    for (const auto& path : job->definition.watchPaths) {
        const int wd = inotify_ >= 0 ? ::inotify_add_watch(inotify_, path.c_str(), mask) : -1;
        if (wd < 0) {
            job->unwatched.insert(path);
            continue;
        }
        job->unwatched.erase(path);
        watches_[wd][job->definition.label] = path;
    }
}

void Supervisor::unwatch(const std::shared_ptr<Job>& job) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        it->second.erase(job->definition.label);
        // The kernel's watch goes only with its last label, since another job may share it. The
        // IN_IGNORED event that follows finds no entry in watches_ and is skipped by readInotify.
        if (it->second.empty()) {
            ::inotify_rm_watch(inotify_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
    job->unwatched.clear();
}

void Supervisor::pathsChanged(const std::set<std::string>& paths, Clock::time_point now) {
    for (const auto& [label, job] : loaded_)
        for (const auto& watched : job->definition.watchPaths)
            if (paths.count(watched)) {
                // demand does nothing for a running job, so the change is kept in this flag until
                // exited reads it. The break then limits a job to one demand, however many of its
                // paths changed.
                if (job->pid > 0) job->changedWhileRunning = true;
                demand(job, now);
                break;
            }
}

void Supervisor::runTimers(Clock::time_point now) {
    // The list is made first, since spawn adds to running_ while the jobs are worked through. The
    // second loop adds the booted-out jobs, which are no longer in loaded_ but may still have a
    // killAt.
    std::vector<std::shared_ptr<Job>> jobs;
    for (const auto& [label, job] : loaded_) jobs.push_back(job);
    for (const auto& [pid, job] : running_)
        if (!job->loaded) jobs.push_back(job);
    for (const auto& job : jobs) {
        // The group exists only once the child has called setsid; the second kill reaches a child
        // that has not got that far. The pid cannot belong to another process yet, as it is given
        // up only when reap has collected it.
        if (job->killAt && now >= *job->killAt && job->pid > 0) {
            ::kill(-job->pid, SIGKILL);
            ::kill(job->pid, SIGKILL);
            job->killAt.reset();
        }
        if (!job->loaded) continue;
        if (job->pendingStart && now >= *job->pendingStart) {
            job->pendingStart.reset();
            demand(job, now);
        }
        if (job->nextInterval && now >= *job->nextInterval) {
            // Missed times are skipped, not made up for: with an interval of 60, a time of 100 and
            // now at 250, the steps are 160, 220 and 280, and there is one demand.
            const auto interval = std::chrono::seconds(*job->definition.startInterval);
            while (*job->nextInterval <= now) *job->nextInterval += interval;
            demand(job, now);
        }
        if (!job->unwatched.empty()) {
            // A watched path that appears counts as a change of it.
            const std::set<std::string> before = job->unwatched;
            // unwatch drops the job's working watches as well and empties unwatched; watch then
            // sets them all anew. A path in before that is no longer in unwatched has therefore
            // appeared.
            unwatch(job);
            watch(job);
            bool appeared = false;
            for (const auto& path : before) appeared = appeared || !job->unwatched.count(path);
            if (appeared) demand(job, now);
        }
    }
}

// Gives poll the milliseconds to the earliest time a job waits for, or -1, which is no limit, when
// there is none.
int Supervisor::pollTimeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    auto consider = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [label, job] : loaded_) {
        consider(job->pendingStart);
        consider(job->nextInterval);
        consider(job->killAt);
        // inotify cannot watch a path that does not exist, so such a job is looked at again every
        // second.
        if (!job->unwatched.empty()) consider(now + std::chrono::seconds(1));
    }
    for (const auto& [pid, job] : running_) consider(job->killAt);
    if (!next) return -1;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
    // The cast cuts off fractions, so 2.4 ms would become 2 and poll would return too early; the
    // added one makes it 3. A time already past gives 0, and the cap of an hour merely makes the
    // loop work it out again.
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, 60 * 60 * 1000));
}

// ---- the loop ----------------------------------------------------------------

void Supervisor::wake() const {
    // An eventfd takes eight-byte numbers and adds them up, so several wakes before the loop reads
    // it become one.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

// A file that is missing, too large or not a JSON object leaves no overrides, and entries that are
// not booleans are skipped. No lock is taken because serve calls this before any request thread
// exists.
void Supervisor::loadOverrides() {
    std::ifstream in(options_.overridesPath);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > largestRequest) return;
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return;
    for (const auto& [label, value] : parsed.items())
        if (value.is_boolean()) disabled_[label] = value.get<bool>();
}

void Supervisor::saveOverrides() const {
    nlohmann::json overrides = nlohmann::json::object();
    for (const auto& [label, disabled] : disabled_) overrides[label] = disabled;
    // The text goes to a second file in the same folder, and rename then replaces the old one in a
    // single step, so the path never shows a write in progress. The inner block ends first so that
    // the stream is closed by then.
    const std::string temporary = options_.overridesPath + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << overrides.dump(1) << "\n";
        if (!out) return;
    }
    ::rename(temporary.c_str(), options_.overridesPath.c_str());
}

void Supervisor::loginLoad() {
    std::lock_guard guard(lock_);
    for (const auto& folder : options_.agentFolders) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // More than six characters are asked for, so "a.plist" passes and ".plist" alone does
            // not.
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0 && name[0] != '.')
                names.push_back(name);
        }
        ::closedir(dir);
        // readdir has no fixed order. Sorted, the agents start in the same order each time, and of
        // two files with one label the first by name is loaded.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            try {
                // A refusal returned by load, such as a disabled agent, is dropped here, and the
                // next file follows.
                load(definition::read(folder + "/" + name, options_.user.uid), true);
            } catch (const LaunchAgentRefusal&) {
                // A definition launchd cannot read is left alone at login.
            }
        }
    }
}

void Supervisor::readInotify(Clock::time_point now) {
    // Aligned because the events are read in place through a pointer to inotify_event.
    alignas(inotify_event) char buffer[16384];
    // Paths are gathered over all reads before anything is started, so a burst of events for one
    // path leads to one demand.
    std::set<std::string> changed;
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + i);
            // Each event is its header plus len bytes of name. The step is made before the
            // continue below, which would otherwise meet the same event again without end.
            i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            auto it = watches_.find(event->wd);
            if (it == watches_.end()) continue;
            for (const auto& [label, path] : it->second) changed.insert(path);
            if (event->mask & IN_IGNORED) {
                // The watched object is gone: watch for the path to come back.
                for (const auto& [label, path] : it->second) {
                    auto job = loaded_.find(label);
                    if (job != loaded_.end()) job->second->unwatched.insert(path);
                }
                // After IN_IGNORED the kernel has already dropped the watch, so only the entry
                // goes. runTimers follows in the same pass of the loop and tries the path again.
                watches_.erase(it);
            }
        }
    }
    if (!changed.empty()) pathsChanged(changed, now);
}

void Supervisor::readMountTable(Clock::time_point now) {
    std::set<std::string> current = mountPoints();
    std::set<std::string> changed;
    // Leaves the points found in just one of the two sets, those that came and those that went. If
    // /Volumes/X is new, it is the only one in changed, and touched becomes /Volumes/X and
    // /Volumes.
    std::set_symmetric_difference(current.begin(), current.end(), mounts_.begin(), mounts_.end(),
                                  std::inserter(changed, changed.end()));
    mounts_ = std::move(current);
    // A volume mounted on a watched path, or on an entry of a watched
    // folder, changes what that path shows.
    std::set<std::string> touched;
    for (const auto& point : changed) {
        touched.insert(point);
        touched.insert(parentOf(point));
    }
    if (!touched.empty()) pathsChanged(touched, now);
}

// Collects every child that has ended, as several SIGCHLD may arrive as one. Since waitpid takes
// any child, no other method of this process may wait for one of its own.
void Supervisor::reap(Clock::time_point now) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        exited(pid, status, now);
    }
}

// Asks the running jobs to end without waiting for them, then leaves by _exit, which also ends any
// request threads. It takes lock_ itself, so it must be called without it.
void Supervisor::shutDown() {
    {
        std::lock_guard guard(lock_);
        for (const auto& [pid, job] : running_) ::kill(pid, SIGTERM);
    }
    ::unlink(options_.socketPath.c_str());
    _exit(0);
}

void Supervisor::serve(int readyFd) {
    sigset_t handled;
    sigemptyset(&handled);
    // Blocked before any request thread exists, and threads inherit the mask, so these signals
    // arrive through signalfd alone.
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The mount table polls with POLLPRI whenever a mount comes or goes.
    const int mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // Read after the table was opened for polling: a mount made between the two still raises an
    // event.
    mounts_ = mountPoints();

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options_.socketPath.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(options_.socketPath.c_str());
    // The order counts: bind makes the socket file, chmod narrows it to its owner, and only then
    // does listen let connections in. The unlink above clears a socket left by an earlier run, on
    // which bind would fail.
    if (signals < 0 || inotify_ < 0 || wake_ < 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(options_.socketPath.c_str(), 0600) != 0 || ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "moorwick-host: launchd: cannot serve %s: %s\n", options_.socketPath.c_str(),
                     std::strerror(errno));
        _exit(1);
    }
    // The overrides come first because load asks them for each agent.
    loadOverrides();
    loginLoad();
    // Sent once the login agents are loaded, so start returns when the socket can be used and the
    // RunAtLoad jobs have been started.
    const char ready = 1;
    (void)!::write(readyFd, &ready, 1);
    ::close(readyFd);

    for (;;) {
        int timeout;
        {
            std::lock_guard guard(lock_);
            // The lock is released before poll. A request that sets an earlier time in between has
            // written to wake_, so poll returns at once and the timeout is worked out again.
            timeout = pollTimeout(Clock::now());
        }
        pollfd fds[5] = {{listener, POLLIN, 0}, {inotify_, POLLIN, 0}, {signals, POLLIN, 0}, {wake_, POLLIN, 0},
                         {mountTable, POLLPRI, 0}};
        // The mount table stands last so that a count of 4 leaves it out when it could not be
        // opened.
        if (::poll(fds, mountTable >= 0 ? 5 : 4, timeout) < 0 && errno != EINTR) _exit(1);
        const auto now = Clock::now();
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo info{};
            bool stop = false;
            while (::read(signals, &info, sizeof info) == sizeof info)
                if (info.ssi_signo != SIGCHLD) stop = true;
            if (stop) shutDown();
        }
        if (fds[3].revents & POLLIN) {
            // The read sets the counter back to zero; otherwise poll would find it readable again
            // every time.
            uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
        std::lock_guard guard(lock_);
        // First, so that a path change read below finds a finished job stopped and starts it,
        // subject to the throttle. runTimers comes last and takes up what the steps before it have
        // set.
        reap(now);
        if (fds[1].revents & POLLIN) readInotify(now);
        if (mountTable >= 0 && (fds[4].revents & (POLLPRI | POLLERR))) readMountTable(now);
        runTimers(now);
        if (fds[0].revents & POLLIN) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                // fetch_add gives the count before this connection: 31 lets in the thirty-second,
                // 32 turns the next away and the count is put back.
                if (connections_.fetch_add(1) >= mostConnections) {
                    --connections_;
                    ::close(connection);
                } else {
                    // Nobody joins the thread. The Supervisor it points to outlives it, because
                    // serve does not return and the process ends through _exit.
                    std::thread([this, connection] { answer(connection); }).detach();
                }
            }
        }
    }
}

}  // namespace

void LaunchAgentSupervisor::run(const Options& options, int readyFd) {
    // Jobs that leave children behind hand them here when they end, as to
    // launchd, so none of them is left for the world's first process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Supervisor(options).serve(readyFd);
}

// Forks the supervisor and returns its pid once it reports ready over a pipe; collecting that
// process when it ends is left to the caller.
pid_t LaunchAgentSupervisor::start(const Options& options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw systemFailure("pipe", errno);
    const pid_t pid = ::fork();
    if (pid < 0) throw systemFailure("fork", errno);
    if (pid == 0) {
        ::close(ready[0]);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) ::dup2(devnull, 0);
        // Leaving here closes the pipe without a byte, which the parent takes as a failed start.
        if (!dropToUser(options.user.uid, options.user.gid, options.user.groups)) _exit(126);
        ::setsid();
        // A process of the user keeps none of the supervisor's descriptors:
        // a program of the user may take any descriptor of it.
        if (ready[1] > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(ready[1] - 1), 0U);
        ::syscall(SYS_close_range, static_cast<unsigned>(ready[1] + 1), ~0U, 0U);
        // run does not come back, so the child never reaches the parent's code below.
        run(options, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end above, so a child that dies early gives end of file
    // here and read returns 0 instead of waiting for ever.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
        // Collects the dead child so that it does not stay as a zombie; its status is not looked
        // at.
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw HostError(HostErrorCode::systemFailure, "the user's launchd did not start");
    }
    return pid;
}

}  // namespace moorwick::host
