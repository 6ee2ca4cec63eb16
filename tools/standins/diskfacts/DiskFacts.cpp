/*
 * Answers questions about the attached disks from a loaded registry and from what the kernel
 * reports through statvfs and /proc. The caller loads a Registry and passes it by reference;
 * attachedDisks and resolve hand back pointers into its disk and volume lists, so it must outlive
 * them and those lists must not change meanwhile. Space figures pass from mountedSpace through
 * volumeInUse to containerFree. A lookup that finds nothing returns an empty optional instead of
 * throwing.
 */
#include "tools/standins/diskfacts/DiskFacts.hpp"

#include "tools/host/client/WorldPaths.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace moorwick::standin {
namespace {

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A path that cannot be resolved comes back as given, so callers can still compare it as text.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The character after the prefix must be a slash: "/Volumes/A/x" is below "/Volumes/A",
// "/Volumes/AB" is not. The root directory needs its own case because its slash is already part of
// the prefix. Any other root must come without a trailing slash.
bool below(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

}  // namespace

std::string Device::identifier() const {
    switch (kind) {
    case DeviceKind::wholeDisk: return disk->identifier.value_or("");
    case DeviceKind::partition: return disk->container ? disk->container->physicalStore : "";
    case DeviceKind::container: return disk->container ? disk->container->identifier : "";
    // Relies on resolve having set the volume pointer, which it does for this kind alone.
    case DeviceKind::volume: return volume->identifier;
    }
    return "";
}

host::Registry loadRegistry() {
    try {
        return host::Registry::load(host::world_paths::registryPath());
    } catch (const std::exception&) {
        // With no disks in it, later lookups find nothing, so callers need no separate error path.
        return {};
    }
}

// atoi stops at the first non-digit, so "disk12s3" gives 12. A name without the prefix gives -1
// and sorts first.
int diskNumber(const std::string& identifier) {
    if (identifier.rfind("disk", 0) != 0) return -1;
    return std::atoi(identifier.c_str() + 4);
}

// Disks without an identifier are left out, which is why the sort below and resolve may
// dereference it unchecked.
std::vector<host::DiskRecord*> attachedDisks(host::Registry& registry) {
    std::vector<host::DiskRecord*> out;
    for (auto& disk : registry.disks)
        if (disk.attached && disk.identifier) out.push_back(&disk);
    // Sorting by number puts disk10 after disk9, where text order would not.
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) {
        return diskNumber(*a->identifier) < diskNumber(*b->identifier);
    });
    return out;
}

// Tries identifiers on all attached disks first, then UUIDs, then mount points, so an earlier kind
// of match wins even on a later disk.
std::optional<Device> resolve(host::Registry& registry, const std::string& key) {
    if (key.empty()) return std::nullopt;
    const std::string bare = key.rfind("/dev/", 0) == 0 ? key.substr(5) : key;
    for (auto* disk : attachedDisks(registry)) {
        if (*disk->identifier == bare) return Device{DeviceKind::wholeDisk, disk, nullptr};
        if (disk->container && disk->container->identifier == bare) return Device{DeviceKind::container, disk, nullptr};
        if (disk->container && disk->container->physicalStore == bare)
            return Device{DeviceKind::partition, disk, nullptr};
        for (auto& volume : disk->volumes)
            if (volume.identifier == bare) return Device{DeviceKind::volume, disk, &volume};
    }
    // UUIDs are compared with the whole key, not the one stripped of "/dev/". The key is not empty
    // here, so a record with an empty UUID cannot match.
    for (auto* disk : attachedDisks(registry)) {
        for (auto& volume : disk->volumes)
            if (sameText(volume.uuid, key)) return Device{DeviceKind::volume, disk, &volume};
        if (disk->container && sameText(disk->container->uuid, key))
            return Device{DeviceKind::container, disk, nullptr};
        if (sameText(disk->uuid, key)) return Device{DeviceKind::wholeDisk, disk, nullptr};
    }
    // Resolving both sides lets a symbolic link to a mount point match. A folder inside a volume
    // does not name the volume.
    if (key[0] == '/') {
        const std::string path = realPath(key);
        for (auto* disk : attachedDisks(registry))
            for (auto& volume : disk->volumes)
                if (volume.mountPoint && (*volume.mountPoint == key || realPath(*volume.mountPoint) == path))
                    return Device{DeviceKind::volume, disk, &volume};
    }
    return std::nullopt;
}

std::optional<SpaceFacts> mountedSpace(const host::VolumeRecord& volume) {
    if (!volume.mountPoint) return std::nullopt;
    struct statvfs st{};
    if (::statvfs(volume.mountPoint->c_str(), &st) != 0) return std::nullopt;
    SpaceFacts facts;
    facts.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail leaves out blocks reserved for privileged users, so volumeInUse counts those as
    // used.
    facts.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    facts.writable = (st.f_flag & ST_RDONLY) == 0;
    return facts;
}

std::uint64_t volumeInUse(const host::VolumeRecord& volume) {
    if (auto space = mountedSpace(volume)) return space->total >= space->free ? space->total - space->free : 0;
    return volume.used;
}

std::uint64_t containerFree(const host::DiskRecord& disk) {
    // The volumes of a container share its space, as APFS volumes do: what
    // is free is the ceiling less what all of them use.
    const std::uint64_t capacity = disk.container ? disk.container->capacity : disk.size;
    std::uint64_t used = 0;
    for (const auto& volume : disk.volumes) used += volumeInUse(volume);
    // The figures are unsigned, so usage above the capacity must give 0 here instead of wrapping
    // to a huge number.
    return capacity > used ? capacity - used : 0;
}

std::string humanSize(std::uint64_t bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 8600000000 is divided three times and prints as "8.6 GB". The limit of 5 is the last index
    // of units, so larger sizes stay in PB.
    while (value >= 1000 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::optional<std::pair<int, std::string>> processUsing(const std::string& mountPoint) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    const pid_t self = ::getpid();
    std::optional<std::pair<int, std::string>> found;
    auto target = [](const std::string& link) {
        char buffer[PATH_MAX];
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        // Names in /proc that are not numbers give 0 and are skipped. The caller's own process
        // does not count as a user either.
        if (pid <= 0 || pid == self) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        // The working directory takes one readlink, so the descriptors are listed only when it
        // does not settle the matter.
        bool uses = below(target(base + "/cwd"), mountPoint);
        if (!uses)
            if (DIR* fds = ::opendir((base + "/fd").c_str())) {
                while (dirent* fd = ::readdir(fds))
                    if (fd->d_name[0] != '.' && below(target(base + "/fd/" + fd->d_name), mountPoint)) {
                        uses = true;
                        break;
                    }
                ::closedir(fds);
            }
        if (uses) {
            found = std::make_pair(pid, target(base + "/exe"));
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace moorwick::standin
