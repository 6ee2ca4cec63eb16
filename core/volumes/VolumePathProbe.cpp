// Read-only probes of single paths for the volume state classification.
#include "core/jobs/Probe.hpp"
#include "core/volumes/VolumeStateClassifier.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/MountMetadataMarker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace moorwick {

// Reads from the directory instead of trusting a successful open, because reading can fail on its
// own.
bool VolumePathProbe::isReadableDirectory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct stat st{};
    // A privileged process can open a folder with mode 000, so the bits are checked explicitly and
    // such a folder still counts as unreadable.
    if (::fstat(fd.fd, &st) != 0 || (st.st_mode & 0777) == 0) return false;
    // If no stream can be made, the descriptor still belongs to fd, which keeps responsibility for
    // it.
    DIR* dir = ::fdopendir(fd.fd);
    if (!dir) return false;
    fd.fd = -1;  // the stream owns it now
    // A null from readdir with errno still 0 is the end of the directory, not a failure, so only
    // errno decides. It is saved before closedir can change it.
    errno = 0;
    ::readdir(dir);
    int err = errno;
    ::closedir(dir);
    return err == 0;
}

// Sorts a path by tests whose order matters, from the cheapest look to an actual read. The
// identity is captured only for a directory that passed them all.
VolumeStateClassifier::PathState VolumePathProbe::observe(const std::string& path) {
    using Kind = VolumeStateClassifier::PathState::Kind;
    struct stat st{};
    // lstat leaves links unfollowed, so a link to a folder is reported as other. Only ENOENT means
    // missing; a refusal on a parent folder, for instance, gives unreadable.
    if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? Kind::missing : Kind::unreadable, {}};
    if (!S_ISDIR(st.st_mode)) return {Kind::other, {}};
    // Has to come before the readability test, which also rejects mode 000 and would turn a
    // placeholder into unreadable.
    if ((st.st_mode & 0777) == 0) return {Kind::placeholder, {}};
    if (!isReadableDirectory(path)) return {Kind::unreadable, {}};
    try {
        // The directory can still change or vanish after the test above, so an Error raised during
        // capture is reported as unreadable.
        return {Kind::directory, DataPathIdentity::capture(path)};
    } catch (const Error&) {
        return {Kind::unreadable, {}};
    }
}

// Accepts a marker only when all its checks pass, and a failure gives plain false without saying
// which check it was.
bool VolumePathProbe::markerMatches(const std::string& mountPoint, const std::string& uuid) {
    std::string path = mountPoint + "/" + MountMetadataMarker::fileName;
    // A marker that is missing, no regular file of at most 64 KiB or
    // unreadable is no marker of this volume.
    store_file::ReadOptions bounded;
    bounded.maxBytes = 65536;
    const auto read = probe([&] { return store_file::read(path, bounded); },
                            logsCause("无法读取挂载标记", {{"path", path}}));
    // Two layers have to be unwrapped before the bytes are reached, and an empty file is turned
    // away before parsing.
    if (!read || !*read || (*read)->empty()) return false;
    const std::string& bytes = **read;
    auto parsed = plist::Value::tryParse(bytes);
    if (!parsed) return false;
    {
        const plist::Value& marker = *parsed;
        if (!marker.isDictionary()) return false;
        const plist::Value* version = marker.find("schemaVersion");
        if (!version || !version->isInteger() || *version->integerValue() != 1) return false;
        auto managedBy = marker.string("managedBy");
        if (!managedBy || *managedBy != MountMetadataMarker::programIdentifier) return false;
        auto markerUUID = marker.string("volumeUUID");
        // strcasecmp stops at the first zero byte, so the sizes are compared first; otherwise text
        // after an embedded zero would go unnoticed. Letter case does not matter: ab12 matches
        // AB12.
        if (!markerUUID || markerUUID->size() != uuid.size() || ::strcasecmp(markerUUID->c_str(), uuid.c_str()) != 0)
            return false;
        auto recorded = marker.string("mountPointPath");
        // The recorded path is checked for form only: non-empty, absolute and already in standard
        // form. It is not compared with mountPoint, so a volume now mounted elsewhere still
        // matches.
        return recorded && !recorded->empty() && recorded->front() == '/' &&
               volume_facts::standardizedPath(*recorded) == *recorded;
    }
}

}  // namespace moorwick
