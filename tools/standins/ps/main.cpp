// /bin/ps: the process lister in the two forms the program runs, answered
// from /proc in the Mac's formats:
//   ps -p <pid>[,<pid>...] -o pid=,lstart=   number and start time
//                                            ("Wed Dec 17 15:30:00 2026")
//   ps -axo pid=,ppid=,comm=                 number, parent and the full
//                                            path of the command
// Exit status 1 when -p names no running process, as on the Mac.
#include "platform/processes/RunningProcesses.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace moorwick;

namespace {

std::string startText(int32_t pid) {
    auto record = running_processes::record(pid);
    if (!record) return {};
    std::time_t t = static_cast<std::time_t>(record->startSeconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &tm);
    return buffer;
}

std::optional<int32_t> parentOf(int32_t pid) {
    // Read through the stream: a process ending mid-read fails the read,
    // which an iterator over the buffer would throw.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return static_cast<int32_t>(ppid);
}

std::string commandOf(int32_t pid) {
    if (auto exe = running_processes::executablePath(pid); exe && !exe->empty()) return *exe;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    if (!first.empty()) return first;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::vector<int32_t> allProcesses() {
    std::vector<int32_t> pids;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long v = std::strtol(e->d_name, &end, 10);
            if (end && *end == '\0' && v > 0) pids.push_back(static_cast<int32_t>(v));
        }
        ::closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

int usage() {
    std::fprintf(stderr, "usage: ps -p pid[,pid...] -o pid=,lstart=\n       ps -axo pid=,ppid=,comm=\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "-axo" && args[1] == "pid=,ppid=,comm=") {
        for (int32_t pid : allProcesses()) {
            auto ppid = parentOf(pid);
            if (!ppid) continue;
            std::printf("%5d %5d %s\n", pid, *ppid, commandOf(pid).c_str());
        }
        return 0;
    }
    if (args.size() == 4 && args[0] == "-p" && args[2] == "-o" && args[3] == "pid=,lstart=") {
        bool any = false;
        std::stringstream list(args[1]);
        std::string item;
        while (std::getline(list, item, ',')) {
            char* end = nullptr;
            long pid = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || pid <= 0) continue;
            std::string start = startText(static_cast<int32_t>(pid));
            if (start.empty()) continue;
            std::printf("%5ld %s\n", pid, start.c_str());
            any = true;
        }
        return any ? 0 : 1;
    }
    return usage();
}
