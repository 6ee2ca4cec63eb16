/*
 * Carries out one ejection request from lock to Finder call. A path inside the selected library
 * image ends in an unmount; otherwise the request picks a drive, by path or by an earlier pause,
 * and one mounted volume on it. It then writes the pause, reads the inventory a second time to
 * confirm the choice, and only then calls the Finder. The constructor fills each system hook left
 * empty in the configuration, so the request can call them without checking.
 */
#include "volumes/ejection/DiskEjectionService.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

namespace moorwick {
namespace {

using Disk = ExternalDiskInventory::Disk;

// Inside `mountPoint` at a "/" boundary, or the mount point itself.
bool holds(const std::string& mountPoint, const std::string& path) {
    if (path == mountPoint) return true;
    // Root needs its own case because the boundary test below looks for a slash after the mount
    // point, and in /Users the character after / is U.
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    // The slash test keeps sibling names apart: /Volumes/A has 10 characters, and in /Volumes/AB/x
    // the character at index 10 is B, so it does not match.
    return path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           path[mountPoint.size()] == '/';
}

// The one drive of the inventory that holds the volume, as the ejection's own error.
const Disk& driveHolding(const ExternalDiskInventory& inventory, const std::string& volumeUUID) {
    try {
        return inventory.disk(volumeUUID);
    } catch (const DiskEjectionUnavailable&) {
        throw DiskEjectionError::unavailable();
    }
}

// The UUID finds the drive again after the pause is written; the mount point is what the Finder is
// given.
struct ChosenVolume {
    std::string uuid;
    std::string mountPoint;
};

}  // namespace

DiskEjectionService::DiskEjectionService() : DiskEjectionService(Configuration{}) {}

// The store pointer is read again in the body, after other parts of the configuration have been
// moved out. The pause file and the lock file both derive from the same journal path, so a
// replaced store moves them together.
DiskEjectionService::DiskEjectionService(Configuration c)
    : disk(c.disk ? c.disk
                  : std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180,
                                                  DiskUtility::InventorySource{}, DiskUtility::AdministratorRunner{})),
      pauses(DiskEjectionPauseStore::besideJournal((c.store ? *c.store : ContainerMountStore::shared()).filePath())),
      lockWaitTimeout(c.lockWaitTimeout),
      inventory(std::move(c.inventory)),
      physicalState(std::move(c.physicalState)),
      mountedDevices(std::move(c.mountedDevices)),
      mountedVolumePath(std::move(c.mountedVolumePath)),
      requestFinderEject(std::move(c.requestFinderEject)),
      selectedImage(std::move(c.selectedImage)),
      imageService(c.imageService ? std::move(*c.imageService) : AppLibraryImageService()) {
    const std::string lockFile =
        path_components::appending(path_components::parent((c.store ? *c.store : ContainerMountStore::shared()).filePath()),
                                   "operation.lock");
    // The path is captured by value, so the factory does not depend on this object's address and
    // still works in a copy of the service.
    makeLock = [lockFile] { return std::make_unique<OperationLock>(lockFile); };
    // Captures the shared DiskUtility rather than this. Assigning another utility to the disk
    // field later does not change where this default inventory comes from.
    if (!inventory) inventory = [utility = disk] { return utility->ejectionInventory(); };
    if (!physicalState) physicalState = queryPhysicalDiskState;
    if (!mountedDevices)
        mountedDevices = [] {
            std::set<std::string> devices;
            for (const auto& [device, mountPoint] : DiskUtility::kernelMountTable()) devices.insert(device);
            return devices;
        };
    if (!mountedVolumePath) mountedVolumePath = DiskUtility::mountedVolumePath;
    if (!requestFinderEject) requestFinderEject = ejectUsingFinder;
    // The defaults are read at each call, so a selection changed after construction is seen.
    if (!selectedImage) selectedImage = [] { return AppLibraryImageRecovery::selectedRecord(UserDefaults::standard()); };
}

