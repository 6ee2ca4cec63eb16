#include "tasks/DataTransferMaintenance.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/portable/PathComponents.hpp"

#include <set>

namespace moorwick {

namespace {

bool pausedFor(const DiskEjectionPauseStore::Snapshot& pauses, const DataTransferRecord& record) {
    std::vector<std::optional<std::string>> volumes{record.createdVolumeUUID, record.sourceIdentity.volumeUUID,
                                                    record.destinationVolumeUUID};
    if (record.destinationIdentity) volumes.push_back(record.destinationIdentity->volumeUUID);
    if (record.recoveryMountRecord) volumes.push_back(record.recoveryMountRecord->volumeUUID);
    std::vector<std::string> paths{record.originalPath, record.activePath, record.destinationPath};
    if (record.backupPath) paths.push_back(*record.backupPath);
    if (record.stagingPath) paths.push_back(*record.stagingPath);
    return pauses.blocks(volumes, paths, record.volumeCreationContainerUUID);
}

}  // namespace

OperationMaintenance::Warnings DataTransferMaintenance::resumeLinkTransfers(
    ContainerMountStore& store, const MoverFactory& makeMover, bool interactive,
    const std::optional<std::string>& retryOperationID) {
    OperationMaintenance::Warnings warnings;
    const auto automatic = CleanupRetryContext::bindAutomatic(!interactive);
    std::vector<DataTransferRecord> transfers;
    DiskEjectionPauseStore::Snapshot pauses;
    try {
        transfers = store.transfers();
        pauses = DiskEjectionPauseStore(
                     path_components::appending(path_components::parent(store.fileURL()), DiskEjectionPauseStore::fileName))
                     .snapshot();
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        warnings.push_back(localizedDescription(error));
        return warnings;
    }
    std::set<std::string> superseded;
    for (const auto& record : transfers)
        if (record.priorOperationID && !record.rollbackCompletedAt) superseded.insert(*record.priorOperationID);

    for (const auto& record : transfers) {
        if (retryOperationID && record.operationID != *retryOperationID) continue;
        if (record.mode != DataTransferRecord::Mode::symlink || record.cleanupDisposition) continue;
        if (superseded.count(record.operationID) || pausedFor(pauses, record)) continue;
        if (!interactive && record.isDataSwitchComplete() && CleanupRetryContext::shouldDefer(record)) continue;
        try {
            const auto mover = makeMover();
            if (auto message = mover->resumeVerifiedTransfer(record.operationID, {})) {
                warnings.push_back(*message);
                CleanupRetryContext::recordFailureIfUnchanged(record, store);
            }
        } catch (const Error& error) {
            if (CancellationError::matches(error)) throw;
            warnings.push_back(record.appName + ": " + localizedDescription(error));
            CleanupRetryContext::recordFailureIfUnchanged(record, store);
        }
    }
    return warnings;
}

void DataTransferMaintenance::install(ContainerMountStore& store, MoverFactory makeMover) {
    auto stages = OperationMaintenance::installedStages();
    auto earlier = stages.dataOperations;
    stages.dataOperations = [&store, makeMover = std::move(makeMover), earlier](
                                bool interactive, const std::optional<std::string>& retryOperationID) {
        OperationMaintenance::Warnings warnings;
        if (earlier) warnings = earlier(interactive, retryOperationID);
        const auto resumed = resumeLinkTransfers(store, makeMover, interactive, retryOperationID);
        warnings.insert(warnings.end(), resumed.begin(), resumed.end());
        return warnings;
    };
    OperationMaintenance::installStages(std::move(stages));
}

}  // namespace moorwick
