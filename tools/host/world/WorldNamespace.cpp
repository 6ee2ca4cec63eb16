#include "tools/host/world/WorldNamespace.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/mount.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::host::world_namespace {

namespace {

int namespaceFd = -1;

bool writeMap(pid_t pid, const char* file, const std::string& map) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
    int err = errno;
    ::close(fd);
    errno = err;
    return written;
}

// A new user namespace with the given maps, kept by its descriptor. Made
// where /proc shows this process's own PID namespace: a child makes the
// namespace and waits; its maps are written from here, where root of the
// machine may map any id, and the namespace outlives the child through its
// descriptor. -1 (errno set) when it cannot be made. With an `owner`, the
// child makes it as that id (and group), which the namespace is then owned by.
int makeNamespace(const std::string& uidMap, const std::string& gidMap, std::optional<uid_t> owner = std::nullopt) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        errno = err;
        return -1;
    }
    if (child == 0) {
        ::close(ready[0]);
        // What all the namespace's processes together may number is its
        // maker's process limit (none when the machine's root makes it):
        // as high as this process may set it.
        rlimit processes{};
        if (owner && ::getrlimit(RLIMIT_NPROC, &processes) == 0) {
            processes.rlim_cur = processes.rlim_max;
            ::setrlimit(RLIMIT_NPROC, &processes);
        }
        const bool becameOwner = !owner || (::setgroups(0, nullptr) == 0 && ::setresgid(*owner, *owner, *owner) == 0 &&
                                            ::setresuid(*owner, *owner, *owner) == 0);
        char made = becameOwner && ::unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        (void)!::write(ready[1], &made, 1);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char made = 0;
    bool ok = ::read(ready[0], &made, 1) == 1 && made == 1;
    ::close(ready[0]);
    int err = ok ? 0 : EPERM;
    int fd = -1;
    if (ok) ok = writeMap(child, "uid_map", uidMap) && writeMap(child, "gid_map", gidMap);
    if (ok) {
        const std::string path = "/proc/" + std::to_string(child) + "/ns/user";
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0;
    }
    if (!ok && err == 0) err = errno;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    errno = err;
    return ok ? fd : -1;
}

}  // namespace

bool create() {
    const std::string map = "0 " + std::to_string(idBase) + " " + std::to_string(idCount) + "\n";
    namespaceFd = makeNamespace(map, map, ownerOf(::getpid()));
    return namespaceFd >= 0;
}

int mappingOne(uid_t hostUid, gid_t hostGid, uid_t worldUid, gid_t worldGid) {
    return makeNamespace(std::to_string(hostUid) + " " + std::to_string(hostId(worldUid)) + " 1\n",
                         std::to_string(hostGid) + " " + std::to_string(hostId(worldGid)) + " 1\n");
}

int descriptor() { return namespaceFd; }

void adopt(int fd) {
    if (namespaceFd >= 0 && namespaceFd != fd) ::close(namespaceFd);
    namespaceFd = fd;
}

bool mapsFilesOf(const std::string& folder) {
    if (namespaceFd < 0) return false;
    int tree = static_cast<int>(::open_tree(AT_FDCWD, folder.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP;
    attr.userns_fd = static_cast<__u64>(namespaceFd);
    const bool maps = tree >= 0 && ::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)) == 0;
    int err = errno;
    if (tree >= 0) ::close(tree);
    if (!maps) {
        ::close(namespaceFd);
        namespaceFd = -1;
        errno = err;
    }
    return maps;
}

bool enter() { return namespaceFd < 0 || ::setns(namespaceFd, CLONE_NEWUSER) == 0; }

ActingAsWorldRoot::ActingAsWorldRoot() {
    if (namespaceFd < 0) return;
    // setfsuid and capset act on the calling thread alone.
    ::setfsgid(idBase);
    ::setfsuid(idBase);
    acting_ = true;
    // Leaving file id 0 drops the file capabilities from the effective set;
    // they come back from the permitted set.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (int capability : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID}) {
        data[capability / 32].effective |= data[capability / 32].permitted & (1u << (capability % 32));
    }
    ::syscall(SYS_capset, &header, data);
}

ActingAsWorldRoot::~ActingAsWorldRoot() {
    if (!acting_) return;
    // Back to file id 0: the kernel raises the file capabilities again.
    ::setfsuid(0);
    ::setfsgid(0);
}

}  // namespace moorwick::host::world_namespace
