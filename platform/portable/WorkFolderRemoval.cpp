#include "platform/portable/WorkFolderRemoval.hpp"

#include "platform/portable/FolderNames.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace moorwick::work_folder {

void removeContents(int directoryFD) {
    auto names = folder_names::listOf(directoryFD);
    if (!names) return;
    for (const auto& name : *names) {
        if (::unlinkat(directoryFD, name.c_str(), 0) == 0) continue;
        int child = ::openat(directoryFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        removeContents(child);
        ::close(child);
        ::unlinkat(directoryFD, name.c_str(), AT_REMOVEDIR);
    }
}

void remove(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    removeContents(fd);
    ::close(fd);
    ::rmdir(path.c_str());
}

}  // namespace moorwick::work_folder
