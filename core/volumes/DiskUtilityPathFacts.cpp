// Path-level facts that need no command: the mount that holds a path, its
// volume UUID, flags and free space, and the equivalent forms of a path.
#include "core/volumes/DiskUtility.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace moorwick {
namespace {

// The path with symbolic links resolved as far as the path exists; the part
// that does not exist is kept as written.
std::string resolvingSymlinks(const std::string& path) {
    std::string standardized = volume_facts::standardizedPath(path);
    std::string existing = standardized, rest;
    while (!existing.empty() && existing != "/") {
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer)) {
            std::string resolved = buffer;
            return volume_facts::standardizedPath(rest.empty() ? resolved : resolved + "/" + rest);
        }
        auto slash = existing.find_last_of('/');
        std::string last = existing.substr(slash + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    return standardized;
}

}  // namespace

std::optional<std::string> DiskUtility::mountedVolumePath(const std::string& path) {
    return volume_facts::mountPointContaining(volume_facts::standardizedPath(path));
}

std::optional<uint32_t> DiskUtility::mountFlags(const std::string& path) {
    auto mount = volume_facts::mountContaining(volume_facts::standardizedPath(path));
    if (!mount) return std::nullopt;
    return mount->flags;
}

std::optional<std::string> DiskUtility::mountedVolumeUUID(const std::string& path) {
    return volume_facts::volumeUUID(path);
}

std::optional<int64_t> DiskUtility::availableCapacity(const std::string& path) {
    // Linux has no separate figure for important usage; the space available
    // to this user is what both would report.
    return volume_facts::availableCapacity(path);
}

std::vector<std::string> DiskUtility::equivalentPaths(const std::string& path) {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    add(volume_facts::standardizedPath(path));
    add(resolvingSymlinks(path));
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) add(buffer);
    return out;
}

bool DiskUtility::pathsMatch(const std::string& a, const std::string& b) {
    auto left = equivalentPaths(a), right = equivalentPaths(b);
    for (const auto& l : left)
        if (std::find(right.begin(), right.end(), l) != right.end()) return true;
    return false;
}

}  // namespace moorwick
