#pragma once
// A control group of the world's own: its processes and memory are bounded
// there, and its processors and disks weighed, apart from the machine's and
// from other worlds'. It is made below the cgroup moorwick-host runs in
// (cgroup v2, or the v1 "pids", "memory", "cpu" and "blkio" hierarchies), so
// a machine that bounds moorwick-host bounds the world too.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

struct WorldLimits {
    unsigned long long processes = 4096;        // tasks of the world at once (and its user's RLIMIT_NPROC)
    unsigned long long memory = 4ull << 30;     // bytes of memory, page cache included
    // Bytes its disks and attached images may take together, and bytes of
    // the world root's file system (WorldRootSpace); 0: what fitTo gives.
    unsigned long long diskSpace = 0;
    unsigned long long rootSpace = 0;

    // The disk limits left at 0 set to what a file system with `freeBytes`
    // free can give: a quarter of it for the world root (at most 16 GiB,
    // at least what a root needs) and half of it for the disks (at most
    // 64 GiB). Images are sparse, so this is what the world may come to
    // take, never more than the file system has.
    void fitTo(unsigned long long freeBytes);
};

class WorldCgroup {
public:
    // Makes the world's cgroup with these limits; none, with a warning on
    // standard error, where the machine's cgroups cannot hold one.
    static std::optional<WorldCgroup> create(const WorldLimits& limits);
    ~WorldCgroup();
    WorldCgroup(WorldCgroup&& other) noexcept;
    WorldCgroup& operator=(WorldCgroup&&) = delete;
    WorldCgroup(const WorldCgroup&) = delete;
    WorldCgroup& operator=(const WorldCgroup&) = delete;

    // Moves the calling process into the world's cgroup (what it starts
    // then stays there, and its cgroup namespace is rooted there), and back
    // to where it was. False (errno set) when the move fails.
    bool enter() const;
    bool leave() const;

private:
    struct Place {
        std::string made;    // the world's cgroup folder
        std::string origin;  // the caller's own
    };
    WorldCgroup() = default;
    std::vector<Place> places_;
};

// Moves the calling process into the cgroups of its own that the running
// world whose first process is `world` is in (a command joining the world).
// True when the world has none; false (errno set) when a move fails.
bool joinWorldCgroup(pid_t world);

// Removes the cgroups of worlds whose moorwick-host is gone (each is named
// after the process that made it); a cgroup still holding processes stays.
void sweepAbandonedCgroups();

}  // namespace moorwick::host
