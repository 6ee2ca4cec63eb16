#include "data/links/DataDirMover.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

void DataDirMover::normalizeAndComplete(const std::string& localPath, const std::string& currentExternalPath,
                                        const std::string& normalizedExternalPath, const std::string& expectedRoot,
                                        const ProgressHandler& progressHandler) {
    const std::string path = volume_facts::standardizedPath(localPath);
    {
        std::lock_guard lock(mutex_);
        if (!completingPaths_.insert(path).second) throw DataOperationSafetyFailure::occupied(path);
    }
    // The claim ends on every way out, also when the normalization throws.
    struct Release {
        DataDirMover& mover;
        const std::string& path;
        ~Release() {
            std::lock_guard lock(mover.mutex_);
            mover.completingPaths_.erase(path);
        }
    } release{*this, path};

    const auto operationID = normalizeRetainingOriginal(path, currentExternalPath, normalizedExternalPath, expectedRoot,
                                                        std::nullopt, progressHandler, std::nullopt);
    if (operationID) cleanUpAfterNormalization(*operationID, progressHandler);
}

void DataDirMover::cleanUpAfterNormalization(const std::string& operationID, const ProgressHandler& progressHandler) {
    if (progressHandler) {
        FileCopyProgress cleaning;
        cleaning.currentFile = localized("正在清理旧副本...");
        cleaning.showsByteProgress = false;
        cleaning.stage = DataTransferStage::cleaning;
        progressHandler(cleaning);
    }
    // The move is done and verified; an old copy that cannot be proved
    // unchanged stays where it is for the cleanup sheet, which is no failure
    // of the move.
    ignoreFailure<Error>([&] {
        const auto lineage = retainedLineage(operationID);
        verifyAutomaticCleanup(lineage, false);
        cleanupRetainedLineage(operationID);
    });
}

std::set<std::string> DataDirMover::completingPaths() const {
    std::lock_guard lock(mutex_);
    return completingPaths_;
}

}  // namespace moorwick
