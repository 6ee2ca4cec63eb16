#include "platform/volumes/VolumeFacts.hpp"

#include "platform/volumes/DiskRegistry.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <blkid/blkid.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sstream>

namespace moorwick::volume_facts {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string unescapeMountField(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto octal = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '7'; };
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The whole text as a decimal number, or false.
bool mountDeviceNumber(const std::string& text, unsigned& value) {
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    return failure == std::errc() && end == text.data() + text.size();
}

// Splits as getline does: no item after a separator that ends the text.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        out.emplace_back(s, start, end - start);
        start = end + 1;
    }
    return out;
}

// No empty, "." or ".." component and no separator at the end: the path is
// its own standardized form. Most paths a scan asks about arrive this way.
bool isStandardizedAlready(const std::string& path) {
    if (path == "/") return true;
    size_t start = path[0] == '/' ? 1 : 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view component(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string macFileSystemType(const std::string& linuxType, const std::string& source) {
    if (linuxType == "vfat" || linuxType == "msdos") return "msdos";
    if (linuxType == "exfat") return "exfat";
    if (linuxType == "fuseblk" || linuxType.rfind("fuse.", 0) == 0) {
        if (source.find("exfat") != std::string::npos || linuxType.find("exfat") != std::string::npos) return "exfat";
        if (source.find("fat") != std::string::npos || linuxType.find("fat") != std::string::npos) return "msdos";
    }
    if (linuxType == "cifs" || linuxType == "smb3") return "smbfs";
    return linuxType;
}

bool isNetworkFileSystem(const std::string& linuxType) {
    return linuxType == "cifs" || linuxType == "smb3" || linuxType == "nfs" || linuxType == "nfs4" ||
           linuxType == "fuse.sshfs";
}

uint32_t flagsFor(const std::vector<std::string>& options, const std::string& mountPoint, const std::string& linuxType) {
    uint32_t flags = isNetworkFileSystem(linuxType) ? 0 : mount_flag::local;
    for (const auto& o : options) {
        if (o == "ro") flags |= mount_flag::readOnly;
        else if (o == "sync") flags |= mount_flag::synchronous;
        else if (o == "noexec") flags |= mount_flag::noExec;
        else if (o == "nosuid") flags |= mount_flag::noSuid;
        else if (o == "nodev") flags |= mount_flag::noDev;
        else if (o == "nobrowse") flags |= mount_flag::dontBrowse;
        else if (o == "noowners") flags |= mount_flag::ignoreOwnership;
    }
    if (mountPoint == "/") flags |= mount_flag::rootFileSystem;
    return flags;
}

// What the sandbox host's registry says about mounted volumes, keyed by mount point.
struct RegistryVolume {
    std::string mountPoint;
    std::optional<std::string> uuid, name, fileSystemType;
    std::vector<std::string> options;
    bool optionsRecorded = false;  // the registry says how the volume was mounted
};

RegistryVolume registryVolume(const nlohmann::json& v, const std::string& mountPoint, const char* typeKey) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (v.contains(key) && v[key].is_string() && !v[key].get<std::string>().empty())
            return v[key].get<std::string>();
        return std::nullopt;
    };
    RegistryVolume r{mountPoint, text("uuid"), text("name"), text(typeKey), {}};
    r.optionsRecorded = v.contains("mountOptions") && v["mountOptions"].is_array();
    if (r.optionsRecorded)
        for (const auto& o : v["mountOptions"])
            if (o.is_string()) r.options.push_back(o.get<std::string>());
    // The host keeps the ignore-ownership state beside the options it mounted with.
    if (v.contains("ignoreOwnership") && v["ignoreOwnership"].is_boolean() && v["ignoreOwnership"].get<bool>())
        r.options.push_back("noowners");
    return r;
}

