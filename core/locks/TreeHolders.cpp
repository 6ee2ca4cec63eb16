#include "core/locks/TreeHolders.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace moorwick::tree_holders {
namespace {

using open_files::HeldObject;
using open_files::HoldingProcess;
using open_files::Mount;
using Identity = std::pair<dev_t, ino_t>;

bool isAtOrUnder(const std::string& name, const std::string& root) {
    if (root == "/") return !name.empty() && name[0] == '/';
    return name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 && name[root.size()] == '/');
}

// `name`, at or under `from`, moved to lie the same way under `to`.
std::string rebased(const std::string& name, const std::string& from, const std::string& to) {
    const std::string rest = from == "/" ? name : name.substr(from.size());
    if (rest.empty() || rest == "/") return to;
    return to == "/" ? rest : to + rest;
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
    return Location{best->device, rebased(path, best->mountPoint, best->root)};
}

std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

enum class Verdict { outside, inside, unknown };

// A part of the tree in one file system: where it lies there (the device the
// mount table gives and the path below the file system's root) and where
// this process sees it.
struct Region {
    dev_t device = 0;
    std::string path;
    std::string shownAt;
};

struct Tree {
    std::string root;  // without links on the way
    std::vector<Region> regions;
    // The devices stat gives for the tree's objects, and for each the one
    // the mount table (and a mapping table) gives for its file system.
    std::set<dev_t> devices;
    std::map<dev_t, dev_t> tableDeviceOf;
    std::set<dev_t> tableDevices;

    void add(dev_t statDevice, const Mount& mount, std::string path, std::string shownAt) {
        regions.push_back(Region{mount.device, std::move(path), std::move(shownAt)});
        devices.insert(statDevice);
        tableDeviceOf.emplace(statDevice, mount.device);
        tableDevices.insert(mount.device);
    }

    // The name in the tree of what lies at `where`, when a region holds it.
    std::optional<std::string> nameOf(const Location& where) const {
        for (const auto& region : regions)
            if (region.device == where.device && isAtOrUnder(where.path, region.path))
                return rebased(where.path, region.path, region.shownAt);
        return std::nullopt;
    }
};

// One object as it is judged: its identity (the mapping table's until stat
// tells another) and, once placed in the tree, its name there.
struct Judged {
    Verdict verdict = Verdict::outside;
    std::string name;
};

class Judge {
public:
    Judge(const Tree& tree, const Tables& tables) : tree_(tree), tables_(tables) {}

    Judged judge(const HoldingProcess& process, HeldObject& object) {
        if (!object.stated && object.descriptor == "mem" && mayBeOfTree(object) && tables_.mapped)
            if (const auto st = tables_.mapped(process.pid, object.range)) restate(object, *st);
        if (object.removed()) return {};
        const bool ownView = process.view && tables_.view && *process.view == *tables_.view;
        // Named inside as this process names it: inside, whatever device a
        // layered file system reports for the file itself.
        if (object.stated && ownView && isAtOrUnder(object.path, tree_.root)) return {Verdict::inside, object.path};
        if (!mayBeOfTree(object)) return {};
        const std::vector<Mount>* mounts = mountsOf(process, ownView);
        if (!mounts || object.path.empty() || object.path[0] != '/') return {Verdict::unknown, {}};
        // A name the holder's mount table does not show where the object is
        // (a file renamed past the mount it was opened through): only the
        // object itself can say.
        const auto where = locate(object.path, *mounts);
        if (!where || !deviceAgrees(object, where->device)) return {Verdict::unknown, {}};
        const auto name = tree_.nameOf(*where);
        // A descriptor's name is the kernel's for the very object; a
        // mapping's is proven by what it leads to.
        if (name && (object.stated || leadsTo(process, object))) return {Verdict::inside, *name};
        if (name) return {Verdict::unknown, {}};
        // Named outside: so only while the name still leads to the object
        // and the object has no other name (folders have one).
        const auto found = lookUp(process, object.path);
        if (!found || !isObject(*found, object)) return {Verdict::unknown, {}};
        if (S_ISDIR(found->st_mode) || found->st_nlink == 1) return {};
        return {Verdict::unknown, {}};
    }

private:
    static void restate(HeldObject& object, const struct stat& st) {
        object.device = st.st_dev;
        object.inode = st.st_ino;
        object.links = st.st_nlink;
        object.directory = S_ISDIR(st.st_mode);
        object.stated = true;
    }

    bool mayBeOfTree(const HeldObject& object) const {
        return tree_.devices.count(object.device) > 0 || (!object.stated && tree_.tableDevices.count(object.device) > 0);
    }

    bool deviceAgrees(const HeldObject& object, dev_t shown) const {
        if (object.device == shown) return true;
        const auto table = tree_.tableDeviceOf.find(object.device);
        return object.stated && table != tree_.tableDeviceOf.end() && table->second == shown;
    }

