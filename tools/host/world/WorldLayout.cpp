#include "tools/host/world/WorldLayout.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/Beneath.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

// Host entries that would give a Mac account's number or name a second meaning.
bool clashes(const std::string& line, const std::vector<std::string>& names, const std::vector<unsigned>& ids, int idField) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
    if (fields.empty()) return false;
    for (const auto& name : names)
        if (fields[0] == name) return true;
    if (static_cast<int>(fields.size()) > idField) {
        for (unsigned id : ids)
            if (fields[idField] == std::to_string(id)) return true;
    }
    return false;
}

void writeFiltered(const std::string& hostFile, const std::string& out, const std::vector<std::string>& names,
                   const std::vector<unsigned>& ids, int idField, const std::string& extra) {
    std::ifstream in(hostFile);
    std::ostringstream text;
    for (std::string line; std::getline(in, line);)
        if (!clashes(line, names, ids, idField)) text << line << "\n";
    text << extra;
    std::ofstream file(out, std::ios::trunc);
    file << text.str();
    if (!file) throw systemFailure("cannot write " + out, errno);
    file.close();
    ::chmod(out.c_str(), 0644);
}

}  // namespace

WorldLayout::WorldLayout(std::string rootDir, WorldUser user) : root_(std::move(rootDir)), user_(std::move(user)) {}

// The user's folder under /var/folders, named as a Mac names it: two
// characters, then 22 and "0000" with the uid in the last two, all from the
// alphabet below. A Mac draws them at random once; here they come from the
// user, so a persistent world keeps its folder.
std::string WorldLayout::userFolder() const {
    static const char alphabet[] = "0123456789_bcdfghjklmnpqrstvwxyz";
    uint64_t hash = 1469598103934665603ull;
    for (char c : user_.name + ":" + std::to_string(user_.uid)) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string name;
    for (int i = 0; i < 24; ++i) {
        name += alphabet[hash & 31];
        hash = hash * 6364136223846793005ull + 1442695040888963407ull;
        if (i == 1) name += '/';
    }
    name += "0000";
    name += alphabet[(user_.uid >> 5) & 31];
    name += alphabet[user_.uid & 31];
    return "/private/var/folders/" + name;
}

std::string WorldLayout::temporaryFolder() const { return userFolder() + "/T"; }

std::string WorldLayout::temporaryFolderShown() const { return temporaryFolder().substr(std::string("/private").size()); }

void WorldLayout::folder(int anchor, const std::string& worldPath, unsigned mode, uid_t uid, gid_t gid) {
    if (beneath::clean(worldPath).empty()) return;
    ::close(beneath::makeFolder(anchor, worldPath, mode, uid, gid));
}

void WorldLayout::prepare(const std::vector<std::string>& extraPaths) const {
    const uid_t me = user_.uid;
    const gid_t staff = staffGroup;
    // The machine's root lays the world out in folders whose owner, root of
    // the world, may have left links anywhere: every step goes beneath a
    // descriptor of the world's root, following none.
    const int anchor = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (anchor < 0) throw systemFailure("cannot open the world root " + root_, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{anchor};
    auto folder = [&](const std::string& worldPath, unsigned mode, uid_t uid, gid_t gid) {
        WorldLayout::folder(anchor, worldPath, mode, uid, gid);
    };
    for (const char* mountPoint : {"/usr", "/etc", "/dev", "/proc", "/sys", "/run"}) folder(mountPoint, 0755, 0, 0);
    // Where the machine has links into /usr, the world has mount points: the
    // loader of every program, the broker's helpers among them, finds its
    // libraries there, and a link in the world's `/` would be root of the
    // world's to change. (Worlds of earlier versions had links here.)
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st{};
        if (::lstat(dir, &st) != 0) continue;
        folder(dir, 0755, 0, 0);
    }

    folder("/Applications", 0775, 0, adminGroup);
    folder("/Applications/Utilities", 0755, 0, adminGroup);
    folder("/System", 0755, 0, wheelGroup);
    folder("/System/Applications", 0755, 0, wheelGroup);
    folder("/System/Applications/Utilities", 0755, 0, wheelGroup);
    folder("/System/Library", 0755, 0, wheelGroup);
    folder("/Library", 0755, 0, wheelGroup);
    for (const char* sub : {"/Library/Application Support", "/Library/LaunchAgents", "/Library/LaunchDaemons",
                            "/Library/Preferences", "/Library/Frameworks"})
        folder(sub, 0755, 0, wheelGroup);
    // The system's privacy database: closed to the user, as to a program
    // without Full Disk Access.
    folder("/Library/Application Support/com.apple.TCC", 0700, 0, wheelGroup);
    beneath::makeFile(anchor, "Library/Application Support/com.apple.TCC/TCC.db", 0600, 0, wheelGroup);
    folder("/Library/Caches", 01775, 0, adminGroup);
    folder("/Library/PrivilegedHelperTools", 01755, 0, wheelGroup);
    folder("/Volumes", 0755, 0, wheelGroup);
    folder("/Users", 0755, 0, adminGroup);
    folder("/Users/Shared", 01777, 0, wheelGroup);

    folder(user_.home(), 0750, me, staff);
    prepareHomeAt(anchor, user_.home());

    folder("/private", 0755, 0, wheelGroup);
    folder("/private/tmp", 01777, 0, wheelGroup);
    folder("/private/var", 0755, 0, wheelGroup);
    folder("/private/var/tmp", 01777, 0, wheelGroup);
    folder("/private/var/root", 0750, 0, wheelGroup);
    folder("/private/var/log", 0755, 0, wheelGroup);
    folder("/private/var/db", 0755, 0, wheelGroup);
    folder("/private/var/run", 0755, 0, wheelGroup);
    folder("/private/var/run/user", 0755, 0, wheelGroup);
    folder("/private/var/run/user/" + std::to_string(me), 0700, me, staff);
    folder("/private/var/folders", 0755, 0, wheelGroup);
    folder(userFolder().substr(0, userFolder().rfind('/')), 0755, 0, wheelGroup);
    folder(userFolder(), 0755, me, staff);
    folder(temporaryFolder(), 0700, me, staff);
    folder(userFolder() + "/C", 0700, me, staff);
    // Where the sandbox's state is shown; the state itself lies outside the
    // root, but for the user's own folders.
    folder(world_paths::hostState, 0755, 0, wheelGroup);
    for (const char* name : userStateFolders) folder(std::string(world_paths::hostState) + "/" + name, 0700, me, staff);
    beneath::makeLink(anchor, "tmp", "private/tmp");
    beneath::makeLink(anchor, "var", "private/var");
    beneath::makeLink(anchor, "private/etc", "../etc");

    // The machine's root makes the folders that hold the build and source
    // trees' mount points; any link on the way is root of the world's doing
    // and is replaced by a folder, as every world folder's link is.
    for (const auto& path : extraPaths) folder(placeIn(anchor, path), 0755, 0, 0);
}

