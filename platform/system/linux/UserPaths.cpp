/*
 * Derives per-user folder paths from one home folder, looked up in the environment first and the
 * password database second, and creates folders so that they survive a power cut. The path
 * functions work out their text anew on each call and create nothing; that is left to
 * createDirectories. Password lookups go by the effective user ID.
 */
#include "platform/system/UserPaths.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Error.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace moorwick::user_paths {

std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string library() { return home() + "/Library"; }
std::string preferences() { return library() + "/Preferences"; }
std::string applicationSupport() { return library() + "/Application Support/Moorwick"; }
std::string caches() { return library() + "/Caches/Moorwick"; }
std::string launchAgents() { return library() + "/LaunchAgents"; }

std::string temporary() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) {
        // The size test spares the root: "/var/tmp//" becomes "/var/tmp", but "/" stays "/".
        std::string s = t;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return "/tmp";
}

std::string userName() {
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER"); u && *u) return u;
    return std::to_string(geteuid());
}

std::string userFullName() {
    passwd entry{}, *found = nullptr;
    // The strings of entry point into this buffer, so the name must be copied out before it goes
    // away.
    std::string buffer(16384, '\0');
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos) return {};
    // The first comma-separated field of the comment is the person's name.
    std::string gecos = found->pw_gecos;
    return gecos.substr(0, gecos.find(','));
}

void createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw posixError(ENOTDIR, path);
    }
    auto slash = path.find_last_of('/');
    // Missing ancestors are made and synced from the top down. For "/a/b/" this call already
    // creates "/a/b", and the mkdir below then ends in EEXIST, which counts as success.
    if (slash != std::string::npos && slash > 0) createDirectories(path.substr(0, slash), mode);
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return;
        throw lastPosixError(path);
    }
    // A store's records are forced to disk inside this folder; without the
    // parent's entry on disk too, a power cut could take the whole folder.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) throw lastPosixError(parent);
    if (::fsync(folder.fd) != 0) throw lastPosixError(parent);
}

}  // namespace moorwick::user_paths
