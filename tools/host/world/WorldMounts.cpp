#include "tools/host/world/WorldMounts.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/Beneath.hpp"
#include "tools/host/world/WorldLayout.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

namespace fs = std::filesystem;

void doMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
             const std::string& data = {}) {
    if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        throw systemFailure("cannot mount " + source + " on " + target, errno);
}

constexpr unsigned readOnly = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;

// A copy of the host's `source` (with what is mounted below it when
// `recursive`), detached, with `attributes` and, when `idmap` is a user
// namespace, its ids mapped; for place().
int takeTree(int dir, const std::string& source, unsigned attributes, int idmap, bool recursive = false) {
    int tree = static_cast<int>(::open_tree(dir, source.c_str(),
                                            OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (recursive ? AT_RECURSIVE : 0) |
                                                (source.empty() ? AT_EMPTY_PATH : 0)));
    if (tree < 0) throw systemFailure("cannot take " + (source.empty() ? "a folder" : source) + " for the world", errno);
    mount_attr attr{};
    attr.attr_set = attributes | (idmap >= 0 ? MOUNT_ATTR_IDMAP : 0);
    attr.userns_fd = static_cast<__u64>(idmap >= 0 ? idmap : 0);
    if (attr.attr_set &&
        ::mount_setattr(tree, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attr, sizeof(attr)) != 0) {
        int err = errno;
        ::close(tree);
        throw systemFailure("cannot set the mount options of " + source, err);
    }
    return tree;
}

