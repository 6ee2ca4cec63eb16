/*
 * Answers questions about running processes from /proc: who runs them, since when and from which
 * file. record combines a process's stat and status files, and processIDs calls it for each
 * numbered entry to pick out one user's processes. Failures come back as an empty optional with
 * the reason in errno; record and executablePath turn ENOENT into ESRCH, so that a vanished entry
 * reads as an ended process.
 */
#include "platform/processes/RunningProcesses.hpp"

#include "platform/portable/FolderNames.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::running_processes {
namespace {

std::optional<uint64_t> bootTimeSeconds() {
    // Read once and kept, so all records add their ticks to the same boot time. A failed first
    // read is kept as well.
    static std::once_flag once;
    static std::optional<uint64_t> value;
    std::call_once(once, [] {
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("btime ", 0) == 0) value = std::strtoull(line.c_str() + 6, nullptr, 10);
    });
    return value;
}

// The caller clears errno first: a failed open that leaves it at 0 is then reported as ESRCH
// instead of as some older error.
bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == 0) errno = ESRCH;
        if (errno == ENOENT) errno = ESRCH;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

}  // namespace

std::optional<ProcessRecord> record(int32_t processID) {
    if (processID <= 0) {
        errno = ESRCH;
        return std::nullopt;
    }
    const std::string base = "/proc/" + std::to_string(processID);
    std::string stat, status;
    errno = 0;
    if (!readWhole(base + "/stat", stat) || !readWhole(base + "/status", status)) return std::nullopt;
    // The name is in parentheses and may itself hold spaces and parentheses.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        errno = EIO;
        return std::nullopt;
    }
    ProcessRecord r;
    r.processID = processID;
    // From "12 (a (b)) S 1" this takes "a (b)": the first opening and the last closing parenthesis
    // bound the name.
    r.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; starttime is field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) {
            uint64_t ticks = std::strtoull(field.c_str(), nullptr, 10);
            long hz = ::sysconf(_SC_CLK_TCK);
            auto boot = bootTimeSeconds();
            if (hz <= 0 || !boot) {
                errno = EIO;
                return std::nullopt;
            }
            // At 100 ticks a second, 12345 ticks are 123 seconds and 45 * 1000000 / 100 = 450000
            // microseconds after boot.
            r.startSeconds = *boot + ticks / static_cast<uint64_t>(hz);
            r.startMicroseconds = (ticks % static_cast<uint64_t>(hz)) * 1000000ULL / static_cast<uint64_t>(hz);
        }
    }
    // The line break in the pattern ties the match to the start of a line.
    auto uidLine = status.find("\nUid:");
    if (uidLine == std::string::npos) {
        errno = EIO;
        return std::nullopt;
    }
    std::istringstream uids(status.substr(uidLine + 5));
    // The real user comes first on the line, so it is read merely to reach the effective one.
    unsigned long real = 0, effective = 0;
    if (!(uids >> real >> effective)) {
        errno = EIO;
        return std::nullopt;
    }
    r.effectiveUserID = static_cast<uint32_t>(effective);
    return r;
}

std::optional<std::string> executablePath(int32_t processID) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(processID) + "/exe";
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n < 1) {
        if (errno == ENOENT) errno = ESRCH;
        return std::nullopt;
    }
    std::string path(buffer, static_cast<size_t>(n));
    // A replaced executable still names its old path, marked as deleted.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// Compares device and inode, not names: another hard link to the running file counts as the same,
// a new file put in its place does not.
std::optional<bool> runsFile(int32_t processID, const std::string& path) {
    // The kernel's link to the running image reaches it even once its name is gone.
    struct stat running{}, named{};
    if (::stat(("/proc/" + std::to_string(processID) + "/exe").c_str(), &running) != 0) return std::nullopt;
    if (::stat(path.c_str(), &named) != 0) {
        // A path that names nothing is a definite no; other failures leave the answer unknown.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::nullopt;
    }
    return running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

int processIDs(uint32_t userID, std::vector<int32_t>& out) {
    out.clear();
    auto names = folder_names::list("/proc");
    if (!names) return -1;
    for (const auto& name : *names) {
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        // Skips entries such as "self" or "meminfo", where the conversion stops before the end of
        // the name.
        if (!end || *end || pid <= 0 || pid > INT32_MAX) continue;
        auto r = record(static_cast<int32_t>(pid));
        // A process that ended since the listing gives no record and is left out.
        if (r && r->effectiveUserID == userID) out.push_back(static_cast<int32_t>(pid));
    }
    return 0;
}

// Signal 0 delivers nothing and just runs the checks, so false can also mean that this user may
// not signal the process.
bool probe(int32_t processID) { return ::kill(processID, 0) == 0; }

}  // namespace moorwick::running_processes
