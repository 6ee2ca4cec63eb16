// A folder found again across remounts: by the recorded path first, then by
// the same path below every mounted volume, each accepted only when it is a
// real folder (no link on the way) with the recorded inode on the recorded
// volume. A recorded text can thus never lead to another folder.
#include "core/signing/SignatureMaterialTypes.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <strings.h>
#include <sys/stat.h>

namespace moorwick {
namespace {

using SigningError = CodeSigningQueries::SigningError;

bool sameUUID(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A path that names itself: absolute, standard, and with no link anywhere on the way.
bool isPlainPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    if (volume_facts::standardizedPath(path) != path) return false;
    return path_components::resolvingSymlinks(path) == path;
}

// The relative path's components; an empty text names the volume root itself.
bool isSafeRelativePath(const std::string& relative) {
    if (relative.find('\0') != std::string::npos) return false;
    if (relative.empty()) return true;
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        const std::string component = relative.substr(start, slash == std::string::npos ? std::string::npos
                                                                                         : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::vector<std::string> mountedVolumeRoots() {
    std::vector<std::string> roots;
    for (const auto& entry : volume_facts::mountTable()) roots.push_back(entry.mountPoint);
    return roots;
}

}  // namespace

SignatureDirectoryLocation SignatureDirectoryLocation::capture(const std::string& folder,
                                                              const std::optional<std::string>& volumeRoot) {
    if (!isPlainPath(folder)) {
        // A folder that does not exist answers with its own error, not as a forged path.
        struct stat st{};
        if (!folder.empty() && ::lstat(folder.c_str(), &st) != 0) throw lastPosixError(folder);
        throw SigningError::snapshotInvalid();
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) throw lastPosixError(folder);
    if (!S_ISDIR(st.st_mode)) throw SigningError::snapshotInvalid();
    const DataPathIdentity identity = DataPathIdentity::capture(folder);
    if (!identity.volumeUUID || identity.volumeUUID->empty() || !identity.inode) throw SigningError::snapshotInvalid();

    std::optional<std::string> root = volumeRoot;
    if (!root) root = volume_facts::mountPointContaining(folder);
    if (!root || root->empty() || (*root)[0] != '/') throw SigningError::snapshotInvalid();
    const std::string standardRoot = volume_facts::standardizedPath(*root);
    if (!path_components::isInside(folder, standardRoot)) throw SigningError::snapshotInvalid();
    std::string relative = folder.substr(standardRoot.size());
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    if (!isSafeRelativePath(relative)) throw SigningError::snapshotInvalid();
    return {folder, *identity.volumeUUID, relative, identity};
}

std::string SignatureDirectoryLocation::resolve(const std::optional<std::vector<std::string>>& mountedVolumes) const {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) throw SigningError::snapshotInvalid();
    if (!isSafeRelativePath(relativePath)) throw SigningError::snapshotInvalid();
    if (!identity.device || !identity.inode || !identity.volumeUUID || !sameUUID(*identity.volumeUUID, volumeUUID))
        throw SigningError::snapshotInvalid();

    std::vector<std::string> candidates{path};
    for (const auto& root : mountedVolumes ? *mountedVolumes : mountedVolumeRoots())
        candidates.push_back(relativePath.empty() ? root : path_components::appending(root, relativePath));

    for (const auto& candidate : candidates) {
        if (!isPlainPath(candidate)) continue;
        struct stat st{};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::optional<DataPathIdentity> now;
        // A candidate whose identity cannot be read is simply not the folder.
        ignoreFailure([&] { now = DataPathIdentity::capture(candidate); });
        if (!now || !now->inode || *now->inode != *identity.inode) continue;
        if (!now->volumeUUID || !sameUUID(*now->volumeUUID, volumeUUID)) continue;
        return candidate;
    }
    throw SigningError::backupStorageUnavailable();
}

}  // namespace moorwick
