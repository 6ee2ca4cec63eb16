// The ownership guards every writing or removing step passes: a volume that
// ignores file owners cannot prove who owns what, so it is refused unless
// the record allows it. Beside them, whether a volume keeps modes at all.
#include "core/treecopy/TreeCopyBasics.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/volumes/DescriptorVolume.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace moorwick {

void TreeCopyBasics::requireOwnership(int fd, const std::string& path, bool allowingIgnored) {
    uint32_t flags = 0;
    if (volume_facts::mountFlagsOfDescriptor(fd, flags) != 0) throw posix(path);
    if ((flags & volume_facts::mount_flag::ignoreOwnership) && !allowingIgnored)
        throw TreeCopyError::ownershipDisabled(path);
}

bool TreeCopyBasics::ignoresOwnership(const std::string& path) {
    int fd = files::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) fd = files::open(path.c_str(), descriptor_metadata::openLinkItself | O_CLOEXEC);
    if (fd < 0) throw posix(path);
    Descriptor owned(fd);
    uint32_t flags = 0;
    if (volume_facts::mountFlagsOfDescriptor(fd, flags) != 0) throw posix(path);
    return (flags & volume_facts::mount_flag::ignoreOwnership) != 0;
}

bool TreeCopyBasics::keepsNoModes(const std::string& path) {
    const auto answer = volume_facts::keepsNoModes(path);
    if (!answer) throw posix(path);
    return *answer;
}

}  // namespace moorwick