// Returns only with the lock held. Cancellation is tested first, so a cancelled wait is not
// reported as a busy lock; a recorded admission failure comes next, and busy is what remains.
void DiskEjectionService::acquire(OperationLock& lock) const {
    if (lock.acquireWithin(lockWaitTimeout)) return;
    if (TaskContext::isTaskCancelled()) throw CancellationError();
    if (auto admission = lock.lastAdmissionFailure()) throw DiskEjectionError::finder(*admission);
    throw DiskEjectionError::busy();
}

DiskEjectionService::RequestOutcome DiskEjectionService::request(const std::optional<std::string>& at,
                                                                 const std::optional<std::string>& retrying) const {
    const auto lock = makeLock();
    acquire(*lock);
    auto& log = AppLogger::shared();
    // Standardized once here because the mount comparisons below are plain text comparisons.
    const std::optional<std::string> path =
        at ? std::optional<std::string>(volume_facts::standardizedPath(*at)) : std::nullopt;

    // The library image goes its own way: unmounted, its pause written by the unmount.
    if (!retrying && path)
        if (const auto image = selectedImage())
            if (library_image::PortalImageLaunchPreparation::contains(*path, image->libraryFolder())) {
                imageService.unmount(*image, pauses);
                log.log("应用库映像已卸载，自动挂载保持暂停", LogLevel::info);
                return RequestOutcome::imageUnmounted();
            }

    const ExternalDiskInventory first = inventory();
    const DiskEjectionPauseStore::Snapshot reconciled = pauses.reconcile(first);

    // The drive: the one that holds the path, or the paused one asked again.
    Disk drive;
    // A retry id takes precedence over the path when choosing the drive, and it also skips the
    // library image branch above. The path, if given too, still influences which volume is chosen.
    if (!retrying) {
        if (!path) throw DiskEjectionError::unavailable();
        // When no mount point is found, the disk tool is asked about the path itself.
        const std::optional<std::string> holding = mountHolding(*path, first);
        DiskUtility::VolumeInfo info;
        try {
            info = disk->volumeInfo(holding.value_or(*path));
        } catch (const DiskUtilityFailure& failure) {
            // No mounted volume holds the path (its drive was pulled, or it
            // lies on the internal disk) and the disk tool knows nothing of
            // it either: there is no external drive to eject, and the user
            // is told so rather than shown the tool's command line.
            if (holding || failure.failureCase() != DiskUtilityFailure::Case::commandFailed) throw;
            auto details = AppLogger::errorDetails(failure, "error");
            details.insert(details.begin(), {"path", *path});
            log.logContext("弹出外盘：路径不在任何已挂载的卷上", details, LogLevel::warn);
            throw DiskEjectionError::unavailable();
        }
        // Without a volume UUID there is nothing to look up in the inventory.
        if (!info.volumeUUID) throw DiskEjectionError::unavailable();
        drive = driveHolding(first, *info.volumeUUID);
    } else {
        const DiskEjectionPauseStore::Pause* pause = nullptr;
        for (const auto& p : reconciled.pauses)
            if (!pause && ascii_case::uppercased(p.id) == ascii_case::uppercased(*retrying)) pause = &p;
        // The id is matched without regard to ASCII case against the reconciled pauses, and the
        // pause is usable only if a disk in the current inventory has its connection ID.
        if (!pause) throw DiskEjectionError::unavailable();
        const Disk* found = nullptr;
        for (const auto& d : first.disks)
            if (!found && d.connectionID == pause->connectionID) found = &d;
        if (!found) throw DiskEjectionError::unavailable();
        drive = *found;
    }

    // The volume the Finder is asked about: the one holding the path, else
    // the last mounted one in UUID order.
    std::optional<ChosenVolume> chosen, fallback;
    // Volumes that cannot be queried or are not mounted are passed over. For /Volumes/B/x on a
    // drive with A and B mounted, A is kept as fallback if it comes first, then B is chosen and
    // ends the loop. Without a path the first mounted volume is taken.
    for (const auto& uuid : drive.volumeUUIDs) {
        std::optional<DiskUtility::VolumeInfo> info;
        try {
            info = disk->volumeInfo(uuid);
        } catch (const Error&) {
            continue;
        }
        if (!info->mountPoint || info->mountPoint->empty()) continue;
        if (!path || holds(*info->mountPoint, *path)) {
            chosen = ChosenVolume{uuid, *info->mountPoint};
            break;
        }
        fallback = ChosenVolume{uuid, *info->mountPoint};
    }
    if (!chosen) chosen = fallback;
    // This exit comes before the pause is written, so a drive with no mounted volume gains no new
    // pause here.
    if (!chosen) throw DiskEjectionError::unavailable();

    // From here on the pause stays recorded, whatever happens.
    const DiskEjectionPauseStore::Pause pause = pauses.pause(drive);
    faultPoint("disk-ejection.paused");

    // Still the same drive and volume: a drive plugged in again meanwhile is
    // another connection, and not the one the user chose.
    const ExternalDiskInventory again = inventory();
    const Disk& refound = driveHolding(again, chosen->uuid);
    // Queried by mount point, not by UUID, because the Finder is addressed by mount point: this
    // shows whether the chosen volume still sits there.
    const auto volume = disk->volumeInfo(chosen->mountPoint);
    if (refound.connectionID != drive.connectionID || !volume.volumeUUID ||
        ascii_case::uppercased(*volume.volumeUUID) != ascii_case::uppercased(chosen->uuid))
        throw DiskEjectionError::unavailable();

    {
        // The Finder ejects every volume of the drive: a screen's count of
        // files on any of them would hold it busy.
        const DirectorySizeTraversal::GivingWay measurements(
            std::vector<std::string>(refound.mountPaths.begin(), refound.mountPaths.end()));
        // The measurements object lives until the closing brace, so it covers the whole call, even
        // one that throws.
        requestFinderEject(chosen->mountPoint);
    }
    faultPoint("disk-ejection.requested");
    log.log("已向 Finder 请求弹出外盘，自动挂载保持暂停", LogLevel::info);
    // The outcome reports that the request went through, not that the drive is gone.
    return RequestOutcome::physicalDiskRequested(pause);
}

