// Before a folder is restored, every migration of it that stopped after its
// copy was verified is brought to its end, so that the restore starts from one
// settled state and never from a half-switched one.
#include "data/links/DataDirMover.hpp"

#include "data/journal/ContainerMountStore.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>

namespace moorwick {

void DataDirMover::completeInterruptedMigrationBeforeRestore(const std::string& localPath,
                                                             const ProgressHandler& progressHandler) {
    const std::string path = volume_facts::standardizedPath(localPath);
    const auto transfers = store_->transfers();
    for (const auto& candidate : transfers) {
        if (candidate.mode != DataTransferRecord::Mode::symlink ||
            candidate.direction != DataTransferRecord::Direction::migrate || candidate.originalPath != path ||
            !candidate.isVerifiedSwitchRecoverable())
            continue;
        const bool superseded = std::any_of(transfers.begin(), transfers.end(), [&](const DataTransferRecord& other) {
            return other.priorOperationID == candidate.operationID;
        });
        if (superseded) continue;
        resumeVerifiedTransfer(candidate.operationID, progressHandler);
    }
}

}  // namespace moorwick
