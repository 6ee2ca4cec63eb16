#include "platform/workspace/RunningApplications.hpp"

#include "platform/plist/PropertyList.hpp"
#include "platform/processes/RunningProcesses.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace moorwick::workspace {
namespace {

struct ProcessKey {
    int32_t pid;
    uint64_t seconds;
    uint64_t microseconds;
    bool operator<(const ProcessKey& o) const {
        return std::tie(pid, seconds, microseconds) < std::tie(o.pid, o.seconds, o.microseconds);
    }
};

// Identifiers as first seen, per process (number and start).
std::mutex identifiersLock;
std::map<ProcessKey, std::optional<std::string>> identifiers;

std::optional<std::string> readIdentifier(const std::string& bundle) {
    auto info = plist::Value::tryReadFile(bundle + "/Contents/Info.plist");
    return info ? info->string("CFBundleIdentifier") : std::nullopt;
}

// The real group of a process, from its status (readable without inspecting it).
std::optional<uint32_t> realGroupOf(int32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Gid:", 0) == 0) {
            unsigned long gid = 0;
            if (std::sscanf(line.c_str() + 4, "%lu", &gid) == 1) return static_cast<uint32_t>(gid);
        }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> bundleOfExecutable(const std::string& executablePath) {
    // ".../X.app/Contents/MacOS/<name>", the nearest such folder.
    const std::string marker = ".app/Contents/MacOS/";
    size_t at = executablePath.rfind(marker);
    while (at != std::string::npos) {
        const std::string rest = executablePath.substr(at + marker.size());
        if (!rest.empty() && rest.find('/') == std::string::npos) return executablePath.substr(0, at + 4);
        if (at == 0) break;
        at = executablePath.rfind(marker, at - 1);
    }
    return std::nullopt;
}

std::vector<RunningApplication> runningApplications() { return runningApplications(static_cast<uint32_t>(::geteuid())); }

std::vector<RunningApplication> runningApplications(uint32_t userID) {
    // Root asking about another user's applications looks at each process as
    // its owner: the kernel shows a process's executable to a reader of the
    // same user and group, while root may lack the right to inspect foreign
    // processes. The file-system identity belongs to this thread only and is
    // restored before returning.
    const bool asOwner = ::geteuid() == 0 && userID != 0;
    struct Restore {
        bool active;
        ~Restore() {
            if (!active) return;
            ::setfsgid(0);
            ::setfsuid(0);
        }
    } restore{asOwner};
    std::vector<int32_t> pids;
    if (running_processes::processIDs(userID, pids) != 0) return {};
    std::sort(pids.begin(), pids.end());
    std::vector<RunningApplication> out;
    std::map<ProcessKey, std::optional<std::string>> seen;
    for (int32_t pid : pids) {
        auto record = running_processes::record(pid);
        if (asOwner) {
            ::setfsuid(static_cast<uid_t>(userID));
            ::setfsgid(static_cast<gid_t>(realGroupOf(pid).value_or(0)));
        }
        auto executable = running_processes::executablePath(pid);
        if (!record || !executable) continue;
        std::string path = *executable;
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        auto bundle = bundleOfExecutable(path);
        if (!bundle) continue;
        RunningApplication app{pid, record->startSeconds, record->startMicroseconds, path, *bundle, std::nullopt};
        const ProcessKey key{pid, record->startSeconds, record->startMicroseconds};
        {
            std::lock_guard lock(identifiersLock);
            auto it = identifiers.find(key);
            if (it == identifiers.end()) it = identifiers.emplace(key, readIdentifier(*bundle)).first;
            app.bundleIdentifier = it->second;
            seen.emplace(key, it->second);
        }
        out.push_back(std::move(app));
    }
    // Forget the processes that ended.
    std::lock_guard lock(identifiersLock);
    identifiers = std::move(seen);
    return out;
}

int terminate(const RunningApplication& application) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, application.processID, 0)));
    if (pidfd.fd < 0) return -1;
    // The number may have been taken by a later process before the pidfd was opened.
    auto record = running_processes::record(application.processID);
    if (!record || record->startSeconds != application.startSeconds ||
        record->startMicroseconds != application.startMicroseconds) {
        errno = ESRCH;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGTERM, nullptr, 0));
}

}  // namespace moorwick::workspace