void place(int tree, const std::string& target) {
    if (::move_mount(tree, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        int err = errno;
        ::close(tree);
        throw systemFailure("cannot mount on " + target, err);
    }
    ::close(tree);
}

// `tree` on the folder `place` (a world path) beneath `anchor`, made where
// missing and reached following no link.
void placeBeneath(int tree, int anchor, const std::string& place) {
    int target = -1;
    try {
        target = beneath::makeFolder(anchor, beneath::clean(place), 0755, 0, 0);
    } catch (...) {
        ::close(tree);
        throw;
    }
    const int moved = ::move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
    const int err = errno;
    ::close(target);
    ::close(tree);
    if (moved != 0) throw systemFailure("cannot mount on " + place + " in the world", err);
}

int takeTree(const std::string& source, unsigned attributes, int idmap, bool recursive = false) {
    return takeTree(AT_FDCWD, source, attributes, idmap, recursive);
}

void bindTree(const std::string& source, const std::string& target, unsigned attributes, int idmap,
              bool recursive = false) {
    place(takeTree(source, attributes, idmap, recursive), target);
}

void charNode(const std::string& dev, const char* name, unsigned major, unsigned minor, unsigned mode) {
    const std::string path = dev + "/" + name;
    if (::mknod(path.c_str(), S_IFCHR | mode, makedev(major, minor)) != 0)
        throw systemFailure("cannot create " + path, errno);
    ::chmod(path.c_str(), mode);
}

void makeDev(const std::string& root) {
    const std::string dev = root + "/dev";
    doMount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
    charNode(dev, "null", 1, 3, 0666);
    charNode(dev, "zero", 1, 5, 0666);
    charNode(dev, "full", 1, 7, 0666);
    charNode(dev, "random", 1, 8, 0666);
    charNode(dev, "urandom", 1, 9, 0666);
    charNode(dev, "tty", 5, 0, 0666);
    struct stat st{};
    // For the broker alone: the world's ids are strangers to the machine's root.
    if (::stat("/dev/loop-control", &st) == 0) charNode(dev, "loop-control", 10, 237, 0600);
    if (::stat("/dev/fuse", &st) == 0) charNode(dev, "fuse", 10, 229, 0600);
    ::mkdir((dev + "/pts").c_str(), 0755);
    doMount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    ::symlink("pts/ptmx", (dev + "/ptmx").c_str());
    ::mkdir((dev + "/shm").c_str(), 01777);
    doMount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    ::symlink("/proc/self/fd", (dev + "/fd").c_str());
    ::symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    ::symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    ::symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
}

// The world path a stand-in lands on: with a merged /usr, /bin/x is /usr/bin/x.
fs::path worldPathOf(const fs::path& standinRelative) {
    auto first = standinRelative.begin();
    if (first == standinRelative.end()) return standinRelative;
    const std::string top = first->string();
    if (top == "bin" || top == "sbin" || top == "lib") {
        std::error_code ec;
        if (fs::is_symlink("/" + top, ec)) {
            fs::path mapped = fs::path("usr") / top;
            for (auto it = std::next(first); it != standinRelative.end(); ++it) mapped /= *it;
            return mapped;
        }
    }
    return standinRelative;
}

// Where the stand-ins go: folders below /usr get an overlay (the host's /usr
// is read-only), other stand-ins are bound file by file.
struct StandinPlan {
    std::map<fs::path, std::vector<fs::path>> overlays;  // world dir -> stand-in dirs
    std::vector<std::pair<fs::path, fs::path>> files;    // world file <- stand-in file
};

StandinPlan planStandins(const std::string& standins) {
    StandinPlan plan;
    std::error_code ec;
    if (standins.empty() || !fs::is_directory(standins, ec)) return plan;
    for (auto it = fs::recursive_directory_iterator(standins, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_directory()) continue;
        const fs::path relative = fs::relative(it->path(), standins);
        const fs::path world = worldPathOf(relative);
        if (*world.begin() == "usr") {
            // The nearest folder of the host that exists carries the overlay.
            fs::path dir = world.parent_path();
            while (!dir.empty() && !fs::is_directory("/" / dir, ec)) dir = dir.parent_path();
            fs::path standinDir = fs::path(standins) / relative.parent_path();
            for (fs::path up = world.parent_path(); up != dir; up = up.parent_path()) standinDir = standinDir.parent_path();
            auto& layers = plan.overlays[dir];
            if (std::find(layers.begin(), layers.end(), standinDir) == layers.end()) layers.push_back(standinDir);
        } else {
            plan.files.emplace_back(world, it->path());
        }
    }
    return plan;
}

// The files that stand-ins are bound onto, made while the world root is
// still the host's folder (the world's mapped view takes no new file of the
// machine's root). Root of the world owns the folders they go in (it may
// have left a link as /System/Library/CoreServices): they are made beneath
// the world's root, following no link, and the mounts land on them later
// with nothing of the world running in between.
void prepareStandinTargets(int anchor, const StandinPlan& plan) {
    for (const auto& [world, standin] : plan.files) {
        ::close(beneath::makeFolder(anchor, world.parent_path().string(), 0755, 0, 0));
        beneath::makeFile(anchor, world.string(), 0755, 0, 0);
    }
}

// Commands of the machine that a Mac has not: a script that leans on one
// would break on a Mac, so it finds none in the world either.
const char* const commandsMacsLack[] = {"usr/bin/flock"};

// Programs of the machine that a Mac has at another path: the real program
// is bound at the Mac's path, so the program runs it where it would on a Mac.
struct MovedCommand {
    const char* host;
    const char* world;
};
const MovedCommand commandsAtMacPaths[] = {{"/usr/bin/lsof", "usr/sbin/lsof"}};

// A layer that hides `names` of the folder below it (overlay whiteouts,
// character devices 0/0) and holds empty files named `placeholders` for
// programs bound there later, made by the machine's root in the scratch folder.
std::string hidingLayer(const std::string& scratch, int number, const std::string& folder,
                        const std::vector<std::string>& names, const std::vector<std::string>& placeholders = {}) {
    const std::string layer = scratch + "/hidden-" + std::to_string(number);
    if (::mkdir(layer.c_str(), 0755) != 0 && errno != EEXIST) throw systemFailure("cannot create " + layer, errno);
    // The top layer gives the merged folder its owner and mode: the host's.
    struct stat below{};
    if (::stat(("/" + folder).c_str(), &below) == 0) {
        if (::chown(layer.c_str(), below.st_uid, below.st_gid) != 0 || ::chmod(layer.c_str(), below.st_mode & 07777) != 0)
            throw systemFailure("cannot prepare " + layer, errno);
    }
    for (const auto& name : names) {
        const std::string node = layer + "/" + name;
        ::unlink(node.c_str());
        if (::mknod(node.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) throw systemFailure("cannot create " + node, errno);
    }
    for (const auto& name : placeholders) {
        const std::string node = layer + "/" + name;
        const int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0755);
        if (fd < 0) throw systemFailure("cannot create " + node, errno);
        ::close(fd);
    }
    return layer;
}

void layStandins(const std::string& root, StandinPlan plan, const std::string& scratch, int idmap) {
    int layerNumber = 0;
    std::map<fs::path, std::vector<std::string>> hidden;
    for (const char* command : commandsMacsLack) {
        const fs::path path(command);
        struct stat st{};
        if (::lstat(("/" + path.string()).c_str(), &st) != 0) continue;
        hidden[path.parent_path()].push_back(path.filename().string());
        plan.overlays[path.parent_path()];  // a folder without stand-ins gets an overlay for the hiding alone
    }
    std::map<fs::path, std::vector<std::string>> placed;
    std::vector<std::pair<std::string, fs::path>> moved;
    for (const auto& command : commandsAtMacPaths) {
        const fs::path world(command.world);
        struct stat st{};
        if (::stat(command.host, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A stand-in at that path wins.
        bool standin = false;
        for (const auto& layer : plan.overlays[world.parent_path()]) {
            std::error_code ec;
            standin = standin || fs::exists(layer / world.filename(), ec);
        }
        if (standin) continue;
        placed[world.parent_path()].push_back(world.filename().string());
        moved.emplace_back(command.host, world);
    }
    for (auto& [dir, layers] : plan.overlays) {
        auto hiddenHere = hidden.find(dir);
        auto placedHere = placed.find(dir);
        if (hiddenHere != hidden.end() || placedHere != placed.end())
            layers.insert(layers.begin(),
                          hidingLayer(scratch, layerNumber++, dir.string(),
                                      hiddenHere != hidden.end() ? hiddenHere->second : std::vector<std::string>{},
                                      placedHere != placed.end() ? placedHere->second : std::vector<std::string>{}));
        // Overlay layers carry the world's mapping only as mounts of their
        // own: each is bound, mapped, into the scratch folder for the moment
        // the overlay takes them (it keeps private copies).
        std::vector<std::string> bound;
        std::string lower;
        std::vector<std::string> sources;
        for (const auto& layer : layers) sources.push_back(layer.string());
        sources.push_back("/" + dir.string());
        for (const auto& source : sources) {
            std::string layer = source;
            if (idmap >= 0) {
                layer = scratch + "/" + std::to_string(layerNumber++);
                if (::mkdir(layer.c_str(), 0700) != 0 && errno != EEXIST) throw systemFailure("cannot create " + layer, errno);
                bindTree(source, layer, readOnly, idmap);
                bound.push_back(layer);
            }
            lower += (lower.empty() ? "" : ":") + layer;
        }
        doMount("overlay", root + "/" + dir.string(), "overlay", MS_RDONLY | MS_NOSUID | MS_NODEV, "lowerdir=" + lower);
        for (const auto& layer : bound) {
            ::umount2(layer.c_str(), MNT_DETACH);
            ::rmdir(layer.c_str());
        }
    }
    for (const auto& [world, standin] : plan.files) bindTree(standin.string(), (fs::path(root) / world).string(), readOnly, idmap);
    for (const auto& [host, world] : moved) bindTree(host, (fs::path(root) / world).string(), readOnly, idmap);
}

}  // namespace

void mountWorld(const WorldMountPlan& plan) {
    const std::string& root = plan.root;
    const int idmap = world_namespace::descriptor();
    // Nothing done here may travel back to the host's mount table.
    doMount("none", "/", nullptr, MS_REC | MS_PRIVATE);

    // Files that mounts land on are made first, in the host's view of the root.
    const StandinPlan standins = planStandins(plan.standinsDir);
    const int anchor = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (anchor < 0) throw systemFailure("cannot open the world root " + root, errno);
    prepareStandinTargets(anchor, standins);
    struct stat st{};
    const DisplaySocket& display = plan.displaySocket;
    if (display.tree >= 0) ::close(beneath::makeFolder(anchor, "private/tmp/.X11-unix", 0755, 0, 0));
    // The user's own folders of the state lie on the world root's file
    // system, within the world's bound, where the sandbox's state will cover
    // them: taken now, before it does, to be shown over it. They are the
    // user's, so they keep the mapping.
    std::vector<std::pair<int, std::string>> userState;
    for (const char* name : userStateFolders) {
        const std::string place = std::string(world_paths::hostState) + "/" + name;
        const int folder = beneath::open(anchor, beneath::clean(place), O_PATH | O_DIRECTORY);
        if (folder < 0) throw systemFailure("cannot open " + place + " in the world root", errno);
        userState.emplace_back(takeTree(folder, "", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, idmap),
                               root + place);
        ::close(folder);
    }
    ::close(anchor);
    // Linux tools expect a /run; the world gets an empty one of its own, not
    // the host's (its sockets lead to the host's services). Only the name
    // server file comes along when /etc/resolv.conf leads there.
    std::string resolver;
    {
        char link[4096];
        ssize_t length = ::readlink("/etc/resolv.conf", link, sizeof(link) - 1);
        std::error_code ec;
        if (length > 0) {
            resolver.assign(link, static_cast<size_t>(length));
            if (resolver.rfind("../", 0) == 0) resolver = resolver.substr(2);
            if (resolver.rfind("/run/", 0) != 0 || !fs::is_regular_file(resolver, ec)) resolver.clear();
        }
    }
    // The sandbox's own state, seen without the mapping. It lives beside
    // the world root, not in it: its place in the world is a folder root of
    // the world owns, and whatever that one held is covered.
    const std::string hostState = root + world_paths::hostState;
    int stateTree = takeTree(plan.stateDir, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, -1);

    // The world's own files run (its applications live there) even when the
    // host's /tmp is mounted noexec; nothing in it is set-uid or a device.
    bindTree(root, root, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, idmap);
    place(stateTree, hostState);
    for (const auto& [tree, target] : userState) place(tree, target);
    bindTree("/usr", root + "/usr", readOnly, idmap);
    const char* const systemDirs[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
    for (const char* dir : systemDirs) {
        if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) bindTree(dir, root + dir, readOnly, idmap);
    }
    // The host's /etc stays the machine root's: root of the world reads of
    // it only what everyone may (no /etc/shadow). The world's account files
    // are its own.
    bindTree("/etc", root + "/etc", readOnly, -1);
    bindTree(plan.accountsDir + "/passwd", root + "/etc/passwd", readOnly, idmap);
    bindTree(plan.accountsDir + "/group", root + "/etc/group", readOnly, idmap);
    makeDev(root);
    doMount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // The kernel's settings are the machine's.
    bindTree(root + "/proc/sys", root + "/proc/sys", readOnly | MOUNT_ATTR_NOEXEC, -1, true);
    doMount("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m");
    if (!resolver.empty()) {
        std::error_code ec;
        fs::create_directories(fs::path(root + resolver).parent_path(), ec);
        int fd = ::open((root + resolver).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        bindTree(resolver, root + resolver, readOnly, -1);
    }
    // /sys and everything mounted below it (the cgroup trees) read-only.
    bindTree("/sys", root + "/sys", readOnly | MOUNT_ATTR_NOEXEC, -1, true);
    if (::stat((root + "/sys/fs/fuse/connections").c_str(), &st) == 0)
        ::mount("fusectl", (root + "/sys/fs/fuse/connections").c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr);
    // The X server's display the world is given, for a program with windows
    // (the demo): its socket alone, in a folder of the world's own that
    // covers whatever the world root keeps there.
    if (display.tree >= 0) {
        const std::string folder = root + "/private/tmp/.X11-unix";
        const std::string owner = std::to_string(world_namespace::hostId(0));
        doMount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755,size=16k,nr_inodes=16,uid=" + owner + ",gid=" + owner);
        const std::string socket = folder + "/" + display.name;
        const int spot = ::open(socket.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (spot < 0) throw systemFailure("cannot make a place for the display's socket " + socket, errno);
        ::close(spot);
        place(display.tree, socket);
    }
    // The build and source trees at their own paths (longer paths last, so
    // a build folder inside the source tree lands on top), and again in the
    // sandbox's own place on the world's /run. Their mount points are
    // reached following no link: in the world root they were made before
    // the world started, in the world's own /dev or /run they are made now.
    std::vector<std::string> trees = plan.readOnlyTrees;
    std::sort(trees.begin(), trees.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    const int shown = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (shown < 0) throw systemFailure("cannot open the world root " + root, errno);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } shownCloser{shown};
    std::vector<std::pair<std::string, std::string>> binds;
    for (const auto& tree : trees) binds.emplace_back(tree, WorldLayout::placeIn(shown, tree));
    if (!plan.buildTree.empty()) binds.emplace_back(plan.buildTree, world_paths::buildTree);
    if (!plan.sourceTree.empty()) binds.emplace_back(plan.sourceTree, world_paths::sourceTree);
    for (const auto& [tree, place] : binds) placeBeneath(takeTree(tree, readOnly, idmap), shown, place);
    layStandins(root, standins, plan.scratchDir, idmap);
    // A merged /usr: the machine's /bin, /lib ... are links into /usr. The
    // world gets the folder they lead to (with its stand-ins) mounted in their
    // place, a mount point root of the world can neither move nor replace.
    for (const char* dir : systemDirs) {
        char target[4096];
        const ssize_t length = ::readlink(dir, target, sizeof(target) - 1);
        if (length <= 0) continue;
        std::string led(target, static_cast<size_t>(length));
        if (led.front() != '/') led = "/" + led;
        if (led.rfind("/usr/", 0) != 0 || led.find("/..") != std::string::npos) continue;
        if (::lstat((root + led).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bindTree(root + led, root + dir, readOnly, -1, true);
    }
}

void enterWorld(const std::string& root) {
    if (::chdir(root.c_str()) != 0) throw systemFailure("cannot enter the world root", errno);
    // pivot_root(".", ".") stacks the old root under the new one; detaching
    // it leaves only the world.
    if (::syscall(SYS_pivot_root, ".", ".") != 0) throw systemFailure("cannot switch to the world root", errno);
    if (::umount2(".", MNT_DETACH) != 0) throw systemFailure("cannot drop the host's root", errno);
    if (::chdir("/") != 0) throw systemFailure("cannot enter the world root", errno);
}

}  // namespace moorwick::host
