// Read-only probes of single paths for the volume state classification.
#include "core/volumes/VolumeStateClassifier.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "data/records/MountMetadataMarker.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace moorwick {

bool VolumePathProbe::isReadableDirectory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || (st.st_mode & 0777) == 0) return false;
    DIR* dir = ::fdopendir(fd.fd);
    if (!dir) return false;
    fd.fd = -1;  // the stream owns it now
    errno = 0;
    ::readdir(dir);
    int err = errno;
    ::closedir(dir);
    return err == 0;
}

VolumeStateClassifier::PathState VolumePathProbe::observe(const std::string& path) {
    using Kind = VolumeStateClassifier::PathState::Kind;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? Kind::missing : Kind::unreadable, {}};
    if (!S_ISDIR(st.st_mode)) return {Kind::other, {}};
    if ((st.st_mode & 0777) == 0) return {Kind::placeholder, {}};
    if (!isReadableDirectory(path)) return {Kind::unreadable, {}};
    try {
        return {Kind::directory, DataPathIdentity::capture(path)};
    } catch (const Error&) {
        return {Kind::unreadable, {}};
    }
}

bool VolumePathProbe::markerMatches(const std::string& mountPoint, const std::string& uuid) {
    std::string path = mountPoint + "/" + MountMetadataMarker::fileName;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= 65536;
    std::string bytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        ssize_t n = ::read(file.fd, bytes.data(), bytes.size());
        ok = n == static_cast<ssize_t>(bytes.size());
    }
    if (!ok) return false;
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
        if (!markerUUID || markerUUID->size() != uuid.size() || ::strcasecmp(markerUUID->c_str(), uuid.c_str()) != 0)
            return false;
        auto recorded = marker.string("mountPointPath");
        return recorded && !recorded->empty() && recorded->front() == '/' &&
               volume_facts::standardizedPath(*recorded) == *recorded;
    }
}

}  // namespace moorwick
