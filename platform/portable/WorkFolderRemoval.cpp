/*
 * Empties a folder tree depth first, naming each entry relative to its parent's open descriptor,
 * then removes the top folder by path. Failed steps are passed over without a report.
 */
#include "platform/portable/WorkFolderRemoval.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/FolderNames.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace moorwick::work_folder {

void removeContents(int directoryFD) {
    auto names = folder_names::listOf(directoryFD);
    if (!names) return;
    for (const auto& name : *names) {
        // Flag 0 removes files and links but fails on a folder, which then goes on to the steps
        // below.
        if (::unlinkat(directoryFD, name.c_str(), 0) == 0) continue;
        {
            const UniqueFd child(::openat(directoryFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.fd < 0) continue;
            removeContents(child.fd);
        }
        ::unlinkat(directoryFD, name.c_str(), AT_REMOVEDIR);
    }
}

void remove(const std::string& path) {
    {
        const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd < 0) return;
        removeContents(folder.fd);
    }
    ::rmdir(path.c_str());
}

}  // namespace moorwick::work_folder
