/*
 * Lists a folder through one open descriptor, so that the names and their flags come from the same
 * directory even if its path is renamed meanwhile.
 */
#include "apps/scanner/FolderListing.hpp"

#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick::folder_listing {

std::optional<std::vector<Entry>> children(const std::string& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return std::nullopt;
    auto names = folder_names::listOf(dir.fd);
    if (!names) return std::nullopt;
    std::vector<Entry> out;
    for (auto& name : *names) {
        if (name[0] == '.') continue;
        Entry entry;
        entry.name = std::move(name);
        // Built from entry.name, because name has just been moved from.
        entry.path = path_components::appending(folder, entry.name);
        struct stat st{};
        // An entry that vanished after the listing is kept with flagsKnown false; its other two
        // flags are then false without meaning a plain file.
        if (::fstatat(dir.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.flagsKnown = true;
            entry.isSymbolicLink = S_ISLNK(st.st_mode);
            entry.isDirectory = S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

}  // namespace moorwick::folder_listing
