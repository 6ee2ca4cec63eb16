#include "data/safety/TreeHolders.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace moorwick::tree_holders {
namespace {

using open_files::HeldObject;
using open_files::HoldingProcess;
using open_files::Mount;

bool isAtOrUnder(const std::string& name, const std::string& root) {
    if (root == "/") return !name.empty() && name[0] == '/';
    return name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 && name[root.size()] == '/');
}

// Where a path lies within its file system: the device of the mount that
// shows it (the longest mount point at or above it, the later of two at one
// place) and the path below that file system's own root.
struct Location {
    dev_t device = 0;
    std::string path;
};

std::optional<Location> locate(const std::string& path, const std::vector<Mount>& mounts) {
    const Mount* best = nullptr;
    for (const auto& mount : mounts)
        if (isAtOrUnder(path, mount.mountPoint) && (!best || mount.mountPoint.size() >= best->mountPoint.size()))
            best = &mount;
    if (!best) return std::nullopt;
    const std::string below = best->mountPoint == "/" ? path : path.substr(best->mountPoint.size());
    std::string inside = best->root == "/" ? below : best->root + below;
    if (inside.empty()) inside = "/";
    return Location{best->device, std::move(inside)};
}

std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

enum class Verdict { outside, inside, unknown };

struct Tree {
    std::string root;  // without links on the way
    dev_t device = 0;
    std::optional<Location> location;
    // Where the tree lies in each file system it spans: the root's, and the
    // root of each volume mounted below it.
    std::vector<Location> regions;
    std::set<dev_t> devices;

    Verdict judge(const HeldObject& object, const std::vector<Mount>& mounts) const {
        // A removed file is no longer anywhere in the tree.
        if (object.removed) return Verdict::outside;
        // Named inside: inside, whatever device a layered file system
        // reports for the file itself.
        if (isAtOrUnder(object.path, root)) return Verdict::inside;
        const bool mayBeOfTree = devices.count(object.device) > 0;
        if (object.path.empty() || object.path[0] != '/') return mayBeOfTree ? Verdict::unknown : Verdict::outside;
        const auto where = locate(object.path, mounts);
        // A name the mount table does not show where the object is (another
        // process's own mounts, a file renamed past its mount): only the
        // object itself can say.
        if (!where || where->device != object.device) return mayBeOfTree ? Verdict::unknown : Verdict::outside;
        for (const auto& region : regions)
            if (region.device == object.device && isAtOrUnder(where->path, region.path)) return Verdict::inside;
        if (!mayBeOfTree) return Verdict::outside;
        if (!location) return Verdict::unknown;
        // Folders have one name; a file with more than one may also be a
        // file of the tree under another name.
        if (object.directory) return Verdict::outside;
        nlink_t links = object.links;
        if (links == 0) {
            struct stat st{};
            if (::lstat(object.path.c_str(), &st) != 0 || st.st_dev != object.device || st.st_ino != object.inode)
                return Verdict::unknown;
            links = st.st_nlink;
        }
        return links == 1 ? Verdict::outside : Verdict::unknown;
    }
};

// Walks the tree for the identities asked about and keeps those found; stops
// once all are. A folder that cannot be read leaves the answer unknown.
void findInTree(const std::string& folder, std::set<std::pair<dev_t, ino_t>>& wanted,
                std::set<std::pair<dev_t, ino_t>>& found, const std::set<std::string>& closedRootEntries,
                bool atRoot) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return;  // gone meanwhile
        const bool excused = !atRoot && closedRootEntries.count(folder.substr(folder.find_last_of('/') + 1)) > 0;
        if ((error == EACCES || error == EPERM) && excused) return;
        if (error == EACCES || error == EPERM) throw DataOperationSafetyFailure::accessDenied(folder);
        throw DataOperationSafetyFailure::inspection(folder);
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
        struct stat st{};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto identity = std::make_pair(st.st_dev, st.st_ino);
        if (wanted.erase(identity)) found.insert(identity);
        if (S_ISDIR(st.st_mode)) folders.push_back(path);
    }
    ::closedir(listing);
    for (const auto& below : folders) {
        if (wanted.empty()) return;
        findInTree(below, wanted, found, atRoot ? closedRootEntries : std::set<std::string>{}, false);
    }
}

}  // namespace

std::string listingOf(const std::string& root, const std::vector<HoldingProcess>& processes,
                      const std::vector<Mount>& mounts, const std::set<std::string>& closedRootEntries) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == EACCES || errno == EPERM) throw DataOperationSafetyFailure::accessDenied(root);
        throw DataOperationSafetyFailure::inspection(root);
    }
    Tree tree;
    tree.root = canonical(root);
    tree.device = st.st_dev;
    tree.location = locate(tree.root, mounts);
    if (tree.location && tree.location->device != tree.device) tree.location.reset();
    if (tree.location) tree.regions.push_back(*tree.location);
    tree.devices.insert(tree.device);
    for (const auto& mount : mounts)
        if (isAtOrUnder(mount.mountPoint, tree.root) && mount.mountPoint != tree.root) {
            tree.regions.push_back(Location{mount.device, mount.root});
            tree.devices.insert(mount.device);
        }

    std::vector<std::vector<Verdict>> verdicts;
    std::set<std::pair<dev_t, ino_t>> unknown;
    for (const auto& process : processes) {
        auto& mine = verdicts.emplace_back();
        for (const auto& object : process.objects) {
            mine.push_back(tree.judge(object, mounts));
            if (mine.back() == Verdict::unknown) unknown.emplace(object.device, object.inode);
        }
    }
    std::set<std::pair<dev_t, ino_t>> found;
    if (!unknown.empty()) {
        const auto identity = std::make_pair(st.st_dev, st.st_ino);
        if (unknown.erase(identity)) found.insert(identity);
        findInTree(root, unknown, found, closedRootEntries, true);
    }

    std::string out;
    for (size_t p = 0; p < processes.size(); ++p) {
        std::string lines;
        for (size_t o = 0; o < processes[p].objects.size(); ++o) {
            const HeldObject& object = processes[p].objects[o];
            const Verdict verdict = verdicts[p][o];
            if (verdict == Verdict::outside ||
                (verdict == Verdict::unknown && !found.count(std::make_pair(object.device, object.inode))))
                continue;
            lines += "f" + object.descriptor + "\na" + std::string(1, object.access) + "\n";
        }
        if (lines.empty()) continue;
        std::string command = processes[p].command;
        for (char& c : command)
            if (c == '\n') c = '?';
        out += "p" + std::to_string(processes[p].pid) + "\nc" + command + "\n" + lines;
    }
    return out;
}

std::string listing(const std::string& root, const std::set<std::string>& closedRootEntries) {
    // The mount table first: a mount made after it is read is looked at by
    // name, as the lister's walk would meet it.
    const auto mounts = open_files::mounts();
    if (!mounts) throw DataOperationSafetyFailure::inspection(root);
    auto processes = open_files::heldObjects();
    if (!processes) throw DataOperationSafetyFailure::inspection(root);
    // This process is never its own obstacle: what it holds asks for no walk.
    std::erase_if(*processes, [](const HoldingProcess& p) { return p.pid == static_cast<int32_t>(::getpid()); });
    return listingOf(root, *processes, *mounts, closedRootEntries);
}

}  // namespace moorwick::tree_holders
