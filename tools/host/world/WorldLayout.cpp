#include "tools/host/world/WorldLayout.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <fcntl.h>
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

std::string WorldLayout::temporaryFolder() const { return "/private/var/folders/mw/" + user_.name + "/T"; }

void WorldLayout::folder(const std::string& worldPath, unsigned mode, uid_t uid, gid_t gid) const {
    folderAt(root_ + worldPath, mode, uid, gid);
}

void WorldLayout::folderAt(const std::string& path, unsigned mode, uid_t uid, gid_t gid) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw HostError(HostErrorCode::systemFailure, path + " is in the way of a world folder");
        return;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw systemFailure("cannot create " + path, errno);
    if (::chown(path.c_str(), uid, gid) != 0) throw systemFailure("cannot hand over " + path, errno);
    // mkdir honours the umask; the modes here are the Mac's, exactly.
    ::chmod(path.c_str(), mode);
}

void WorldLayout::symlink(const std::string& worldPath, const std::string& target) const {
    const std::string path = root_ + worldPath;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return;
    if (::symlink(target.c_str(), path.c_str()) != 0) throw systemFailure("cannot create " + path, errno);
}

void WorldLayout::prepare(const std::vector<std::string>& extraPaths) const {
    const uid_t me = user_.uid;
    const gid_t staff = staffGroup;
    folder("", 0755, 0, wheelGroup);
    for (const char* mountPoint : {"/usr", "/etc", "/dev", "/proc", "/sys", "/run"}) folder(mountPoint, 0755, 0, 0);
    for (const char* link : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st{};
        if (::lstat(link, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(link, target, sizeof(target) - 1);
            if (n > 0) symlink(link, std::string(target, static_cast<size_t>(n)));
        } else {
            folder(link, 0755, 0, 0);
        }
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
    fileAt(root_ + "/Library/Application Support/com.apple.TCC/TCC.db", 0600, 0, wheelGroup);
    folder("/Library/Caches", 01775, 0, adminGroup);
    folder("/Library/PrivilegedHelperTools", 01755, 0, wheelGroup);
    folder("/Volumes", 0755, 0, wheelGroup);
    folder("/Users", 0755, 0, adminGroup);
    folder("/Users/Shared", 01777, 0, wheelGroup);

    prepareHome(root_ + user_.home());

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
    folder("/private/var/folders/mw", 0755, 0, wheelGroup);
    folder("/private/var/folders/mw/" + user_.name, 0755, me, staff);
    folder(temporaryFolder(), 0700, me, staff);
    folder("/private/var/folders/mw/" + user_.name + "/C", 0700, me, staff);
    folder(world_paths::hostState, 0755, 0, wheelGroup);
    folder(world_paths::diskImages, 0700, 0, wheelGroup);
    folder(std::string(world_paths::hostState) + "/keyring", 0700, me, staff);
    symlink("/tmp", "private/tmp");
    symlink("/var", "private/var");
    symlink("/private/etc", "../etc");

    for (const auto& path : extraPaths) {
        std::string partial;
        std::stringstream parts(path);
        for (std::string part; std::getline(parts, part, '/');) {
            if (part.empty()) continue;
            partial += "/" + part;
            // A build under /tmp or /var lands in the world's private/tmp or
            // private/var, which is where its link leads inside the world.
            char target[4096];
            ssize_t n = ::readlink((root_ + partial).c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                std::string link(target, static_cast<size_t>(n));
                partial = link[0] == '/' ? link : partial.substr(0, partial.rfind('/')) + "/" + link;
                continue;
            }
            folder(partial, 0755, 0, 0);
        }
    }
}

void WorldLayout::prepareHome(const std::string& home) const {
    const uid_t me = user_.uid;
    const gid_t staff = staffGroup;
    folderAt(home, 0750, me, staff);
    for (const char* sub : {"/Desktop", "/Documents", "/Downloads", "/Movies", "/Music", "/Pictures", "/Library"})
        folderAt(home + sub, 0700, me, staff);
    folderAt(home + "/Public", 0755, me, staff);
    for (const char* sub : {"/Application Support", "/Caches", "/Preferences", "/Containers", "/Group Containers",
                            "/LaunchAgents", "/Logs", "/Saved Application State", "/Application Scripts"})
        folderAt(home + "/Library" + sub, 0700, me, staff);
    // The user's privacy database opens as it does for a program with Full
    // Disk Access; a test that removes it leaves only the system's, which
    // refuses the user.
    folderAt(home + "/Library/Application Support/com.apple.TCC", 0700, me, staff);
    fileAt(home + "/Library/Application Support/com.apple.TCC/TCC.db", 0644, me, staff);
}

void WorldLayout::fileAt(const std::string& path, unsigned mode, uid_t uid, gid_t gid) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw systemFailure("cannot create " + path, errno);
    bool handedOver = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!handedOver) throw systemFailure("cannot hand over " + path, errno);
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
