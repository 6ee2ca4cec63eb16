// Which retained copies belong together. A folder moved more than once keeps
// one retained copy per finished transfer; the lineage is the chain of those
// transfers whose copies all lead to the data's current place. Nothing here
// deletes or waits: it reads the journal and the folder and refuses any
// picture that is not exactly one proven chain.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/links/RetainedLineage.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <algorithm>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

}  // namespace

std::vector<DataTransferRecord> ContainerVolumeMigrator::Volumes::retainedLineage(
    const std::string& operationID) const {
    auto lineage = retainedLineageIn(store_->transfers(), operationID);
    // A member that cannot be read would be missing from the chain.
    store_->requireNotHeldByUnreadable(lineage.empty() ? std::string() : lineage.back().originalPath,
                                       DataTransferRecord::Mode::mount, operationID);
    return lineage;
}

std::vector<DataTransferRecord> ContainerVolumeMigrator::Volumes::completedRestoreLineage(
    const std::string& path) const {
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
    store_->requireNotHeldByUnreadable(path, DataTransferRecord::Mode::mount);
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
