#include "tools/host/world/WorldRootSpace.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/disks/LoopDevice.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace moorwick::host {

namespace {

const char* const imageName = "/root.img";
const char* const mkfsExt4 = "/usr/sbin/mkfs.ext4";
const char* const resizeExt4 = "/usr/sbin/resize2fs";
// Inode tables are left for the kernel to zero in the background by
// default: that would write a good part of a sparse image at once.
const char* const mountOptions = "noinit_itable,discard";

bool holdsFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") found = true;
    ::closedir(dir);
    return found;
}

// Whether the file system on `image` ended uncleanly (the machine stopped
// while it was mounted): its journal still waits to be replayed.
bool journalWaits(int image) {
    unsigned char superblock[1024];
    if (::pread(image, superblock, sizeof superblock, 1024) != static_cast<ssize_t>(sizeof superblock)) return false;
    const unsigned incompatible = superblock[0x60] | superblock[0x61] << 8 | superblock[0x62] << 16 |
                                  static_cast<unsigned>(superblock[0x63]) << 24;
    return incompatible & 0x4;
}

// Replays the journal of the file system on `image` as the kernel does at
// every start: by mounting it (at `root`, for a moment) and unmounting it.
// A file system grown before its replay is written over by the replay's
// old blocks, and the next start finds it damaged.
void replayJournal(int image, const std::string& root) {
    LoopDevice loop = LoopDevice::attach(image);
    if (::mount(loop.path().c_str(), root.c_str(), "ext4", MS_NOSUID | MS_NODEV, mountOptions) != 0)
        throw systemFailure("cannot mount the world root's file system to replay its journal", errno);
    if (::umount2(root.c_str(), 0) != 0) {
        const int err = errno;
        ::umount2(root.c_str(), MNT_DETACH);
        throw systemFailure("cannot unmount the world root's file system after replaying its journal", err);
    }
    if (journalWaits(image)) throw HostError(HostErrorCode::systemFailure, "its journal could not be replayed");
}

}  // namespace

void leaveHostMounts() {
    if (::unshare(CLONE_NEWNS) != 0) throw systemFailure("cannot leave the host's mount namespace", errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw systemFailure("cannot keep the world's mounts from the host", errno);
}

bool mountRootSpace(const std::string& state, const std::string& root, unsigned long long size, bool persistent) {
    const std::string image = state + imageName;
    // Every step names the image beneath a descriptor of the state folder,
    // following no link, and the tools are handed the opened file itself: a
    // name swapped in meanwhile is neither formatted, grown nor removed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    };
    const int dir = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) throw systemFailure("cannot open the world's state folder " + state, errno);
    const Closer dirCloser{dir};
    const char* const name = imageName + 1;
    struct stat st{};
    const bool made = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (made && holdsFiles(root)) {
        std::fprintf(stderr, "moorwick-host: the world on %s keeps its root in a folder of the host's file system, "
                             "with no bound on its size; a new state folder gets one\n",
                     state.c_str());
        return false;
    }
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw systemFailure("cannot open the world root's image " + image, errno);
    const Closer closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw systemFailure("cannot read " + image, errno);
    const std::string opened = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    const bool grows = !made && static_cast<unsigned long long>(st.st_size) < size;
    if (made || grows) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw systemFailure("cannot size " + image, errno);
    }
    if (made) {
        try {
            // No space is kept back for root: the bound is the world's whole.
            std::vector<std::string> argv{mkfsExt4, "-q", "-F", "-m", "0", "-L", "Macintosh HD", "-E",
                                          "lazy_itable_init=1,lazy_journal_init=1,nodiscard,root_owner=0:0"};
            if (!persistent) argv.insert(argv.end(), {"-O", "^has_journal"});
            argv.push_back(opened);
            runChecked(argv);
        } catch (...) {
            struct stat now{};
            if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                now.st_ino == st.st_ino)
                ::unlinkat(dir, name, 0);
            throw;
        }
    } else if (grows) {
        // Grown while nothing holds it. resize2fs asks for a full check first,
        // which would make lost+found again in the world's /: the file
        // system was cleanly unmounted by the world before, or its journal
        // is replayed first.
        try {
            if (journalWaits(fd)) replayJournal(fd, root);
            runChecked({resizeExt4, "-f", opened});
        } catch (const std::exception& e) {
            // Back to the size its file system has, so the next start tries again.
            (void)!::ftruncate(fd, st.st_size);
            std::fprintf(stderr, "moorwick-host: the world root on %s keeps its %llu MiB: %s\n", state.c_str(),
                         static_cast<unsigned long long>(st.st_size) >> 20, e.what());
        }
    } else if (static_cast<unsigned long long>(st.st_size) > size) {
        std::fprintf(stderr, "moorwick-host: the world root on %s keeps its %llu MiB; it is never made smaller\n",
                     state.c_str(), static_cast<unsigned long long>(st.st_size) >> 20);
    }
    LoopDevice loop = LoopDevice::attach(fd);
    if (::mount(loop.path().c_str(), root.c_str(), "ext4", MS_NOSUID | MS_NODEV, mountOptions) != 0)
        throw systemFailure("cannot mount the world root's file system on " + root, errno);
    // From now on the mount alone holds the device: it goes with the mount.
    loop.release();
    if (made) {
        // A Mac's root has no lost+found; e2fsck makes it again when it needs one.
        ::rmdir((root + "/lost+found").c_str());
        ::chmod(root.c_str(), 0755);
    }
    return true;
}

void unmountRootSpace(const std::string& root) {
    // Written back before the lock of the state is let go; a world process
    // that still holds a file only delays the release.
    if (::umount2(root.c_str(), 0) != 0) ::umount2(root.c_str(), MNT_DETACH);
}

}  // namespace moorwick::host
