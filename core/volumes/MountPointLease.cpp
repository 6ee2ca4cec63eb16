/*
 * Turns a path into a held, empty directory whose identity can be checked again later. The
 * constructor examines the folder, opens it, compares device and inode, proves it empty, sets it
 * to 0500 and keeps one descriptor. Both verify methods then compare the present state with that
 * descriptor and the recorded numbers: verifyBeforeMount starts from the path,
 * verifyUnderlyingDirectory from the descriptor alone. Failures leave as exceptions, either a
 * system error or a MountPointLeaseFailure.
 */
#include "core/volumes/MountPointLease.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/EventDescriptor.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace moorwick {
namespace {

// Must run straight after the failing call, since it reads errno. EIO stands in when errno holds
// no positive code, so the error never carries 0.
Error posixFailure() {
    int err = errno;
    return posixError(err > 0 ? err : EIO);
}

}  // namespace

// The case's number becomes the error code within the domain: notDirectory 0, notEmpty 1, replaced
// 2. Reordering the enum would change the codes.
MountPointLeaseFailure::MountPointLeaseFailure(Case c)
    : Error(domain, static_cast<int>(c),
            c == Case::notDirectory ? "挂载点不是文件夹。" : c == Case::notEmpty ? "挂载点不是空文件夹。"
                                                                                  : "挂载点已被替换。"),
      case_(c) {}

int MountPointLease::openForEvents(const std::string& path, const struct ::stat& expected) {
    // Open the folder; a folder an earlier run left with mode 000
    // is opened through its parent after proving it is still the same folder.
    int fd = event_descriptor::openDirectory(AT_FDCWD, path.c_str());
    if (fd >= 0) return fd;
    // Only a permission refusal on a folder whose mode was exactly 000 goes on to the repair
    // below; a refusal on mode 0500, for example, is reported as it is.
    if (errno != EACCES || (expected.st_mode & 07777) != 0) throw posixFailure();
    const UniqueFd folder(::open(path_components::parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int parent = folder.fd;
    if (parent < 0) throw posixFailure();
    std::string name = path_components::lastComponent(path);
    struct stat now{};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) throw posixFailure();
    // The mode is compared too, so a folder whose permissions changed since the caller's lstat is
    // not touched by the fchmodat that follows.
    if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino || now.st_mode != expected.st_mode)
        throw MountPointLeaseFailure(MountPointLeaseFailure::Case::replaced);
    if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) throw posixFailure();
    fd = event_descriptor::openDirectory(parent, name.c_str());
    if (fd >= 0) return fd;
    // Captured now because the calls below overwrite errno. The mode goes back to 000 only if the
    // name still leads to the same inode; st_mode is left out of this comparison since it was just
    // changed to 0700. If putting it back fails, that error is thrown instead of the open error.
    Error openError = posixFailure();
    struct stat again{};
    if (::fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == expected.st_dev &&
        again.st_ino == expected.st_ino && ::fchmodat(parent, name.c_str(), 0, 0) != 0)
        throw posixFailure();
    throw openError;
}

