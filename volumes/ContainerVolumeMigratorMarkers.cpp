// The markers at a data volume's root and the checks every mount path uses to
// prove what is mounted at a path: the right volume, mounted with ownership
// honoured when that is required.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/files/FileSystem.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

namespace {

using container_volume_migrator_support::sameUUID;

// Uses lstat, so a link whose target is gone still counts as existing. A failed lstat for whatever
// reason, not just a missing entry, reads as false.
bool entryExists(const std::string& path) {
    struct stat st{};
    return files::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The marker is compared with the record, not with the root it was read from: a migration writes
// the folder's final path into it while the volume is still mounted at staging. A root that is a
// link or no mount point gives unexpectedMountedVolume; a missing, unreadable or differing marker
// gives conflict.
void ContainerVolumeMigrator::Volumes::requireVolumeMarker(const std::string& root,
                                                           const ContainerMountRecord& record) const {
    if (isSymbolicLink(root) || !isMountPoint_(root)) throw MigrationError::unexpectedMountedVolume(root);
    const std::string markerPath = root + "/" + MountMetadataMarker::fileName;
    bool matches = false;
    // A linked marker counts as missing, because its target could lie outside this volume.
    if (!isSymbolicLink(markerPath)) {
        try {
            const MountMetadataMarker marker = MountMetadataMarker::decode(plist::Value::readFile(markerPath));
            // All five values must agree; one stale field, such as an old mount point path, is
            // enough to refuse the volume.
            matches = marker.managedBy == MountMetadataMarker::programIdentifier &&
                      sameUUID(marker.volumeUUID, record.volumeUUID) &&
                      marker.mountPointPath == record.mountPointPath && marker.dataDirType == record.dataDirType &&
                      marker.appName == record.appName;
        } catch (const Error&) {
            matches = false;  // unreadable or undecodable: not ours to trust
        }
    }
    if (!matches) throw DataOperationSafetyFailure::conflict(root);
}

// Returns true only when this call made the marker. If one exists, the old index is not looked at
// either, so an index whose removal failed once is not tried again here.
bool ContainerVolumeMigrator::Volumes::writeNeverIndexMarker(const std::string& root) {
    const std::string marker = root + "/.metadata_never_index";
    if (entryExists(marker)) return false;
    // The marker goes first, so that Spotlight has no moment to rebuild the index between its
    // removal and the marker. The file is empty: its presence alone counts.
    DurableFileIO::write(std::string(), marker, 0644);
    // The index made before the marker is only a waste of space: the marker
    // is what counts, so a removal that fails is no failure of the call.
    if (entryExists(root + "/.Spotlight-V100"))
        ignoreFailure([&] { tree_removal::remove(root + "/.Spotlight-V100"); });
    return true;
}

// An Error ends here as log entries and the caller carries on without the marker; other exception
// types still pass through.
void ContainerVolumeMigrator::Volumes::writeNeverIndexMarkerIfNeeded(const std::string& root,
                                                                     const std::string& operationID) const {
    try {
        // A refusal thrown here as an Error is caught below as well; createAndMountStagingVolume
        // repeats this check before it writes the metadata marker.
        recheckWriterAdmission();
        if (writeNeverIndexMarker(root))
            AppLogger::shared().logContext("卷根已写入防索引标记",
                                           {{"operation_id", operationID}, {"volume_root", root}});
    } catch (const Error& error) {
        LogDetails details{{"operation_id", operationID}, {"error_code", "CONTAINER-MOUNT-NEVER-INDEX-WRITE-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
        AppLogger::shared().logContext("卷根写入防索引标记失败，Spotlight 可能继续索引该卷", details, LogLevel::error);
        AppLogger::shared().logContext("路径状态[volume_root]", AppLogger::pathStateDetails(root),
                                       LogLevel::error);
    }
}

void ContainerVolumeMigrator::Volumes::requireOwners(const std::string& path) const {
    const auto flags = mountFlags_(path);
    // Flags that cannot be read are a failure, not taken as ownership being honoured.
    if (!flags) throw DataOperationSafetyFailure::inspection(path);
    if (!(*flags & MountFlag::ignoreOwnership)) return;
    AppLogger::shared().logContext(
        "文件所有权检查失败", {{"path", path}, {"mount_flags", std::to_string(*flags)}, {"reason", "noowners"}}, LogLevel::error);
    throw TreeCopyError::ownershipDisabled(path);
}

void ContainerVolumeMigrator::Volumes::requireExpectedVolume(const std::string& volumeUUID,
                                                             const std::string& path) const {
    if (!isMountPoint_(path)) throw MigrationError::mountVerificationFailed(path);
    // When this lookup gives a UUID, it decides either way; the disk tool is asked only when there
    // is none.
    if (auto mounted = mountedVolumeUUID_(path)) {
        if (sameUUID(*mounted, volumeUUID)) return;
        throw MigrationError::unexpectedMountedVolume(path);
    }
    const DiskUtility::VolumeInfo info = disk_->volumeInfo(path);
    // A volume reported without a UUID is refused like a wrong one.
    if (info.volumeUUID && sameUUID(*info.volumeUUID, volumeUUID)) return;
    throw MigrationError::unexpectedMountedVolume(path);
}

}  // namespace moorwick