    // Whether `st`, found at the object's name, is the object: the same
    // inode, and for a stated object the same device (a mapping's table
    // names the file system, which the mount at that name showed already).
    static bool isObject(const struct stat& st, const HeldObject& object) {
        return st.st_ino == object.inode && (!object.stated || st.st_dev == object.device);
    }

    bool leadsTo(const HoldingProcess& process, const HeldObject& object) {
        const auto found = lookUp(process, object.path);
        return found && isObject(*found, object);
    }

    std::optional<struct stat> lookUp(const HoldingProcess& process, const std::string& path) const {
        if (!tables_.lookUp) return std::nullopt;
        return tables_.lookUp(process.pid, path);
    }

    // The mount table the process's names are read against, read once for
    // each view; nothing when it cannot be read.
    const std::vector<Mount>* mountsOf(const HoldingProcess& process, bool ownView) {
        if (ownView) return &tables_.mounts;
        if (process.view)
            if (auto known = byView_.find(*process.view); known != byView_.end())
                return known->second ? &*known->second : nullptr;
        std::optional<std::vector<Mount>> table;
        if (tables_.mountsOf) table = tables_.mountsOf(process.pid);
        if (!process.view) {
            unviewed_ = std::move(table);
            return unviewed_ ? &*unviewed_ : nullptr;
        }
        auto& kept = byView_[*process.view];
        kept = std::move(table);
        return kept ? &*kept : nullptr;
    }

    const Tree& tree_;
    const Tables& tables_;
    std::map<open_files::View, std::optional<std::vector<Mount>>> byView_;
    std::optional<std::vector<Mount>> unviewed_;
};

// The identities asked about, and where in the tree each was found.
struct Search {
    std::set<Identity> stated;
    // A mapping table's identities: the file system's device, which the
    // tree's objects are mapped to by their region; an object of a device no
    // region names (a subvolume below the root that is no mount) is matched
    // by its inode with any of them.
    std::set<Identity> tabled;
    std::multiset<ino_t> tabledInodes;
    std::map<Identity, std::string> statedFound;
    std::map<Identity, std::string> tabledFound;

    bool done() const { return stated.size() == statedFound.size() && tabled.size() == tabledFound.size(); }

    void look(const struct stat& st, const std::string& path, const Tree& tree) {
        const Identity identity{st.st_dev, st.st_ino};
        if (stated.count(identity)) statedFound.emplace(identity, path);
        if (tabled.empty()) return;
        const auto table = tree.tableDeviceOf.find(st.st_dev);
        if (table != tree.tableDeviceOf.end()) {
            const Identity shown{table->second, st.st_ino};
            if (tabled.count(shown)) tabledFound.emplace(shown, path);
        } else if (tabledInodes.count(st.st_ino)) {
            for (const auto& wanted : tabled)
                if (wanted.second == st.st_ino) tabledFound.emplace(wanted, path);
        }
    }
};

// Walks the tree for the identities asked about; stops once all are found.
// A folder that cannot be read leaves the answer unknown.
void findInTree(const std::string& folder, Search& search, const Tree& tree,
                const std::set<std::string>& closedRootEntries, bool atRoot) {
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
        search.look(st, path, tree);
        if (S_ISDIR(st.st_mode)) folders.push_back(path);
    }
    ::closedir(listing);
    for (const auto& below : folders) {
        if (search.done()) return;
        findInTree(below, search, tree, atRoot ? closedRootEntries : std::set<std::string>{}, false);
    }
}

}  // namespace

Use useOf(const HeldObject& object) {
    if (object.descriptor == "txt") return Use::runs;
    if (object.descriptor == "cwd" || object.descriptor == "rtd") return Use::within;
    if (object.descriptor == "mem") {
        if (object.access == 'w' || object.access == 's') return Use::writes;
        return object.code ? Use::runs : Use::reads;
    }
    if (object.directory) return Use::within;
    // A descriptor whose mode could not be read may write.
    return object.access == 'r' ? Use::reads : Use::writes;
}

Tables Tables::system(const std::string& path, std::optional<int32_t> leavingOut) {
    Tables tables;
    // The mount table first: a mount made after it is read is looked at by
    // name, as a lister's walk would meet it.
    auto mounts = open_files::mounts();
    if (!mounts) throw DataOperationSafetyFailure::inspection(path);
    auto processes = open_files::heldObjects(leavingOut);
    if (!processes) throw DataOperationSafetyFailure::inspection(path);
    tables.mounts = std::move(*mounts);
    tables.processes = std::move(*processes);
    tables.view = open_files::ownView();
    tables.mountsOf = open_files::mountsOf;
    tables.lookUp = open_files::lookUp;
    tables.mapped = open_files::mapped;
    tables.mapsForWriting = open_files::mapsForWriting;
    return tables;
}