std::string WorldLayout::placeIn(int anchor, const std::string& hostPath) {
    // A folder under the machine's /tmp or /var lands in the world's
    // private/tmp or private/var, which is where the world's own link leads;
    // the link is read, never followed, and only those two are taken.
    for (const char* top : {"tmp", "var"}) {
        const std::string prefix = std::string("/") + top;
        if (hostPath != prefix && hostPath.rfind(prefix + "/", 0) != 0) continue;
        const std::string mac = std::string("private/") + top;
        if (anchor < 0) return "/" + mac + hostPath.substr(prefix.size());
        char target[64];
        const ssize_t n = ::readlinkat(anchor, top, target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == mac) return "/" + mac + hostPath.substr(prefix.size());
    }
    return hostPath;
}

std::string WorldLayout::whyNotShown(const std::string& hostPath, const WorldUser& user) {
    struct Covered {
        const char* place;
        const char* why;
    };
    static const Covered covered[] = {
#include "tools/host/world/covered_places.inc"
    };
    const std::string shown = placeIn(-1, hostPath);
    for (const auto& entry : covered) {
        std::string place = entry.place;
        if (const size_t at = place.find("{user}"); at != std::string::npos) place.replace(at, 6, user.name);
        const std::string where = placeIn(-1, place);
        if (::fnmatch(where.c_str(), shown.c_str(), 0) == 0 || ::fnmatch((where + "/*").c_str(), shown.c_str(), 0) == 0)
            return "it lies in " + place + ", where " + entry.why;
        if (shown == "/" || where.rfind(shown + "/", 0) == 0) return "it holds " + place + ", where " + entry.why;
    }
    return {};
}