std::optional<std::string> DiskEjectionService::mountHolding(const std::string& path,
                                                             const ExternalDiskInventory& inventory) const {
    // An answer of / says nothing about an external drive, so it falls through to the inventory's
    // mount paths.
    if (auto mountPoint = mountedVolumePath(path); mountPoint && *mountPoint != "/") return *mountPoint;
    const std::string standardized = volume_facts::standardizedPath(path);
    // A set, so a mount path listed by two disks counts once.
    std::set<std::string> qualifying;
    for (const auto& d : inventory.disks)
        for (const auto& mountPath : d.mountPaths)
            if (holds(mountPath, standardized)) qualifying.insert(mountPath);
    size_t longest = 0, count = 0;
    std::string best;
    for (const auto& m : qualifying) {
        // For /Volumes/A/B/x, the nested mount /Volumes/A/B (12) replaces /Volumes/A (10) and the
        // count restarts at 1.
        if (m.size() > longest) {
            longest = m.size();
            best = m;
            count = 1;
        } else if (m.size() == longest) {
            ++count;
        }
    }
    // The count stays 0 when nothing qualified, which gives no result.
    if (count == 1) return best;
    return std::nullopt;
}

std::string DiskEjectionService::finderEjectScript(const std::string& mountPoint) {
    std::string escaped;
    // One pass over the characters, so an added backslash is not escaped again: My"Disk becomes
    // My\"Disk. Bytes of multibyte UTF-8 characters never equal a quote or backslash and pass
    // unchanged.
    for (char c : mountPoint) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "tell application id \"com.apple.finder\" to eject (POSIX file \"" + escaped + "\" as alias)";
}

void DiskEjectionService::ejectUsingFinder(const std::string& mountPoint) {
    ProcessCommandRunner runner;
    const auto result = runner.run(osascript, {"-e", finderEjectScript(mountPoint)}, finderTimeLimit);
    // Exit status 0 alone is not enough: a run that timed out or still reports a running process
    // counts as a failure.
    if (result.status == 0 && !result.timedOut && !result.runningProcess) return;
    // Both output streams go into the error, so the message is kept whichever one the script wrote
    // to.
    throw DiskEjectionError::finder(whitespace::trimmed(result.stdoutText() + "\n" + result.stderrText()));
}

}  // namespace moorwick
