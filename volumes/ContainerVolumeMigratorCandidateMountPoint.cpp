// The staging mount point a never-activated candidate volume is mounted on
// again to be inspected or removed: a plain, empty folder of this operation
// inside the recorded staging parent, created or adopted once and recorded in
// the journal, so that every later step and run recognises exactly that folder.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace moorwick {

namespace {

bool holdsAnyEntry(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw posixError(errno, folder);
    bool any = false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    const int failure = errno;
    ::closedir(dir);
    if (!any && failure != 0) throw posixError(failure, folder);
    return any;
}

}  // namespace

void ContainerVolumeMigrator::Rollback::prepareCandidateCleanupMountPoint(DataTransferRecord& transfer,
                                                                          const std::string& mountPoint) {
    Recovery(volumes_).requireRecoveryJournal(transfer);
    const std::string parent = path_components::parent(mountPoint);
    if (!transfer.stagingParentIdentity || Volumes::isSymbolicLink(parent))
        throw DataOperationSafetyFailure::conflict(parent);
    if (!transfer.stagingParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(parent, std::nullopt)))
        throw DataOperationSafetyFailure::conflict(parent);

    auto record = [&](const DataPathIdentity& identity) {
        transfer.candidateRemovalMountPointIdentity = identity;
        volumes_.store_->updateTransfer(transfer);
    };
    if (!Volumes::verifiedResumeEntryExists(mountPoint)) {
        // A folder recorded once and gone since is never made again: whatever
        // took it away may still be at work there.
        if (transfer.candidateRemovalMountPointIdentity) throw DataOperationSafetyFailure::conflict(mountPoint);
        if (files::mkdir(mountPoint.c_str(), 0700) != 0) throw posixError(errno, mountPoint);
        faultPoint("volume-candidate.mountPointMade");
        DurableFileIO::syncDirectory(parent, false);
        record(DataPathIdentity::capture(mountPoint, std::nullopt));
    }

    if (Volumes::isSymbolicLink(mountPoint) || volumes_.isMountPoint_(mountPoint))
        throw DataOperationSafetyFailure::conflict(mountPoint);
    const std::optional<DataPathIdentity>& expected =
        transfer.candidateRemovalMountPointIdentity ? transfer.candidateRemovalMountPointIdentity
                                                    : transfer.stagingIdentity;
    if (expected) {
        if (expected->matchesFilesystemObject(DataPathIdentity::capture(mountPoint, std::nullopt))) return;
        if (transfer.candidateRemovalMountPointIdentity) throw DataOperationSafetyFailure::conflict(mountPoint);
    } else if (transfer.destinationIdentity) {
        throw DataOperationSafetyFailure::conflict(mountPoint);
    }
    // Adopted only while empty, hidden entries included.
    if (holdsAnyEntry(mountPoint)) throw DataOperationSafetyFailure::conflict(mountPoint);
    record(DataPathIdentity::capture(mountPoint, std::nullopt));
}

void ContainerVolumeMigrator::Rollback::requireNoRecoveryWriters(
    const std::string& path, const std::optional<std::string>& bundleIdentifier) const {
    volumes_.safety_->requireNoKnownWriters(
        path, bundleIdentifier, false, volumes_.isMountPoint_(path) ? volumeSystemArtifacts() : std::set<std::string>{},
        DataOperationSafety::ProcessInspectionMode::writers);
}

}  // namespace moorwick
