/*
 * Tests a destination by creating small files in a real folder and seeing which operations work.
 * probe picks the folder, opens it, rules out folders it cannot write to, looks in a cache and
 * only then runs the four tests. After the open, the work goes through the directory descriptor,
 * so a renamed path does not redirect it. One undecided test voids the whole result, and such a
 * failure is not cached. The cache is shared by the process and guarded by cacheLock.
 */
#include "core/volumes/StorageCapabilityProbe.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/metadata/StorageFeatureCalls.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace moorwick {
namespace {

// The key holds the permissions, flags and owners beside the device and inode, so changing one of
// them on the folder leads to a new test and not to an old answer.
struct CacheKey {
    uint64_t device, inode;
    uint32_t mode, flags, uid, gid;
    bool operator<(const CacheKey& o) const {
        // Both tuples must list the fields in the same order, or the map loses the strict ordering
        // it relies on.
        return std::tie(device, inode, mode, flags, uid, gid) < std::tie(o.device, o.inode, o.mode, o.flags, o.uid, o.gid);
    }
};

struct CacheEntry {
    StorageCapabilities capabilities;
    double expiresAt;
};

std::mutex cacheLock;
// Call with cacheLock held. The lock protects the map's contents, while the static only makes its
// creation thread-safe.
std::map<CacheKey, CacheEntry>& cache() {
    static std::map<CacheKey, CacheEntry> entries;
    return entries;
}

// 0 is support; "not supported" codes are missing support; anything else is a failed probe.
std::optional<bool> supported(int result) {
    // Reads errno, so it has to wrap the tested call directly, with nothing in between that could
    // change it.
    if (result == 0) return true;
    if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;
    return std::nullopt;
}

// One run shares a single random prefix among its files, and the suffixes keep them apart.
std::string probePrefix() {
    return ".moorwick-probe-" + uuid_text::random();
}

// Creates the probe file, runs the test and removes the file by name.
template <typename Test>
std::optional<bool> withProbeFile(int directory, const std::string& name, Test test) {
    // O_EXCL makes creation fail if the name exists, so a file that was already there is neither
    // opened nor removed; the return below comes before the unlink.
    UniqueFd file(::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return std::nullopt;
    std::optional<bool> answer = test(file.fd);
    file = UniqueFd();
    ::unlinkat(directory, name.c_str(), 0);
    return answer;
}

// Runs the tests in turn and stops at the first undecided one, so the fields dereferenced at the
// end all hold an answer.
std::optional<StorageCapabilities> runTests(int directory) {
    std::string prefix = probePrefix();
    auto acl = withProbeFile(directory, prefix + "-acl",
                             [](int fd) { return supported(storage_feature::applyAccessControlList(fd)); });
    if (!acl) return std::nullopt;
    // The outer helper removes link1, and the test itself removes link2. The answer is worked out
    // before that unlink, which could overwrite errno.
    auto links = withProbeFile(directory, prefix + "-link1", [&](int) {
        auto answer =
            supported(storage_feature::addHardLink(directory, (prefix + "-link1").c_str(), (prefix + "-link2").c_str()));
        ::unlinkat(directory, (prefix + "-link2").c_str(), 0);
        return answer;
    });
    if (!links) return std::nullopt;
    auto fork = withProbeFile(directory, prefix + "-fork",
                              [](int fd) { return supported(storage_feature::writeEmptyResourceFork(fd)); });
    if (!fork) return std::nullopt;
    // A file system may accept fchmod without storing the bits, so the mode is read back. The file
    // is created with 0600 at most, so a change to 0640 that was ignored shows up as a mismatch
    // and counts as missing support.
    auto permissions = withProbeFile(directory, prefix + "-perm", [](int fd) -> std::optional<bool> {
        if (::fchmod(fd, 0640) != 0) {
            // The -1 merely sends the current errno through the same classification. Comparing
            // with false holds only for a definite "not supported"; an undecided result falls
            // through to nullopt.
            if (supported(-1) == false) return false;
            return std::nullopt;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        return (st.st_mode & 0777) == 0640;
    });
    if (!permissions) return std::nullopt;
    return StorageCapabilities{*acl, *links, *fork, *permissions};
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives /a for /a/b, and "/" for /a, for "/" itself and for a name without a slash, so the upward
// walks end at "/".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<StorageCapabilities::Missing> StorageCapabilities::missing() const {
    std::vector<Missing> out;
    if (!supportsACL) out.push_back(Missing::acl);
    if (!supportsHardlinks) out.push_back(Missing::hardlinks);
    if (!supportsResourceFork) out.push_back(Missing::resourceFork);
    if (!supportsPermissions) out.push_back(Missing::permissions);
    return out;
}

std::string rawValue(StorageCapabilities::Missing m) {
    switch (m) {
        case StorageCapabilities::Missing::acl: return "acl";
        case StorageCapabilities::Missing::hardlinks: return "hardlinks";
        case StorageCapabilities::Missing::resourceFork: return "resourceFork";
        case StorageCapabilities::Missing::permissions: return "permissions";
    }
    // Reached only for a value outside the enum.
    return {};
}

std::optional<StorageCapabilities::Missing> missingFromRaw(const std::string& raw) {
    // Searches through rawValue, so the spellings live in one place. A new case must be added to
    // this list as well, or its text cannot be turned back.
    for (auto m : {StorageCapabilities::Missing::acl, StorageCapabilities::Missing::hardlinks,
                   StorageCapabilities::Missing::resourceFork, StorageCapabilities::Missing::permissions})
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

std::string StorageCapabilityProbe::existingAncestorOutsideApplication(const std::string& destination) {
    // Resolve links as far as the path exists.
    std::string path = volume_facts::standardizedPath(destination);
    std::string existing = path, rest;
    char buffer[PATH_MAX];
    // Moves trailing components into rest until the remainder resolves. With /link pointing to
    // /disk, /link/new/data leaves rest as new/data and existing as /link, giving /disk/new/data.
    while (existing != "/" && !::realpath(existing.c_str(), buffer)) {
        auto slash = existing.find_last_of('/');
        std::string last = existing.substr(slash + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        existing = parentOf(existing);
    }
    if (existing != "/" || ::realpath("/", buffer)) {
        std::string resolved = existing == "/" ? "/" : std::string(buffer);
        path = volume_facts::standardizedPath(rest.empty() ? resolved : resolved + "/" + rest);
    }
    // The outermost application bundle on the path decides.
    std::string start = path;
    // Walks from the innermost component outwards and overwrites start at each bundle, so the
    // outermost one wins. /Applications/Outer.app/Contents/Inner.app/x first gives
    // /Applications/Outer.app/Contents and finally /Applications. Only the name decides, in upper
    // or lower case; the bundle need not exist.
    for (std::string walk = path; walk != "/"; walk = parentOf(walk)) {
        std::string last = walk.substr(walk.find_last_of('/') + 1);
        auto dot = last.find_last_of('.');
        if (dot != std::string::npos) {
            std::string extension = last.substr(dot + 1);
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (extension == "app") start = parentOf(walk);
        }
    }
    // The first existing folder upwards.
    for (std::string walk = start; walk != "/"; walk = parentOf(walk))
        if (isDirectory(walk)) return walk;
    return "/";
}

std::optional<StorageCapabilities> StorageCapabilityProbe::probe(const std::string& destination) {
    std::string folder = existingAncestorOutsideApplication(destination);
    int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return std::nullopt;
    // Takes ownership so that the descriptor is closed on all the returns below.
    UniqueFd owner(directory);
    struct stat st{};
    uint32_t flags = 0;
    bool immutable = false;
    if (::fstat(directory, &st) != 0 || storage_feature::readFlags(directory, flags, immutable) != 0 || immutable)
        return std::nullopt;
    // AT_EACCESS checks the effective user, the one file creation is judged by. Creating an entry
    // needs both write and search permission on the folder.
    if (::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0) return std::nullopt;
    double now = systemUptime();
    CacheKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint32_t>(st.st_mode),
                 flags, static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
    {
        // The block ends the lock before the tests, so their file operations do not hold up other
        // callers. Two threads may therefore test the same folder at once; the later result
        // overwrites the earlier.
        std::lock_guard lock(cacheLock);
        auto it = cache().find(key);
        if (it != cache().end()) {
            if (it->second.expiresAt > now) return it->second.capabilities;
            cache().erase(it);
        }
    }
    auto capabilities = runTests(directory);
    if (!capabilities) return std::nullopt;
    std::lock_guard lock(cacheLock);
    // The time was taken before the tests, so they count towards the 5 seconds: a probe begun at
    // uptime 100.0 expires at 105.0, even if testing took one second.
    cache()[key] = CacheEntry{*capabilities, now + 5.0};
    return capabilities;
}

}  // namespace moorwick
