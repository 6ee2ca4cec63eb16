#include "tools/host/world/WorldCgroup.hpp"

#include "tools/host/world/WorldRootSpace.hpp"

#include <algorithm>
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
// The v1 hierarchies a world has a group in, by the controller that names them.
const char* const controllers[] = {"pids", "memory", "cpu", "blkio"};

bool isWorldController(const std::string& word) {
    return std::find(std::begin(controllers), std::end(controllers), word) != std::end(controllers);
}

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
                if (isWorldController(word) && !out.count(word)) out[word] = point;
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
            if (isWorldController(word)) out[word] = path;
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

// A world weighs as much as one ordinary process (or group) of the machine
// when processors or a disk are contended, however many it runs: it cannot
// crowd the machine's own out. The kernel's default weights are these.
const char* const cpuWeightV2 = "100";
const char* const cpuSharesV1 = "1024";
const char* const ioWeightV2 = "default 100";
const char* const blkioWeightV1 = "500";
const char* const bfqWeight = "100";

// The first of `files` (in `folder`) that the kernel offers, set to `value`:
// the disk's weight is offered only by a scheduler that honours it.
bool writeFirstOffered(const std::string& folder, std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [file, value] : files)
        if (exists(folder + "/" + file)) return writeValue(folder + "/" + file, value);
    return false;
}

void warnUnweighed(const char* what, const std::string& why) {
    std::fprintf(stderr, "moorwick-host: the world's %s are not weighed against the machine's (%s): "
                         "its processes may crowd the machine's out of them\n",
                 what, why.c_str());
}

}  // namespace

void WorldLimits::fitTo(unsigned long long freeBytes) {
    if (rootSpace == 0) rootSpace = std::clamp(freeBytes / 4, minimumRootSpace, 16ull << 30);
    if (diskSpace == 0) diskSpace = std::min(freeBytes / 2, 64ull << 30);
}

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
        if (points.count("cpu")) {
            const auto cpu = makeBelow("cpu");
            if (!cpu || !writeValue(*cpu + "/cpu.shares", cpuSharesV1))
                warnUnweighed("processors", std::strerror(errno));
        }
        // The disks' weight needs a scheduler that honours it (BFQ); the
        // machine's scheduler may have none.
        if (points.count("blkio")) {
            const auto blkio = makeBelow("blkio");
            if (blkio) writeFirstOffered(*blkio, {{"blkio.bfq.weight", bfqWeight}, {"blkio.weight", blkioWeightV1}});
        }
        return made;
    }
    if (!points.count("") || !own.count("")) return refuse("the machine shows no cgroup hierarchy");
    // cgroup v2: the controllers must be handed down to the world's cgroup.
    const std::string origin = joined(points.at(""), own.at(""));
    if (!writeValue(origin + "/cgroup.subtree_control", "+pids +memory"))
        return refuse("cannot hand the pids and memory controllers down from " + origin + ": " + std::strerror(errno));
    // Processors and disks are weighed where the machine hands those controllers down.
    const bool cpu = writeValue(origin + "/cgroup.subtree_control", "+cpu");
    const std::string cpuRefused = cpu ? "" : std::strerror(errno);
    const bool io = writeValue(origin + "/cgroup.subtree_control", "+io");
    const auto folder = makeBelow("");
    if (!folder) return refuse(std::string("cannot make one: ") + std::strerror(errno));
    if (!writeValue(*folder + "/pids.max", processes) || !writeValue(*folder + "/memory.max", memory))
        return refuse(std::string("cannot set its limits: ") + std::strerror(errno));
    if (exists(*folder + "/memory.swap.max")) writeValue(*folder + "/memory.swap.max", "0");
    if (!cpu) warnUnweighed("processors", "cannot hand the cpu controller down from " + origin + ": " + cpuRefused);
    else if (!writeValue(*folder + "/cpu.weight", cpuWeightV2)) warnUnweighed("processors", std::strerror(errno));
    if (io) writeFirstOffered(*folder, {{"io.bfq.weight", ioWeightV2}, {"io.weight", ioWeightV2}});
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
