// Which retained copies belong together. A folder moved more than once keeps
// one retained copy per finished transfer; the lineage is the chain of those
// transfers whose copies all lead to the data's current place. Nothing here
// deletes or waits: it reads the journal and the folder and refuses any
// picture that is not exactly one proven chain.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <algorithm>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

const DataTransferRecord* findRecord(const std::vector<DataTransferRecord>& transfers, const std::string& id) {
    auto found = std::find_if(transfers.begin(), transfers.end(),
                              [&](const DataTransferRecord& r) { return r.operationID == id; });
    return found == transfers.end() ? nullptr : &*found;
}

}  // namespace

std::vector<DataTransferRecord> ContainerVolumeMigrator::retainedLineage(const std::string& operationID) const {
    const auto transfers = store_->transfers();
    const DataTransferRecord* current = findRecord(transfers, operationID);
    if (!current) return {};
    const std::string path = current->originalPath;
    std::set<std::string> visited{current->operationID};
    std::vector<DataTransferRecord> lineage;
    for (;;) {
        // A member whose copy is already gone needs no baseline: nothing of it
        // will be verified again, but it still links the chain.
        if (current->originalPath != path || !current->isDataSwitchComplete() ||
            (!current->baseline && !current->retainedCopyRemovedAt) || !current->destinationIdentity ||
            !current->backupPath || !current->backupIdentity)
            throw Failure::inspection(path);
        lineage.push_back(*current);
        if (!current->priorOperationID) break;
        const DataTransferRecord* prior = findRecord(transfers, *current->priorOperationID);
        if (!prior) break;
        if (!current->followsLocation(*prior)) throw Failure::conflict(path);
        if (!visited.insert(prior->operationID).second) throw Failure::inspection(path);
        current = prior;
    }
    std::reverse(lineage.begin(), lineage.end());
    return lineage;
}

std::vector<DataTransferRecord> ContainerVolumeMigrator::completedRestoreLineage(const std::string& path) const {
    const auto transfers = store_->transfers();
    std::vector<const DataTransferRecord*> atPath;
    for (const auto& r : transfers)
        if (r.originalPath == path && !r.rollbackCompletedAt) atPath.push_back(&r);
    // A rolled-back successor never took the data away, so it does not end
    // the restore's claim.
    std::vector<const DataTransferRecord*> heads;
    for (const auto* r : atPath) {
        if (r->direction != DataTransferRecord::Direction::restore || !r->isDataSwitchComplete()) continue;
        const bool followed = std::any_of(transfers.begin(), transfers.end(), [&](const DataTransferRecord& t) {
            return t.priorOperationID == r->operationID && !t.rollbackCompletedAt;
        });
        if (!followed) heads.push_back(r);
    }
    if (heads.empty()) return {};
    if (heads.size() > 1) throw Failure::conflict(path);
    const DataTransferRecord head = *heads.front();
    auto lineage = retainedLineage(head.operationID);

    std::set<std::string> lineageIDs, pathIDs;
    for (const auto& r : lineage) lineageIDs.insert(r.operationID);
    for (const auto* r : atPath) pathIDs.insert(r->operationID);
    if (lineageIDs != pathIDs || head.activePath != path || head.destinationPath != path || isSymbolicLink(path) ||
        isMountPoint_(path))
        throw Failure::conflict(path);
    const auto mounts = store_->recordsStrict();
    if (std::any_of(mounts.begin(), mounts.end(),
                    [&](const ContainerMountRecord& m) { return m.mountPointPath == path; }) ||
        !head.destinationIdentity ||
        !DataPathIdentity::capture(path).matchesFilesystemObject(*head.destinationIdentity))
        throw Failure::conflict(path);
    return lineage;
}

}  // namespace moorwick
