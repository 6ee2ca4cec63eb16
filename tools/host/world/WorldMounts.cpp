#include "tools/host/world/WorldMounts.hpp"

#include "tools/host/client/HostError.hpp"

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

void bindReadOnly(const std::string& source, const std::string& target, bool recursive) {
    doMount(source, target, nullptr, MS_BIND | (recursive ? MS_REC : 0));
    doMount("none", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV);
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
    charNode(dev, "loop-control", 10, 237, 0600);
    struct stat st{};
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

// Lays the stand-in tree over the world: folders below /usr get an overlay
// (the host's /usr is read-only), other stand-ins are bound file by file.
void layStandins(const std::string& root, const std::string& standins) {
    std::error_code ec;
    if (standins.empty() || !fs::is_directory(standins, ec)) return;
    std::map<fs::path, std::vector<fs::path>> overlays;  // world dir -> stand-in dirs
    std::vector<std::pair<fs::path, fs::path>> files;     // world file <- stand-in file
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
            auto& layers = overlays[dir];
            if (std::find(layers.begin(), layers.end(), standinDir) == layers.end()) layers.push_back(standinDir);
        } else {
            files.emplace_back(world, it->path());
        }
    }
    for (const auto& [dir, layers] : overlays) {
        std::string lower;
        for (const auto& layer : layers) lower += layer.string() + ":";
        lower += "/" + dir.string();
        doMount("overlay", root + "/" + dir.string(), "overlay", MS_RDONLY | MS_NOSUID | MS_NODEV,
                "lowerdir=" + lower);
    }
    for (const auto& [world, standin] : files) {
        const fs::path target = fs::path(root) / world;
        fs::create_directories(target.parent_path(), ec);
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        if (fd >= 0) ::close(fd);
        bindReadOnly(standin.string(), target.string(), false);
    }
}

}  // namespace

void mountWorld(const WorldMountPlan& plan) {
    const std::string& root = plan.root;
    // Nothing done here may travel back to the host's mount table.
    doMount("none", "/", nullptr, MS_REC | MS_PRIVATE);
    doMount(root, root, nullptr, MS_BIND);
    bindReadOnly("/usr", root + "/usr", false);
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st{};
        if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) bindReadOnly(dir, root + dir, false);
    }
    bindReadOnly("/etc", root + "/etc", false);
    bindReadOnly(plan.accountsDir + "/passwd", root + "/etc/passwd", false);
    bindReadOnly(plan.accountsDir + "/group", root + "/etc/group", false);
    makeDev(root);
    doMount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    bindReadOnly("/sys", root + "/sys", true);
    struct stat st{};
    if (::stat((root + "/sys/fs/fuse/connections").c_str(), &st) == 0)
        ::mount("fusectl", (root + "/sys/fs/fuse/connections").c_str(), "fusectl", 0, nullptr);
    // Longer paths last, so a build folder inside the source tree lands on top.
    std::vector<std::string> trees = plan.readOnlyTrees;
    std::sort(trees.begin(), trees.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (const auto& tree : trees) bindReadOnly(tree, root + tree, false);
    layStandins(root, plan.standinsDir);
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
