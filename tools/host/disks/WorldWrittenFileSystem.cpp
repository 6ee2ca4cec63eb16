#include "tools/host/disks/WorldWrittenFileSystem.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <linux/fs.h>
#include <linux/magic.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace moorwick::host {

namespace {

// The ext4 superblock, 1024 bytes at byte 1024 of the device: the fields
// the checks below read.
constexpr off_t superblockOffset = 1024;
constexpr size_t superblockSize = 1024;
constexpr size_t magicAt = 0x38;
constexpr size_t compatibleFeaturesAt = 0x5C;
constexpr size_t incompatibleFeaturesAt = 0x60;
constexpr size_t readOnlyFeaturesAt = 0x64;
constexpr size_t journalInodeAt = 0xE0;
constexpr size_t journalDeviceAt = 0xE4;
constexpr size_t lastOrphanAt = 0xE8;
constexpr size_t storedMountOptionsAt = 0x200;
constexpr size_t storedMountOptionsSize = 64;
constexpr unsigned ext4Magic = 0xEF53;
constexpr unsigned hasJournal = 0x4;          // compatible
constexpr unsigned journalNeedsRecovery = 0x4;  // incompatible
constexpr unsigned isJournalDevice = 0x8;       // incompatible
constexpr unsigned multiMountProtection = 0x100;  // incompatible
constexpr unsigned orphansPresent = 0x10000;    // read-only compatible

const char* const fileSystemChecker = "/usr/sbin/e2fsck";
const char* const timeLimit = "/usr/bin/timeout";
const char* const checkSeconds = "60";

std::mutex flagsMutex;
std::set<std::pair<dev_t, ino_t>> heldBands;

[[noreturn]] void refuse(const WorldWrittenExt4& fs, const std::string& why) {
    throw HostError(HostErrorCode::invalidRequest, fs.what + " is not mounted: " + why);
}

struct Superblock {
    unsigned char bytes[superblockSize]{};
    unsigned le16(size_t at) const { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); }
    unsigned le32(size_t at) const { return le16(at) | le16(at + 2) << 16; }
    bool waits() const {
        return (le32(incompatibleFeaturesAt) & journalNeedsRecovery) || le32(lastOrphanAt) != 0 ||
               (le32(readOnlyFeaturesAt) & orphansPresent);
    }
};

// The superblock as the device reads it now: nothing of it from what the
// device cached of the band before.
Superblock readSuperblock(const WorldWrittenExt4& fs) {
    if (::ioctl(fs.loop, BLKFLSBUF, 0) != 0) throw systemFailure("cannot read " + fs.device + " afresh", errno);
    Superblock sb;
    if (::pread(fs.loop, sb.bytes, superblockSize, superblockOffset) != static_cast<ssize_t>(superblockSize))
        refuse(fs, "it holds no file system");
    if (sb.le16(magicAt) != ext4Magic) refuse(fs, "it holds no ext4 file system");
    return sb;
}

// Refuses a superblock whose say would reach past the file system: how
// the kernel mounts it, a device of the machine it opens, a wait it makes
// the broker sit through. `waiting`: whether a journal or orphans may still
// wait (before the replay).
void checkSuperblock(const WorldWrittenExt4& fs, const Superblock& sb, bool waiting) {
    // Mount options stored in the superblock are applied by the kernel
    // before the broker's; the broker never writes any, so one there is
    // somebody's attempt to choose how the machine mounts it.
    for (size_t i = 0; i < storedMountOptionsSize; ++i)
        if (sb.bytes[storedMountOptionsAt + i] != 0) refuse(fs, "its superblock carries mount options of its own");
    if (sb.le32(incompatibleFeaturesAt) & isJournalDevice) refuse(fs, "it is the journal of another file system");
    // A journal that is no file of its own lies on another device, which
    // the kernel would open by the number the superblock gives.
    if (((sb.le32(compatibleFeaturesAt) & hasJournal) && sb.le32(journalInodeAt) == 0) || sb.le32(journalDeviceAt) != 0)
        refuse(fs, "its superblock names a journal on another device");
    // The kernel would wait as long as the superblock asks, and every disk
    // of the world with it.
    if (sb.le32(incompatibleFeaturesAt) & multiMountProtection) refuse(fs, "it asks for multi-mount protection");
    if (!waiting && sb.waits()) refuse(fs, "its journal could not be replayed");
}

