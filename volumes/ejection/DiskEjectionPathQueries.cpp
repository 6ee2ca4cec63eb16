/*
 * Answers which mounted volume or external drive a path belongs to, and whether that place is
 * paused or being ejected. Comparisons use standardized paths, and where several mounts hold a
 * path the longest one decides. The drive lookup feeds the pause check, which feeds the access and
 * first-ejection answers, while a further query gathers the paths an ejection would touch. Disks,
 * pauses and active ejections come from state_; the volume root is read afresh from the mount
 * table.
 */
#include "volumes/ejection/DiskEjectionController.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

std::string DiskEjectionController::normalizedPath(const std::string& path) {
    return volume_facts::standardizedPath(path);
}

bool DiskEjectionController::pathIsWithin(const std::string& path, const std::string& root) {
    return path_components::isInside(normalizedPath(path), normalizedPath(root));
}

std::optional<std::string> DiskEjectionController::mountedExternalVolumeRoot(const std::string& path) {
    // An unreadable mount table is an empty one: no volume can be named.
    const auto table = volume_facts::mountTable();
    const std::string normalized = normalizedPath(path);
    std::optional<std::string> best;
    for (const auto& mount : table) {
        const std::string candidate = normalizedPath(mount.mountPoint);
        // A path held only by these system mounts gives no result.
        if (candidate == "/" || candidate == "/System/Volumes/Data") continue;
        if (!pathIsWithin(normalized, candidate)) continue;
        // With nested mounts, /Volumes/A/B (12 characters) beats /Volumes/A (10) for
        // /Volumes/A/B/x, whatever the order of the table.
        if (!best || candidate.size() > best->size()) best = candidate;
    }
    return best;
}

// The pointer refers into state_.availableDisks, so it holds only while that collection is
// unchanged. Null means that no disk holds the path or that several hold it equally closely.
const ExternalDiskInventory::Disk* DiskEjectionController::uniqueAvailableDisk(const std::string& normalized) const {
    const ExternalDiskInventory::Disk* answer = nullptr;
    size_t longest = 0;
    bool tied = false;
    for (const auto& disk : state_.availableDisks) {
        size_t length = 0;
        bool holds = false;
        for (const auto& mount : disk.mountPaths) {
            const std::string m = normalizedPath(mount);
            if (!pathIsWithin(normalized, m)) continue;
            holds = true;
            // Every mount path that holds the path is one of its leading
            // components, so byte lengths order them as characters would.
            length = std::max(length, m.size());
        }
        if (!holds) continue;
        if (!answer || length > longest) {
            answer = &disk;
            longest = length;
            // A longer match clears an earlier tie: with lengths 10, 10 and 12 the third disk is
            // the answer.
            tied = false;
        } else if (length == longest) {
            tied = true;
        }
    }
    return tied ? nullptr : answer;
}

bool DiskEjectionController::drivePauseCovers(const std::string& normalized) const {
    // Once the drive is identified, only its connection or a shared volume UUID counts. Another
    // drive mounted at a paused drive's old path is therefore not covered.
    if (const auto* disk = uniqueAvailableDisk(normalized)) {
        for (const auto& pause : state_.pauses) {
            if (pause.connectionID == disk->connectionID) return true;
            for (const auto& uuid : pause.volumeUUIDs)
                if (disk->volumeUUIDs.count(uuid)) return true;
        }
        return false;
    }
    // With no single drive to name, the mount paths stored in the pauses decide.
    for (const auto& pause : state_.pauses)
        for (const auto& mount : pause.mountPaths)
            if (pathIsWithin(normalized, mount)) return true;
    return false;
}

bool DiskEjectionController::suppressesVolumeAccess(const std::optional<std::string>& path) const {
    if (!path) return false;
    const std::string normalized = normalizedPath(*path);
    // Both ways: a parent folder of what is being taken away is left alone too.
    for (const auto& active : state_.activeEjectionPaths)
        if (pathIsWithin(normalized, active) || pathIsWithin(active, normalized)) return true;
    for (const auto& image : state_.imagePauses) {
        if (pathIsWithin(normalized, image.imagePath)) return true;
        for (const auto& mount : image.mountPaths)
            if (pathIsWithin(normalized, mount)) return true;
    }
    return drivePauseCovers(normalized);
}

bool DiskEjectionController::offersInitialEjection(const std::optional<std::string>& path) const {
    if (!path) return false;
    // Only drive pauses withdraw the offer; active ejections and image pauses are not consulted.
    return !drivePauseCovers(normalizedPath(*path));
}

std::set<std::string> DiskEjectionController::ejectionTargetPaths(const std::optional<std::string>& at,
                                                                  const std::optional<std::string>& retrying) const {
    std::set<std::string> paths;
    if (retrying) {
        const DiskEjectionPauseStore::Pause* pause = nullptr;
        for (const auto& p : state_.pauses)
            if (!pause && p.id == *retrying) pause = &p;
        if (pause) {
            for (const auto& mount : pause->mountPaths) paths.insert(normalizedPath(mount));
            // The drive's present mount paths may differ from those recorded in the pause, so both
            // go into the set.
            for (const auto& disk : state_.availableDisks)
                if (disk.connectionID == pause->connectionID) {
                    for (const auto& mount : disk.mountPaths) paths.insert(normalizedPath(mount));
                    break;
                }
        }
    }
    if (at) {
        const std::string normalized = normalizedPath(*at);
        paths.insert(normalized);
        if (auto root = mountedExternalVolumeRoot(normalized)) {
            paths.insert(*root);
        } else if (service_.mountedVolumePath) {
            // Asked only when the mount table named no root; a / answer is dropped so that the
            // whole system does not become a target.
            if (auto mountPoint = service_.mountedVolumePath(normalized))
                if (normalizedPath(*mountPoint) != "/") paths.insert(normalizedPath(*mountPoint));
        }
        // The drive's other volumes are targets too.
        if (const auto* disk = uniqueAvailableDisk(normalized))
            for (const auto& mount : disk->mountPaths) paths.insert(normalizedPath(mount));
    }
    return paths;
}

}  // namespace moorwick