std::vector<Holder> holdersIn(const std::string& root, const Tables& tables,
                              const std::set<std::string>& closedRootEntries, Reach reach) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == EACCES || errno == EPERM) throw DataOperationSafetyFailure::accessDenied(root);
        throw DataOperationSafetyFailure::inspection(root);
    }
    Tree tree;
    tree.root = canonical(root);
    tree.devices.insert(st.st_dev);
    for (const auto& mount : tables.mounts) {
        if (!isAtOrUnder(mount.mountPoint, tree.root) || mount.mountPoint == tree.root) continue;
        // Each volume mounted below the root is part of the tree: one whose
        // objects cannot be known leaves the answer unknown.
        struct stat shown{};
        if (::stat(mount.mountPoint.c_str(), &shown) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            if (errno == EACCES || errno == EPERM) throw DataOperationSafetyFailure::accessDenied(mount.mountPoint);
            throw DataOperationSafetyFailure::inspection(mount.mountPoint);
        }
        tree.add(shown.st_dev, mount, mount.root, mount.mountPoint);
    }
    // A mapping's table names only the file system: it tells the volume's
    // own objects only when the root shows a whole file system stat names
    // alike (not a subvolume, whose siblings share the table's device).
    bool tableNamesTheVolume = false;
    if (const auto where = locate(tree.root, tables.mounts)) {
        Mount own{where->device, {}, {}};
        tree.add(st.st_dev, own, where->path, tree.root);
        tableNamesTheVolume = where->path == "/" && where->device == st.st_dev;
    }
    // Of the file system asked about, whatever its name or however it was
    // judged by name: its device alone places it.
    auto onTheFileSystem = [&](const HeldObject& object) {
        if (reach != Reach::fileSystem) return false;
        if (object.stated) return tree.devices.count(object.device) > 0;
        return tableNamesTheVolume && tree.tableDevices.count(object.device) > 0;
    };

    Judge judge(tree, tables);
    struct Held {
        size_t process;
        HeldObject object;
        dev_t tableDevice;  // as the process's tables named it, for its mapping's mode
        Judged judged;
    };
    std::vector<Held> held;
    Search search;
    for (size_t p = 0; p < tables.processes.size(); ++p) {
        for (const auto& listed : tables.processes[p].objects) {
            HeldObject object = listed;
            const dev_t tableDevice = object.device;
            Judged judged = judge.judge(tables.processes[p], object);
            if (judged.verdict != Verdict::inside && onTheFileSystem(object)) judged = {Verdict::inside, object.path};
            if (judged.verdict == Verdict::outside) continue;
            if (judged.verdict == Verdict::unknown) {
                if (object.stated) search.stated.emplace(object.device, object.inode);
                else {
                    if (search.tabled.emplace(object.device, object.inode).second) search.tabledInodes.insert(object.inode);
                }
            }
            held.push_back(Held{p, std::move(object), tableDevice, std::move(judged)});
        }
    }
    if (!search.stated.empty() || !search.tabled.empty()) {
        search.look(st, tree.root, tree);
        findInTree(root, search, tree, closedRootEntries, true);
    }

    std::vector<Holder> out;
    std::map<size_t, size_t> holderOf;
    for (auto& h : held) {
        if (h.judged.verdict == Verdict::unknown) {
            const Identity identity{h.object.device, h.object.inode};
            const auto& found = h.object.stated ? search.statedFound : search.tabledFound;
            const auto at = found.find(identity);
            if (at == found.end()) continue;
            h.judged.name = at->second;
        }
        const HoldingProcess& process = tables.processes[h.process];
        // A mapping that is shared but not writable now writes once the
        // process makes it writable, where its file was opened for writing:
        // the detailed table tells, and what cannot be read may write.
        if (h.object.descriptor == "mem" && h.object.access == 's') {
            std::optional<bool> writes;
            if (tables.mapsForWriting) writes = tables.mapsForWriting(process.pid, h.tableDevice, h.object.inode);
            h.object.access = writes.value_or(true) ? 'w' : 'r';
        }
        h.object.path = std::move(h.judged.name);
        auto [entry, added] = holderOf.emplace(h.process, out.size());
        if (added) out.push_back(Holder{process.pid, process.command, {}});
        out[entry->second].objects.push_back(std::move(h.object));
    }
    return out;
}

std::vector<Holder> holders(const std::string& root, const std::set<std::string>& closedRootEntries, Reach reach) {
    // This process is never its own obstacle: its tables are not even read,
    // and what it holds asks for no walk.
    return holdersIn(root, Tables::system(root, static_cast<int32_t>(::getpid())), closedRootEntries, reach);
}

}  // namespace moorwick::tree_holders
