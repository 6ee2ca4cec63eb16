#include "ui/sidebar/StorageSpaceSnapshot.hpp"
#include "platform/portable/PathEntry.hpp"

#include "core/volumes/DiskUtility.hpp"
#include "platform/volumes/VolumeFacts.hpp"


#include <algorithm>

namespace moorwick {

std::optional<StorageSpaceSnapshot> StorageSpaceSnapshot::read(const std::string& folder) {
    const std::string path = volume_facts::standardizedPath(folder);
    if (path.rfind("/Volumes/", 0) == 0) {
        // A folder left behind in /Volumes after its drive went away lies on
        // the boot volume: measuring it would show the internal disk's figures.
        const auto mountPoint = DiskUtility::mountedVolumePath(path);
        if (!mountPoint || mountPoint->rfind("/Volumes/", 0) != 0) return std::nullopt;
    }
    if (!path_entry::isFolder(path)) return std::nullopt;
    const auto total = volume_facts::totalCapacity(path);
    const auto available = volume_facts::availableCapacity(path);
    if (!total || *total <= 0 || !available || *available < 0) return std::nullopt;
    return StorageSpaceSnapshot{*total, std::min(*available, *total)};
}

}  // namespace moorwick
