#pragma once
// The data-folder mover's completion of a link normalization: a linked data
// folder is copied to its place under the current layout, re-linked, and the
// old external copy it leaves behind is removed once it is proved to be a
// verified, unchanged retained copy. The verified copy, the journal records
// and the proofs are the mover's own operations (the virtual members); the
// completion adds the claim on the local path, so that two completions of one
// folder never run at once, and the rule that a cleanup which cannot be
// proved leaves the old copy in place without failing the move.
#include "core/jobs/DataTransferStage.hpp"
#include "data/model/DataDirType.hpp"
#include "data/records/DataTransferRecord.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DataDirMover {
public:
    using ProgressHandler = std::function<void(const FileCopyProgress&)>;

    virtual ~DataDirMover() = default;

    // Copies the folder the local link points at to `normalizedExternalPath`
    // (after every data-operation safety check), verifies the copy, points the
    // link there, records the transfer and keeps the old copy. Returns the
    // transfer's operation identifier, or none when nothing was recorded.
    virtual std::optional<std::string> normalizeRetainingOriginal(
        const std::string& localPath, const std::string& currentExternalPath, const std::string& normalizedExternalPath,
        const std::string& expectedRoot, std::optional<DataDirType> sourceType, const ProgressHandler& progressHandler,
        const std::optional<std::string>& reusingOperationID) = 0;
    // The transfers whose retained copies lead to `operationID`, newest last.
    virtual std::vector<DataTransferRecord> retainedLineage(const std::string& operationID) = 0;
    // Throws unless the retained copies of the lineage may go without asking the user.
    virtual void verifyAutomaticCleanup(const std::vector<DataTransferRecord>& lineage, bool requireUnchangedActive) = 0;
    virtual void cleanupRetainedLineage(const std::string& operationID) = 0;

    // Normalizes the link and removes the old copy when that can be proved.
    // Throws DataOperationSafetyFailure::occupied when the local path is
    // already being completed, and whatever the normalization throws; a
    // cleanup that fails leaves the old copy and is not a failure.
    void normalizeAndComplete(const std::string& localPath, const std::string& currentExternalPath,
                              const std::string& normalizedExternalPath, const std::string& expectedRoot,
                              const ProgressHandler& progressHandler);

    // Standardized local paths whose completion runs now.
    std::set<std::string> completingPaths() const;

private:
    void cleanUpAfterNormalization(const std::string& operationID, const ProgressHandler& progressHandler);

    mutable std::mutex mutex_;  // guards completingPaths_ only
    std::set<std::string> completingPaths_;
};

}  // namespace moorwick
