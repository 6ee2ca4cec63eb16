// The guard every automatic recovery step runs before it touches anything and
// after each of its waits: the record it holds must still be the journal's,
// unpaused and unbuilt-on. And the one test of whether a failure means the
// user or the system cancelled the operation.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "platform/portable/AsciiCase.hpp"

namespace moorwick {

namespace {

bool sameOperation(const std::optional<std::string>& a, const std::string& b) {
    return a && ascii_case::uppercased(*a) == ascii_case::uppercased(b);
}

// Errors kept inside another lose their own class but keep domain and code.
bool countsAsCancellation(const Error& error) {
    if (CancellationError::matches(error)) return true;
    if (error.domain() == ContainerVolumeMigrator::MigrationError::domain) {
        using Case = ContainerVolumeMigrator::MigrationError::Case;
        const auto* migration = dynamic_cast<const ContainerVolumeMigrator::MigrationError*>(&error);
        if (!migration) return false;
        // Only the operation's failure counts: a rollback cancelled after a
        // real failure is still that failure.
        if (migration->errorCase() == Case::copyFailed || migration->errorCase() == Case::ownershipRollbackFailed)
            return migration->firstError() && countsAsCancellation(*migration->firstError());
        return false;
    }
    return error.domain() == DiskUtilityFailure::domain &&
           error.code() == static_cast<int>(DiskUtilityFailure::Case::administratorPromptCancelled);
}

}  // namespace

void ContainerVolumeMigrator::Recovery::requireRecoveryJournal(const DataTransferRecord& transfer) const {
    TaskContext::checkCancellation();
    if (transfer.cleanupDisposition) throw RecoveryPaused();
    const auto stored = volumes_.store_->transfer(transfer.operationID);
    if (!stored || *stored != transfer)
        throw RecoveryJournalChanged(DataOperationSafetyFailure::conflict(transfer.originalPath));
    for (const auto& other : volumes_.store_->transfers())
        if (sameOperation(other.priorOperationID, transfer.operationID))
            throw RecoveryJournalChanged(DataOperationSafetyFailure::conflict(transfer.originalPath));
}

bool ContainerVolumeMigrator::Recovery::operationWasCancelled(const std::exception& error) {
    const auto* typed = dynamic_cast<const Error*>(&error);
    return typed && countsAsCancellation(*typed);
}

}  // namespace moorwick
