#include "platform/metadata/StorageFeatureCalls.hpp"

#include "platform/volumes/DescriptorVolume.hpp"

#include <acl/libacl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace moorwick::storage_feature {

int applyAccessControlList(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -1;
    acl_t acl = ::acl_from_mode(st.st_mode & 0777);
    if (!acl) return -1;
    int result = ::acl_set_fd(fd, acl);
    int err = errno;
    ::acl_free(acl);
    errno = err;
    return result;
}

int addHardLink(int directory, const char* existing, const char* added) {
    if (::linkat(directory, existing, directory, added, 0) == 0) return 0;
    // Linux answers a file system without hard links with EPERM, the error
    // it also gives a real refusal: the volume's type tells them apart. FAT
    // and exFAT have no second names, whichever driver mounts them.
    if (errno == EPERM) {
        const auto type = volume_facts::fileSystemTypeOfDescriptor(directory);
        if (type && (*type == "exfat" || *type == "msdos")) {
            errno = ENOTSUP;
            return -1;
        }
        errno = EPERM;
    }
    return -1;
}

int writeEmptyResourceFork(int fd) { return ::fsetxattr(fd, "user.com.apple.ResourceFork", "", 0, 0); }

int readFlags(int fd, uint32_t& flags, bool& immutable) {
    int attributes = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &attributes) != 0) {
        // File systems without the flag word have no immutable objects.
        if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) {
            flags = 0;
            immutable = false;
            return 0;
        }
        return -1;
    }
    flags = static_cast<uint32_t>(attributes);
    immutable = (attributes & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    return 0;
}

}  // namespace moorwick::storage_feature