std::vector<RegistryVolume> registryVolumes() {
    std::vector<RegistryVolume> out;
    std::ifstream in(disk_registry::registryPath());
    if (!in) return out;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    auto mountPointOf = [](const nlohmann::json& v) -> std::optional<std::string> {
        if (!v.is_object() || !v.contains("mountPoint") || !v["mountPoint"].is_string()) return std::nullopt;
        std::string mountPoint = v["mountPoint"].get<std::string>();
        if (mountPoint.empty()) return std::nullopt;
        return mountPoint;
    };
    // A flat list of volumes...
    if (doc.contains("volumes") && doc["volumes"].is_array())
        for (const auto& v : doc["volumes"])
            if (auto mountPoint = mountPointOf(v)) out.push_back(registryVolume(v, *mountPoint, "fileSystemType"));
    // ...or the host's own form: the volumes of each attached disk.
    if (doc.contains("disks") && doc["disks"].is_array())
        for (const auto& d : doc["disks"]) {
            if (!d.is_object() || !d.contains("volumes") || !d["volumes"].is_array()) continue;
            for (const auto& v : d["volumes"])
                if (auto mountPoint = mountPointOf(v)) out.push_back(registryVolume(v, *mountPoint, "fsType"));
        }
    return out;
}

// A block device's UUID and label, where the registry did not give them.
// They are read from the device itself, so only for the entries asked about.
void addDeviceFacts(MountEntry& m) {
    if ((m.volumeUUID && m.volumeName) || m.source.rfind("/dev/", 0) != 0) return;
    const auto probe = probeDevice(m.source);
    if (!m.volumeUUID && probe.uuid) {
        std::string uuid = *probe.uuid;
        std::transform(uuid.begin(), uuid.end(), uuid.begin(), ::toupper);
        m.volumeUUID = uuid;
    }
    if (!m.volumeName) m.volumeName = probe.label;
}

std::shared_ptr<const std::vector<MountEntry>> currentMountTable();

std::optional<MountEntry> mountWithID(int mountID) {
    const auto table = currentMountTable();
    for (const auto& entry : *table)
        if (entry.mountID == mountID) {
            MountEntry m = entry;
            addDeviceFacts(m);
            return m;
        }
    return std::nullopt;
}

std::optional<MountEntry> mountOf(const std::string& path, bool follow) {
    struct statx stx{};
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return mountWithID(static_cast<int>(stx.stx_mnt_id));
}

}  // namespace

namespace {

std::vector<MountEntry> parseMountTable(const std::string& mountinfo) {
    std::vector<MountEntry> out;
    std::istringstream in(mountinfo);
    auto registry = registryVolumes();
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        auto fields = split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
        MountEntry m;
        m.mountID = std::atoi(fields[0].c_str());
        auto mm = split(fields[2], ':');
        unsigned major = 0, minor = 0;
        if (mm.size() == 2 && mountDeviceNumber(mm[0], major) && mountDeviceNumber(mm[1], minor)) m.device = makedev(major, minor);
        m.mountPoint = unescapeMountField(fields[4]);
        std::string linuxType = *(dash + 1);
        m.source = unescapeMountField(*(dash + 2));
        m.options = split(fields[5], ',');
        if (dash + 3 < fields.end())
            for (auto& o : split(*(dash + 3), ',')) m.options.push_back(o);
        m.kernelFileSystemType = linuxType;
        m.fileSystemType = macFileSystemType(linuxType, m.source);
        for (const auto& r : registry) {
            if (r.mountPoint != m.mountPoint) continue;
            if (r.uuid) m.volumeUUID = r.uuid;
            if (r.name) m.volumeName = r.name;
            if (r.fileSystemType) m.fileSystemType = *r.fileSystemType;
            // The host keeps its own mounts nosuid and nodev for everyone;
            // whether the volume has them is what it was mounted with.
            if (r.optionsRecorded)
                m.options.erase(std::remove_if(m.options.begin(), m.options.end(),
                                               [](const std::string& o) { return o == "nosuid" || o == "nodev"; }),
                                m.options.end());
            m.options.insert(m.options.end(), r.options.begin(), r.options.end());
        }
        m.flags = flagsFor(m.options, m.mountPoint, m.kernelFileSystemType);
        m.remountURL = shareRemountURL(m.kernelFileSystemType, m.source, m.options);
        out.push_back(std::move(m));
    }
    return out;
}

// What the parsed table was read from: the mount namespace and process whose
// table it is, and the state of the host's registry file.
struct TableSource {
    pid_t process = 0;
    ino_t mountNamespace = 0;
    bool registryPresent = false;
    ino_t registryInode = 0;
    off_t registrySize = 0;
    timespec registryChanged{};