void WorldLayout::prepareState(const std::string& stateDir) const {
    // A world of an earlier version kept its state in the root: it moves out
    // once, taken without following any link.
    struct stat st{};
    if (::lstat(stateDir.c_str(), &st) != 0) {
        const int anchor = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int parent = anchor >= 0 ? beneath::open(anchor, "private/var", O_PATH | O_DIRECTORY) : -1;
        if (parent >= 0 && ::fstatat(parent, "moorwick-host", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            ::renameat(parent, "moorwick-host", AT_FDCWD, stateDir.c_str());
        if (parent >= 0) ::close(parent);
        if (anchor >= 0) ::close(anchor);
    }
    if (::mkdir(stateDir.c_str(), 0755) != 0 && errno != EEXIST) throw systemFailure("cannot create " + stateDir, errno);
    const int state = ::open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (state < 0) throw systemFailure("cannot open " + stateDir, errno);
    try {
        const std::string disks = std::string(world_paths::diskImages).substr(std::string(world_paths::hostState).size() + 1);
        WorldLayout::folder(state, disks, 0700, 0, wheelGroup);
        // Where the user's folders of the world root are shown.
        for (const char* name : userStateFolders) WorldLayout::folder(state, name, 0755, 0, 0);
    } catch (...) {
        ::close(state);
        throw;
    }
    // The session bus of an earlier version wrote its log here, unbounded.
    ::unlinkat(state, "session-bus.log", 0);
    ::close(state);
}

namespace {

// Moves what the folder `from` holds into the folder `to`: folders and
// regular files, with their owners and modes (anything else is dropped, as
// is a name `to` holds already), each removed from `from` once copied.
// False once a copy failed (the space ran out): the rest is dropped.
bool moveEntries(int from, int to, int depth) {
    DIR* listing = ::fdopendir(::dup(from));
    if (!listing) return true;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(listing);
    bool fits = true;
    for (const auto& name : names) {
        struct stat st{};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int source = depth < 32 ? ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            int target = -1;
            if (source >= 0 && to >= 0 && fits && ::mkdirat(to, name.c_str(), 0700) == 0)
                target = ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Without a target, what it holds is dropped.
            if (source >= 0) fits = moveEntries(source, target, depth + 1) && fits;
            if (target >= 0) {
                if (::fchown(target, st.st_uid, st.st_gid) != 0 || ::fchmod(target, st.st_mode & 07777) != 0) fits = false;
                ::close(target);
            }
            if (source >= 0) ::close(source);
            ::unlinkat(from, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (S_ISREG(st.st_mode) && to >= 0 && fits) {
            const int source = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            const int target = ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool copied = source >= 0 && target >= 0;
            char buffer[65536];
            for (ssize_t n = 1; copied && n > 0;) {
                n = ::read(source, buffer, sizeof buffer);
                copied = n >= 0 && (n == 0 || ::write(target, buffer, static_cast<size_t>(n)) == n);
            }
            if (copied) copied = ::fchown(target, st.st_uid, st.st_gid) == 0 && ::fchmod(target, st.st_mode & 07777) == 0;
            if (target >= 0) ::close(target);
            if (source >= 0) ::close(source);
            if (!copied && target >= 0) {
                ::unlinkat(to, name.c_str(), 0);
                fits = false;
            }
        }
        ::unlinkat(from, name.c_str(), 0);
    }
    return fits;
}

}  // namespace

void WorldLayout::moveUserState(const std::string& stateDir) const {
    const int anchor = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (anchor < 0) throw systemFailure("cannot open the world root " + root_, errno);
    for (const char* name : userStateFolders) {
        const int from = ::open((stateDir + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0) continue;
        const int to = beneath::open(anchor, beneath::clean(std::string(world_paths::hostState) + "/" + name),
                                     O_RDONLY | O_DIRECTORY);
        if (!moveEntries(from, to, 0))
            std::fprintf(stderr, "moorwick-host: what the world's user kept in %s/%s does not fit in the world root; "
                                 "the rest of it is dropped\n",
                         stateDir.c_str(), name);
        if (to >= 0) ::close(to);
        ::close(from);
    }
    ::close(anchor);
}

void WorldLayout::prepareHome(const std::string& home) const {
    const bool made = ::mkdir(home.c_str(), 0750) == 0;
    if (!made && errno != EEXIST) throw systemFailure("cannot create the home folder " + home, errno);
    const int anchor = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (anchor < 0) throw systemFailure("cannot open the home folder " + home, errno);
    if (made && (::fchown(anchor, user_.uid, staffGroup) != 0 || ::fchmod(anchor, 0750) != 0)) {
        const int err = errno;
        ::close(anchor);
        throw systemFailure("cannot hand over the home folder " + home, err);
    }
    try {
        prepareHomeAt(anchor, "");
    } catch (...) {
        ::close(anchor);
        throw;
    }
    ::close(anchor);
}

void WorldLayout::prepareHomeAt(int anchor, const std::string& home) const {
    const uid_t me = user_.uid;
    const gid_t staff = staffGroup;
    for (const char* sub : {"/Desktop", "/Documents", "/Downloads", "/Movies", "/Music", "/Pictures", "/Library"})
        folder(anchor, home + sub, 0700, me, staff);
    folder(anchor, home + "/Public", 0755, me, staff);
    for (const char* sub : {"/Application Support", "/Caches", "/Preferences", "/Containers", "/Group Containers",
                            "/LaunchAgents", "/Logs", "/Saved Application State", "/Application Scripts"})
        folder(anchor, home + "/Library" + sub, 0700, me, staff);
    // The user's privacy database opens as it does for a program with Full
    // Disk Access; a test that removes it leaves only the system's, which
    // refuses the user.
    folder(anchor, home + "/Library/Application Support/com.apple.TCC", 0700, me, staff);
    beneath::makeFile(anchor, home + "/Library/Application Support/com.apple.TCC/TCC.db", 0644, me, staff);
}

void WorldLayout::writeAccounts(const std::string& passwdPath, const std::string& groupPath) const {
    const std::string u = std::to_string(user_.uid);
    writeFiltered("/etc/passwd", passwdPath, {user_.name}, {user_.uid}, 2,
                  user_.name + ":x:" + u + ":" + std::to_string(staffGroup) + ":Moorwick Tester:" + user_.home() +
                      ":/bin/bash\n");
    writeFiltered("/etc/group", groupPath, {"staff", "everyone", "admin"}, {staffGroup, 12, adminGroup}, 2,
                  "staff:x:20:" + user_.name + "\neveryone:x:12:" + user_.name + "\nadmin:x:80:" + user_.name + "\n");
}

}  // namespace moorwick::host
