/*
 * Reads a folder's modification time as a single count of nanoseconds and sets such a count on a
 * folder again through an open descriptor.
 */
#include "core/fs/HoldingFolderTime.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick::holding_folder_time {

std::optional<int64_t> read(const std::string& folder) {
    struct stat st{};
    if (files::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // 12 s and 5 ns become 12000000005, which putBack splits again by division and remainder.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void putBack(const std::string& folder, int64_t modifiedAtNs) {
    // The flags make the open fail when a link or a plain file has taken the folder's place, so
    // its time is left alone.
    UniqueFd descriptor(files::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const timespec time{static_cast<time_t>(modifiedAtNs / 1000000000), static_cast<long>(modifiedAtNs % 1000000000)};
    if (descriptor.fd >= 0 && descriptor_metadata::setModificationTime(descriptor.fd, time) == 0) return;
    if (descriptor.fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return;
    AppLogger::shared().logContext("无法恢复数据目录所在文件夹的修改时间", {{"path", folder}, {"error", std::strerror(errno)}},
                                   LogLevel::warn);
}

}  // namespace moorwick::holding_folder_time