    bool operator==(const TableSource& o) const {
        return process == o.process && mountNamespace == o.mountNamespace && registryPresent == o.registryPresent &&
               registryInode == o.registryInode && registrySize == o.registrySize &&
               registryChanged.tv_sec == o.registryChanged.tv_sec && registryChanged.tv_nsec == o.registryChanged.tv_nsec;
    }

    static TableSource now() {
        TableSource t;
        t.process = ::getpid();
        struct stat st {};
        if (::stat("/proc/self/ns/mnt", &st) == 0) t.mountNamespace = st.st_ino;
        if (::stat(disk_registry::registryPath().c_str(), &st) == 0) {
            t.registryPresent = true;
            t.registryInode = st.st_ino;
            t.registrySize = st.st_size;
            t.registryChanged = st.st_ctim;
        }
        return t;
    }
};

// The table is read again only when it may have changed: the kernel flags an
// open mountinfo file (POLLPRI) after any mount, unmount or remount in its
// namespace, and the registry file's status tells when the host rewrote it.
// A scan of thousands of applications asks for it several times each.
struct CachedMountTable {
    std::mutex lock;
    UniqueFd mountInfo;
    TableSource source;
    std::shared_ptr<const std::vector<MountEntry>> table;

    std::shared_ptr<const std::vector<MountEntry>> current() {
        std::lock_guard guard(lock);
        const TableSource now = TableSource::now();
        bool stale = !table || !(now == source);
        if (now.process != source.process || now.mountNamespace != source.mountNamespace) {
            mountInfo = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            stale = true;
        }
        if (mountInfo.fd >= 0 && !stale) {
            pollfd p{mountInfo.fd, POLLPRI, 0};
            stale = ::poll(&p, 1, 0) != 0;
        }
        if (!stale) return table;
        std::string text;
        if (mountInfo.fd < 0 || !readWhole(mountInfo.fd, text)) {
            // Without the flag to watch, every call reads the table.
            mountInfo = UniqueFd();
            std::ifstream in("/proc/self/mountinfo");
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            table.reset();
            source = TableSource{};
            return std::make_shared<const std::vector<MountEntry>>(parseMountTable(text));
        }
        table = std::make_shared<const std::vector<MountEntry>>(parseMountTable(text));
        source = now;
        return table;
    }

    static bool readWhole(int fd, std::string& out) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return false;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
};

std::shared_ptr<const std::vector<MountEntry>> currentMountTable() {
    static CachedMountTable cache;
    return cache.current();
}

}  // namespace

std::vector<MountEntry> mountTable() { return *currentMountTable(); }

std::vector<MountEntry> mounts() {
    std::vector<MountEntry> out = mountTable();
    for (auto& m : out) addDeviceFacts(m);
    return out;
}

std::optional<MountEntry> mountContaining(const std::string& path) { return mountOf(path, true); }

std::optional<MountEntry> mountContainingNoFollow(const std::string& path) { return mountOf(path, false); }

