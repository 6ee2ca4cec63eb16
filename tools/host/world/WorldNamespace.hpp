#pragma once
// The world's user namespace: the world's users and its root run in it, and
// it maps world id k to host id idBase + k, ids no account of the machine
// has. Root of the world is root only there: towards the host it is an
// unprivileged id. The world's own files keep their ids on the disk; the
// world sees them through mounts that carry this mapping (idmapped mounts).
#include <string>
#include <sys/types.h>

namespace moorwick::host::world_namespace {

inline constexpr uid_t idBase = 0x6D6F0000;  // 1835991040
inline constexpr unsigned idCount = 65536;
// The kernel charges what the processes of a user namespace take of the
// per-user budgets (inotify watches and instances, user namespaces, ...)
// to the namespace's owner as well, at the machine's level. Each world's
// namespace is owned by an id of its own, no account's and no other
// world's: ownerBase plus the host's number of the moorwick-host that made
// it. One world exhausts its own budget, never another world's or the
// machine root's.
inline constexpr uid_t ownerBase = idBase + idCount;

// Makes the namespace (once, before the world's other namespaces), owned by
// ownerOf(getpid()), and keeps its descriptor for this process and the
// children it makes. False (errno set) when this kernel cannot.
bool create();
// The owner of the namespace the process `maker` makes.
inline uid_t ownerOf(pid_t maker) { return ownerBase + static_cast<uid_t>(maker); }
// Its descriptor (close-on-exec), or -1 when the world has none.
int descriptor();
// Takes the namespace of a world that already runs (its descriptor, owned
// from now on), for a command that joins it.
void adopt(int fd);
// A user namespace that maps one host user and group, and nothing else, to
// the host ids of a world user and group: a mount seen through it shows
// that user's file as the world user's own (a desktop's display socket,
// which only its owner may connect to). Its descriptor (close-on-exec), or
// -1 with errno set.
int mappingOne(uid_t hostUid, gid_t hostGid, uid_t worldUid, gid_t worldGid);
// Whether the file system of `folder` can be seen through the namespace's
// mapping; when it cannot, the namespace is given up (false, errno set).
bool mapsFilesOf(const std::string& folder);
// In a forked child about to run a world process: enters the namespace (a
// no-op without one). The process keeps its ids until it sets world ids.
bool enter();
// The host id of world id `id`: what the host, the broker included, sees.
inline uid_t hostId(uid_t id) { return descriptor() >= 0 ? idBase + id : id; }

// While it lives, the calling thread of the machine's root makes files in
// the world's mapped view as root of the world: they get the world root's
// ids on the disk (the machine's root has no id in the world, and the kernel
// refuses to make files in its name there). The thread keeps its power over
// permissions and owners. Does nothing in a world without the namespace.
class ActingAsWorldRoot {
public:
    ActingAsWorldRoot();
    ~ActingAsWorldRoot();
    ActingAsWorldRoot(const ActingAsWorldRoot&) = delete;
    ActingAsWorldRoot& operator=(const ActingAsWorldRoot&) = delete;

private:
    bool acting_ = false;
};

}  // namespace moorwick::host::world_namespace