// A node of the device that the stranger alone may open (and the machine's
// root), in a folder of the broker's /dev nobody else may list, while it lives.
class StrangersNode {
public:
    explicit StrangersNode(const WorldWrittenExt4& fs) {
        folder_ = fs.device.substr(0, fs.device.rfind('/') + 1) + ".moorwick-check.XXXXXX";
        if (!::mkdtemp(folder_.data())) throw systemFailure("cannot make a folder for checking " + fs.device, errno);
        path_ = folder_ + "/device";
        if (::chmod(folder_.c_str(), 0711) != 0 || ::mknod(path_.c_str(), S_IFBLK | 0600, fs.number) != 0 ||
            ::chown(path_.c_str(), strangerId, strangerId) != 0) {
            const int err = errno;
            remove();
            throw systemFailure("cannot make a node for checking " + fs.device, err);
        }
    }
    ~StrangersNode() { remove(); }
    StrangersNode(const StrangersNode&) = delete;
    StrangersNode& operator=(const StrangersNode&) = delete;
    const std::string& path() const { return path_; }

private:
    void remove() {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    std::string folder_, path_;
};

// e2fsck with `options` on the device, as the stranger: a flaw a crafted
// file system finds in it reaches nothing beyond that device.
SubprocessResult runChecker(const WorldWrittenExt4& fs, const std::vector<std::string>& options) {
    const StrangersNode node(fs);
    std::vector<std::string> argv{timeLimit, "-s", "KILL", checkSeconds, fileSystemChecker};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(node.path());
    SubprocessOptions run;
    run.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    run.workingDirectory = "/";
    run.asStranger = true;
    return runSubprocess(argv, run);
}

// Why a run of the checker (`how`: its options) refuses the file system.
std::string verdict(const SubprocessResult& checked, const std::string& how) {
    // What timeout answers for the checker it killed.
    if (checked.status == 128 + SIGKILL) return "its file system check did not end within 60 seconds";
    std::string said = checked.stdoutText.empty() ? checked.stderrText : checked.stdoutText;
    said.resize(std::min(said.find('\n'), said.size()));
    return "its file system is damaged (e2fsck " + how + " exited " + std::to_string(checked.status) + ": " + said + ")";
}

// The band kept from changing: on ext4 by its immutable flag (which stops
// every writer, one with a mapping of it included, and the flag is not the
// world's to clear), on btrfs by freezing the file system it lies on. A
// volume's container stops writing first, so that nothing of the broker's
// own waits on the band meanwhile.
class HeldStill {
public:
    explicit HeldStill(const WorldWrittenExt4& fs) {
        if (fs.container >= 0) {
            // The mount's own descriptor is a path alone; its root, opened, takes the request.
            const int root = ::openat(fs.container, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0 || ::ioctl(root, FIFREEZE, 0) != 0) {
                const int err = errno;
                if (root >= 0) ::close(root);
                throw systemFailure("cannot keep the container of " + fs.what + " from writing", err);
            }
            container_ = root;
        }
        try {
            hold(fs);
        } catch (...) {
            release();
            throw;
        }
    }
    ~HeldStill() { release(); }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;

private:
    void hold(const WorldWrittenExt4& fs) {
        struct statfs where{};
        if (::fstatfs(fs.band, &where) != 0 || ::fstat(fs.band, &band_) != 0)
            throw systemFailure("cannot examine the band of " + fs.what, errno);
        if (where.f_type == EXT4_SUPER_MAGIC) {
            const auto lock = lockFileFlags();
            int flags = 0;
            if (::ioctl(fs.band, FS_IOC_GETFLAGS, &flags) != 0) throw systemFailure("cannot read the band's flags", errno);
            int immutable = flags | FS_IMMUTABLE_FL;
            if (::ioctl(fs.band, FS_IOC_SETFLAGS, &immutable) != 0)
                throw systemFailure("cannot keep the band of " + fs.what + " from changing", errno);
            heldBands.insert({band_.st_dev, band_.st_ino});
            flags_ = flags;
            fd_ = fs.band;
            immutable_ = true;
        } else if (where.f_type == BTRFS_SUPER_MAGIC) {
            if (::ioctl(fs.band, FIFREEZE, 0) != 0)
                throw systemFailure("cannot keep the band of " + fs.what + " from changing", errno);
            fd_ = fs.band;
        } else {
            refuse(fs, "its band lies where the broker cannot keep it from changing while it is checked: an image "
                       "is attached from the internal disk or an APFS volume, not from an exFAT or MS-DOS volume "
                       "or /dev/shm");
        }
    }

