/*
 * Creates folders, files and links inside a directory tree named by an anchor descriptor, without
 * following a link found there. Paths are split into plain names, and the folders on the way are
 * opened through openat2, which makes the kernel refuse links and escapes. The last name is then
 * acted on relative to its opened folder, so a path swapped meanwhile cannot redirect the call.
 * Failures throw, except in open, which returns -1 and leaves errno to its caller.
 */
#include "tools/host/world/Beneath.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace moorwick::host::beneath {

namespace {

// Splits at slashes and drops empty parts, so "/a//b/" gives "a" and "b", and "" or "/" gives an
// empty list.
std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> parts;
    std::stringstream in(relative);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty()) continue;
        if (part == "." || part == "..")
            throw HostError(HostErrorCode::invalidRequest, "a world path may not hold . or ..: " + relative);
        parts.push_back(part);
    }
    return parts;
}

// Sole owner of a descriptor, closed on destruction, also when an exception unwinds. It moves but
// does not copy, since two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};

// Removes a link at `name` in `folder`, never what it leads to.
void clearLink(int folder, const std::string& name, const std::string& shown) {
    struct stat st{};
    // A failed look, for a missing name above all, is no error here: the caller's next call on the
    // name settles it.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(st.st_mode) && ::unlinkat(folder, name.c_str(), 0) != 0)
        throw systemFailure("cannot remove the link " + shown, errno);
}

}  // namespace

std::string clean(const std::string& relative) {
    std::string out;
    for (const auto& part : components(relative)) out += (out.empty() ? "" : "/") + part;
    return out;
}

int open(int anchor, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode comes without a creating flag, so it is zeroed then.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // An empty path would fail with ENOENT; "." reopens the anchor itself.
    const std::string path = relative.empty() ? "." : relative;
    return static_cast<int>(::syscall(SYS_openat2, anchor, path.c_str(), &how, sizeof(how)));
}

int makeFolder(int anchor, const std::string& relative, mode_t mode, uid_t uid, gid_t gid) {
    const auto parts = components(relative);
    // The walk holds one folder at a time. For "a/b" it starts at the anchor, makes or enters "a"
    // as a parent, then "b" with the caller's mode and owner. An empty path skips the loop and
    // returns the anchor reopened.
    Fd folder(open(anchor, "", O_PATH | O_DIRECTORY));
    if (folder.get() < 0) throw systemFailure("cannot open the world's folder", errno);
    std::string shown;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        shown += "/" + name;
        const bool last = i + 1 == parts.size();
        clearLink(folder.get(), name, shown);
        if (::mkdirat(folder.get(), name.c_str(), last ? mode : 0755) == 0) {
            // fchown and fchmod reject an O_PATH descriptor, so the new folder is opened for
            // reading here.
            Fd made(open(folder.get(), name, O_RDONLY | O_DIRECTORY));
            if (made.get() < 0) throw systemFailure("cannot open " + shown, errno);
            const uid_t owner = last ? uid : 0;
            const gid_t group = last ? gid : 0;
            // mkdir honours the umask; the modes here are the Mac's, exactly.
            if (::fchown(made.get(), owner, group) != 0 || ::fchmod(made.get(), last ? mode : 0755) != 0)
                throw systemFailure("cannot hand over " + shown, errno);
        } else if (errno != EEXIST) {
            throw systemFailure("cannot create " + shown, errno);
        }
        // Reached for new and existing folders alike; an existing one keeps its owner and mode.
        Fd next(open(folder.get(), name, O_PATH | O_DIRECTORY));
        if (next.get() < 0) {
            if (errno == ENOTDIR || errno == ELOOP)
                throw HostError(HostErrorCode::systemFailure, shown + " is in the way of a world folder");
            throw systemFailure("cannot open " + shown, errno);
        }
        folder = std::move(next);
    }
    // Ownership passes to the caller, who must close the descriptor.
    return folder.release();
}

namespace {

// The folder an entry is made in, opened beneath the anchor, and its name there.
struct EntryPlace {
    std::string path;
    std::string name;
    Fd folder;
};

// Splits at the last slash: "a/b/c" gives folder "a/b" and name "c", while "c" alone has the
// parent "", which opens the anchor.
EntryPlace placeOf(int anchor, const std::string& relative) {
    EntryPlace place;
    place.path = clean(relative);
    const size_t slash = place.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : place.path.substr(0, slash);
    place.name = slash == std::string::npos ? place.path : place.path.substr(slash + 1);
    place.folder = Fd(open(anchor, parent, O_PATH | O_DIRECTORY));
    if (place.folder.get() < 0) throw systemFailure("cannot open the folder of /" + place.path, errno);
    return place;
}

}  // namespace

void makeFile(int anchor, const std::string& relative, mode_t mode, uid_t uid, gid_t gid) {
    auto [path, name, folder] = placeOf(anchor, relative);
    clearLink(folder.get(), name, "/" + path);
    // O_EXCL tells a file made here from one already present, so only a new file gets its owner
    // and mode set below.
    Fd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) {
        if (errno != EEXIST) throw systemFailure("cannot create /" + path, errno);
        // An existing regular file is accepted with its content, owner and mode untouched; another
        // kind throws.
        struct stat st{};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            throw HostError(HostErrorCode::systemFailure, "/" + path + " is in the way of a world file");
        return;
    }
    // The mode is set last because a change of owner can clear set-id bits, and because openat
    // applied the umask.
    if (::fchown(file.get(), uid, gid) != 0 || ::fchmod(file.get(), mode) != 0)
        throw systemFailure("cannot hand over /" + path, errno);
}

void makeLink(int anchor, const std::string& relative, const std::string& target) {
    auto [path, name, folder] = placeOf(anchor, relative);
    // symlinkat does not follow or replace an existing name; EEXIST counts as done, wherever a
    // link already there may lead.
    if (::symlinkat(target.c_str(), folder.get(), name.c_str()) != 0 && errno != EEXIST)
        throw systemFailure("cannot create /" + path, errno);
}

}  // namespace moorwick::host::beneath