MountPointLease::MountPointLease(const std::string& path) : path_(volume_facts::standardizedPath(path)) {
    // The folder exists and is a real directory.
    struct stat st{};
    // lstat does not follow a link in the last component, so a symbolic link at the path ends as
    // notDirectory even when it points to a folder.
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw posixFailure();
        if (::mkdir(path_.c_str(), 0700) != 0 || ::lstat(path_.c_str(), &st) != 0) throw posixFailure();
    }
    if (!S_ISDIR(st.st_mode)) throw MountPointLeaseFailure(MountPointLeaseFailure::Case::notDirectory);

    // Hold it, and make sure it is the folder that was examined.
    const UniqueFd held(openForEvents(path_, st));
    const int events = held.fd;
    struct stat heldStatus{};
    if (::fstat(events, &heldStatus) != 0) throw posixFailure();
    // The path may have come to name another folder between lstat and the open; from here on the
    // work goes through the descriptor, not the path.
    if (heldStatus.st_dev != st.st_dev || heldStatus.st_ino != st.st_ino)
        throw MountPointLeaseFailure(MountPointLeaseFailure::Case::replaced);

    // Read it once to prove it empty, then lock it at 0500.
    mode_t original = st.st_mode & 07777;
    // Adds the owner's bits so that the folder can be opened for reading: 0555 becomes 0755, and
    // 0000 becomes 0700. The value in original comes from the first lstat, so it is still 000 for
    // a folder openForEvents had to unlock.
    if (event_descriptor::changeMode(events, original | 0700) != 0) throw posixFailure();
    UniqueFd lease;
    try {
        // Opening "." relative to the held descriptor reaches the same directory whatever the path
        // names by now.
        lease = UniqueFd(::openat(events, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lease.fd < 0) throw posixFailure();
        requireEmpty(lease.fd);
        if (event_descriptor::changeMode(events, 0500) != 0) throw posixFailure();
    } catch (...) {
        // A folder that was refused gets its earlier mode back. If that fails, the restore error
        // replaces the one that led here.
        bool restored = event_descriptor::changeMode(events, original) == 0;
        if (!restored) throw posixFailure();
        throw;
    }
    // Ownership moves to the member, and the -1 left behind keeps lease from closing the
    // descriptor. This comes after the steps that can throw, because the destructor does not run
    // for an object whose constructor failed.
    descriptor_ = std::exchange(lease.fd, -1);
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
}

// Releases the descriptor only; the folder keeps mode 0500.
MountPointLease::~MountPointLease() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void MountPointLease::verifyBeforeMount() {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) throw posixFailure();
    // Works only before the mount: once a volume covers the folder, lstat on the path reports the
    // volume's root, with another device number.
    if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_ ||
        !S_ISDIR(st.st_mode))
        throw MountPointLeaseFailure(MountPointLeaseFailure::Case::replaced);
    verifyUnderlyingDirectory();
}

// Goes through the descriptor, which still refers to the covered folder after a volume is mounted
// over it.
void MountPointLease::verifyUnderlyingDirectory() {
    struct stat st{};
    if (::fstat(descriptor_, &st) != 0) throw posixFailure();
    if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_)
        throw MountPointLeaseFailure(MountPointLeaseFailure::Case::replaced);
    std::string actual;
    // A folder that was renamed or moved keeps its device and inode, so its present path has to be
    // compared as well.
    if (!event_descriptor::currentPath(descriptor_, actual)) throw posixFailure();
    actual = volume_facts::standardizedPath(actual);
    // The parent with its links resolved, the last component as leased.
    std::string expected = path_;
    char resolved[PATH_MAX];
    // With /a/link pointing to /b, a lease on /a/link/mnt expects /b/mnt. A parent of "/" is
    // turned into an empty string so that the join gives /mnt and not //mnt. If the parent cannot
    // be resolved, the leased path itself is expected.
    if (::realpath(path_components::parent(path_).c_str(), resolved)) {
        std::string parent = resolved;
        expected = volume_facts::standardizedPath((parent == "/" ? "" : parent) + "/" + path_components::lastComponent(path_));
    }
    if (actual != expected) throw MountPointLeaseFailure(MountPointLeaseFailure::Case::replaced);
    requireEmpty(descriptor_);
    // Changed permissions are reported as replaced, even though the inode is the same.
    if ((st.st_mode & 07777) != 0500) throw MountPointLeaseFailure(MountPointLeaseFailure::Case::replaced);
}

void MountPointLease::requireEmpty(int descriptor) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the lease
    // survives. A duplicate shares its read position with the original, which is why the stream is
    // rewound: a second check would otherwise begin where the first one ended.
    int copy = ::dup(descriptor);
    if (copy < 0) throw posixFailure();
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        Error e = posixFailure();
        ::close(copy);
        throw e;
    }
    ::rewinddir(dir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before the call and saved before closedir can change it.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        ::closedir(dir);
        throw MountPointLeaseFailure(MountPointLeaseFailure::Case::notEmpty);
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) throw posixError(err);
}

}  // namespace moorwick