namespace {

// Whether the volume holding the object at `path` (a final link not
// followed) is FAT or exFAT; none, with errno, when it cannot be read.
std::optional<bool> isFatFamilyVolume(const std::string& path) {
    struct statx stx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 ||
        !(stx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    const auto table = currentMountTable();
    for (const auto& entry : *table)
        if (entry.mountID == static_cast<int>(stx.stx_mnt_id))
            return entry.fileSystemType == "exfat" || entry.fileSystemType == "msdos";
    // Mounted again while it was looked up: nothing is known of it now.
    errno = ESTALE;
    return std::nullopt;
}

}  // namespace

std::optional<bool> keepsNoModes(const std::string& path) { return isFatFamilyVolume(path); }

// Both are carried by a FUSE driver here, which asks the kernel to number
// each file as it is looked up: no number is stored on the volume.
std::optional<bool> keepsNoFileNumbers(const std::string& path) { return isFatFamilyVolume(path); }

std::optional<bool> deviceKeepsNoFileNumbers(uint64_t device) {
    const auto table = currentMountTable();
    // A snapshot keeps the low 32 bits of a device number.
    for (const auto& entry : *table)
        if (static_cast<uint32_t>(entry.device) == static_cast<uint32_t>(device))
            return entry.fileSystemType == "exfat" || entry.fileSystemType == "msdos";
    return std::nullopt;
}

std::optional<std::string> mountPointContaining(const std::string& path) {
    struct statx stx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0 ||
        !(stx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    const auto table = currentMountTable();
    for (const auto& entry : *table)
        if (entry.mountID == static_cast<int>(stx.stx_mnt_id)) return entry.mountPoint;
    return std::nullopt;
}

DeviceProbe probeDevice(const std::string& devicePath) {
    // libblkid's cache answers for a device it cannot open with whatever it
    // read there before, which may be another file system by now; only a
    // probe of the device itself is trusted.
    DeviceProbe result;
    blkid_probe probe = blkid_new_probe_from_filename(devicePath.c_str());
    if (!probe) return result;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // 0: one file system found; 1: nothing recognised; negative: the read failed or is ambiguous.
    const int status = blkid_do_safeprobe(probe);
    if (status >= 0) {
        result.readable = true;
        const auto value = [&](const char* name) -> std::optional<std::string> {
            const char* data = nullptr;
            size_t length = 0;
            if (status != 0 || blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data) return std::nullopt;
            std::string text(data);
            if (text.empty()) return std::nullopt;
            return text;
        };
        result.uuid = value("UUID");
        result.label = value("LABEL");
    }
    blkid_free_probe(probe);
    return result;
}

std::optional<std::string> shareRemountURL(const std::string& kernelFileSystemType, const std::string& source,
                                           const std::vector<std::string>& options) {
    if (kernelFileSystemType != "cifs" && kernelFileSystemType != "smb3") return std::nullopt;
    // //host/share, the share being one name.
    if (source.size() < 5 || source.compare(0, 2, "//") != 0) return std::nullopt;
    const size_t slash = source.find('/', 2);
    if (slash == std::string::npos || slash == 2 || slash + 1 >= source.size()) return std::nullopt;
    const std::string host = source.substr(2, slash - 2);
    std::string share = source.substr(slash + 1);
    while (!share.empty() && share.back() == '/') share.pop_back();
    if (share.empty() || share.find('/') != std::string::npos) return std::nullopt;
    std::string user, port;
    for (const auto& option : options) {
        if (option.rfind("username=", 0) == 0) user = option.substr(9);
        if (option.rfind("port=", 0) == 0) port = option.substr(5);
    }
    const std::string unreserved = "-._~!$&'()*+,;=";
    auto encoded = [&](const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || unreserved.find(static_cast<char>(c)) != std::string::npos) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string url = "smb://";
    if (!user.empty()) url += encoded(user) + "@";
    url += host;
    if (!port.empty() && port != "445") url += ":" + port;
    return url + "/" + encoded(share);
}

std::optional<VolumeResources> volumeResources(const std::string& path) {
    auto mount = mountContaining(path);
    if (!mount) return std::nullopt;
    VolumeResources out;
    out.volumePath = mount->mountPoint;
    out.remountURL = mount->remountURL;
    out.uuid = mount->volumeUUID;
    out.isLocal = !isNetworkFileSystem(mount->kernelFileSystemType);
    out.isInternal = disk_registry::volumeIsInternal(mount->mountPoint);
    return out;
}

std::optional<std::string> volumeUUID(const std::string& path) {
    auto m = mountContaining(path);
    if (!m) return std::nullopt;
    return m->volumeUUID;
}

std::optional<int64_t> blockBytes(uint64_t blocks, uint64_t blockSize) {
    constexpr auto maximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (blocks > maximum || blockSize > maximum) return std::nullopt;
    if (blockSize != 0 && blocks > maximum / blockSize) return std::nullopt;
    return static_cast<int64_t>(blocks * blockSize);
}

// f_frsize is the unit the block counts are in (f_bsize is only the preferred
// transfer size on Linux).
std::optional<int64_t> availableCapacity(const std::string& path) {
    struct statvfs s{};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    return blockBytes(s.f_bavail, s.f_frsize);
}

std::optional<int64_t> totalCapacity(const std::string& path) {
    struct statvfs s{};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    return blockBytes(s.f_blocks, s.f_frsize);
}

std::optional<int64_t> allocationBlockSize(const std::string& path) {
    struct statvfs s{};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    return blockBytes(1, s.f_frsize);
}

std::string standardizedPath(const std::string& path) {
    if (path.empty() || isStandardizedAlready(path)) return path;
    bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    for (auto& c : split(path, '/')) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(c);
            continue;
        }
        parts.push_back(c);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

}  // namespace moorwick::volume_facts
