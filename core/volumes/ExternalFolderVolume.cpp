/*
 * Looks up the mount that contains the folder and accepts it only as APFS with a mount point other
 * than the root, answering false at the first check that fails.
 */
#include "core/volumes/ExternalFolderVolume.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

namespace moorwick::external_folder_volume {

bool prefersMountMigration(const std::string& folder) {
    struct stat st{};
    // A missing path ends here, before the mount lookup.
    if (::stat(folder.c_str(), &st) != 0) return false;
    const auto mount = volume_facts::mountContaining(folder);
    if (!mount) return false;
    if (ascii_case::lowercased(whitespace::trimmed(mount->fileSystemType)) != "apfs") return false;
    const std::string point = whitespace::trimmed(mount->mountPoint);
    return !point.empty() && point != "/";
}

}  // namespace moorwick::external_folder_volume
