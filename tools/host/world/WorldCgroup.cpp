#include "tools/host/world/WorldCgroup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::host {

namespace {

const char* const cgroupPrefix = "moorwick-world-";

// The mount point of each cgroup hierarchy of the machine, by what it
// controls: "" for v2, a controller's name for v1.
std::map<std::string, std::string> hierarchies() {
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
        std::string id, parent, device, root, point, type, source, options;
        if (!(before >> id >> parent >> device >> root >> point) || !(after >> type >> source >> options)) continue;
        if (root != "/") continue;  // a part of a hierarchy bound elsewhere
        if (type == "cgroup2") {
            if (!out.count("")) out[""] = point;
        } else if (type == "cgroup") {
            std::stringstream words(options);
            for (std::string word; std::getline(words, word, ',');)
                if ((word == "pids" || word == "memory") && !out.count(word)) out[word] = point;
        }
    }
    return out;
}

// The caller's cgroup in each hierarchy, by the same keys.
std::map<std::string, std::string> ownCgroups() {
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            out[""] = path;
            continue;
        }
        std::stringstream words(controllers);
        for (std::string word; std::getline(words, word, ',');)
            if (word == "pids" || word == "memory") out[word] = path;
    }
    return out;
}

bool writeValue(const std::string& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool done = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    const int err = errno;
    ::close(fd);
    errno = err;
    return done;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string joined(const std::string& point, const std::string& path) {
    return path == "/" ? point : point + path;
}

}  // namespace

std::optional<WorldCgroup> WorldCgroup::create(const WorldLimits& limits) {
    const auto points = hierarchies();
    const auto own = ownCgroups();
    const std::string name = cgroupPrefix + std::to_string(::getpid());
    WorldCgroup made;
    auto refuse = [&](const std::string& why) -> std::optional<WorldCgroup> {
        std::fprintf(stderr, "moorwick-host: the world gets no control group of its own (%s): its user's "
                             "processes are bounded by RLIMIT_NPROC (%llu) alone, its memory by the machine's\n",
                     why.c_str(), limits.processes);
        return std::nullopt;  // what was made goes with `made`
    };
    auto makeBelow = [&](const std::string& key) -> std::optional<std::string> {
        auto point = points.find(key);
        auto path = own.find(key);
        if (point == points.end() || path == own.end()) return std::nullopt;
        const std::string origin = joined(point->second, path->second);
        const std::string folder = origin + "/" + name;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
        made.places_.push_back({folder, origin});
        return folder;
    };
    const std::string processes = std::to_string(limits.processes), memory = std::to_string(limits.memory);
    if (points.count("pids") || points.count("memory")) {
        // cgroup v1: each controller has a hierarchy of its own.
        if (points.count("pids")) {
            const auto pids = makeBelow("pids");
            if (!pids) return refuse(std::string("cannot make one for processes: ") + std::strerror(errno));
            if (!writeValue(*pids + "/pids.max", processes))
                return refuse(std::string("cannot bound its processes: ") + std::strerror(errno));
        }
        if (points.count("memory")) {
            const auto mem = makeBelow("memory");
            if (!mem) return refuse(std::string("cannot make one for memory: ") + std::strerror(errno));
            if (!writeValue(*mem + "/memory.limit_in_bytes", memory))
                return refuse(std::string("cannot bound its memory: ") + std::strerror(errno));
            // With swap accounted, memory and swap together get the same bound.
            const std::string swap = *mem + "/memory.memsw.limit_in_bytes";
            if (exists(swap) && !writeValue(swap, memory))
                return refuse(std::string("cannot bound its swap: ") + std::strerror(errno));
        }
        return made;
    }
    if (!points.count("") || !own.count("")) return refuse("the machine shows no cgroup hierarchy");
    // cgroup v2: the controllers must be handed down to the world's cgroup.
    const std::string origin = joined(points.at(""), own.at(""));
    if (!writeValue(origin + "/cgroup.subtree_control", "+pids +memory"))
        return refuse("cannot hand the pids and memory controllers down from " + origin + ": " + std::strerror(errno));
    const auto folder = makeBelow("");
    if (!folder) return refuse(std::string("cannot make one: ") + std::strerror(errno));
    if (!writeValue(*folder + "/pids.max", processes) || !writeValue(*folder + "/memory.max", memory))
        return refuse(std::string("cannot set its limits: ") + std::strerror(errno));
    if (exists(*folder + "/memory.swap.max")) writeValue(*folder + "/memory.swap.max", "0");
    return made;
}

WorldCgroup::WorldCgroup(WorldCgroup&& other) noexcept : places_(std::move(other.places_)) { other.places_.clear(); }

WorldCgroup::~WorldCgroup() {
    // Empty once the world's last process is gone; one still in use stays
    // for the sweep of a later start.
    for (const auto& place : places_) ::rmdir(place.made.c_str());
}

bool WorldCgroup::enter() const {
    const std::string self = std::to_string(::getpid());
    for (const auto& place : places_)
        if (!writeValue(place.made + "/cgroup.procs", self)) return false;
    return true;
}

bool WorldCgroup::leave() const {
    const std::string self = std::to_string(::getpid());
    bool all = true;
    for (const auto& place : places_) all = writeValue(place.origin + "/cgroup.procs", self) && all;
    return all;
}

bool joinWorldCgroup(pid_t world) {
    const auto points = hierarchies();
    const std::string self = std::to_string(::getpid());
    // Read from the host's cgroup namespace: the paths are whole.
    std::ifstream in("/proc/" + std::to_string(world) + "/cgroup");
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string path = line.substr(second + 1);
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || path.compare(slash + 1, std::strlen(cgroupPrefix), cgroupPrefix) != 0) continue;
        std::stringstream words(line.substr(first + 1, second - first - 1));
        std::vector<std::string> keys;
        for (std::string word; std::getline(words, word, ',');) keys.push_back(word);
        if (keys.empty()) keys.push_back("");
        for (const auto& key : keys) {
            auto point = points.find(key);
            if (point == points.end()) continue;
            if (!writeValue(joined(point->second, path) + "/cgroup.procs", self)) return false;
            break;
        }
    }
    return true;
}

void sweepAbandonedCgroups() {
    const auto points = hierarchies();
    const auto own = ownCgroups();
    for (const auto& [key, point] : points) {
        auto path = own.find(key);
        if (path == own.end()) continue;
        const std::string origin = joined(point, path->second);
        DIR* dir = ::opendir(origin.c_str());
        if (!dir) continue;
        while (dirent* entry = ::readdir(dir)) {
            const std::string entryName = entry->d_name;
            if (entryName.rfind(cgroupPrefix, 0) != 0) continue;
            const std::string number = entryName.substr(std::strlen(cgroupPrefix));
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t maker = static_cast<pid_t>(std::stol(number));
            if (::kill(maker, 0) == 0 || errno != ESRCH) continue;
            ::rmdir((origin + "/" + entryName).c_str());
        }
        ::closedir(dir);
    }
}

}  // namespace moorwick::host