    void release() {
        if (fd_ >= 0 && immutable_) {
            const auto lock = lockFileFlags();
            (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
            heldBands.erase({band_.st_dev, band_.st_ino});
        } else if (fd_ >= 0) {
            (void)::ioctl(fd_, FITHAW, 0);
        }
        if (container_ >= 0) {
            (void)::ioctl(container_, FITHAW, 0);
            ::close(container_);
        }
        fd_ = container_ = -1;
    }

    int fd_ = -1;
    bool immutable_ = false;
    int flags_ = 0;
    struct stat band_{};
    int container_ = -1;
};

// While it lives the device is read-only to the kernel: a read-only mount
// of it then writes nothing (no journal wiped, no orphan released) to a band
// that is held still.
class ReadOnlyDevice {
public:
    explicit ReadOnlyDevice(const WorldWrittenExt4& fs) : loop_(fs.loop) {
        int on = 1;
        if (::ioctl(loop_, BLKROSET, &on) != 0) throw systemFailure("cannot make " + fs.device + " read-only", errno);
    }
    ~ReadOnlyDevice() {
        int off = 0;
        (void)::ioctl(loop_, BLKROSET, &off);
    }
    ReadOnlyDevice(const ReadOnlyDevice&) = delete;
    ReadOnlyDevice& operator=(const ReadOnlyDevice&) = delete;

private:
    int loop_;
};

}  // namespace

std::unique_lock<std::mutex> lockFileFlags() { return std::unique_lock<std::mutex>(flagsMutex); }

bool isHeldStill(const struct stat& file) { return heldBands.count({file.st_dev, file.st_ino}) != 0; }

FileSystemMount mountWorldWrittenExt4(const WorldWrittenExt4& fs) {
    // A journal still to be replayed makes a read-only check see damage that
    // the replay repairs (a power cut leaves every file system so): it is
    // replayed first, and the file system then checked as any other.
    const Superblock before = readSuperblock(fs);
    checkSuperblock(fs, before, true);
    if (before.waits()) {
        const SubprocessResult replayed = runChecker(fs, {"-p"});
        if (replayed.status >= 4) refuse(fs, verdict(replayed, "-p"));
    }
    FileSystemMount mounted;
    {
        const HeldStill held(fs);
        // What the kernel reads next, it reads from these very bytes.
        checkSuperblock(fs, readSuperblock(fs), false);
        const SubprocessResult checked = runChecker(fs, {"-f", "-n"});
        if (checked.status != 0) refuse(fs, verdict(checked, "-fn"));
        const ReadOnlyDevice readOnly(fs);
        mounted = FileSystemMount::open("ext4", fs.device, "ro");
    }
    // The kernel keeps the superblock it read for as long as the file system
    // is mounted: what the band says from now on changes none of it.
    mounted.makeWritable();
    return mounted;
}

}  // namespace moorwick::host
