/*
 * Builds the errors that halt a resume or recovery, and finds a changed-journal error inside
 * ownership-rollback failures.
 */
#include "volumes/RecoveryErrors.hpp"

#include "core/l10n/Localization.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

// The code is 1 under this class's own domain, whatever the operation's code was; operation_ and
// the underlying error lead back to the original.
RecoveryJournalChanged::RecoveryJournalChanged(const Error& operation)
    : Error(domain, 1, operation.sourceText(), operation.arguments(), operation.userInfo()),
      operation_(ContainerVolumeMigrator::Volumes::keepError(operation)) {
    withUnderlying(operation);
}

std::string RecoveryJournalChanged::errorDescription() const { return localizedDescription(*operation_); }

bool RecoveryJournalChanged::isContained(const std::exception& error) {
    if (dynamic_cast<const RecoveryJournalChanged*>(&error)) return true;
    const auto* migration = dynamic_cast<const ContainerVolumeMigrator::MigrationError*>(&error);
    if (!migration || migration->errorCase() != ContainerVolumeMigrator::MigrationError::Case::ownershipRollbackFailed)
        return false;
    // Either side may be absent. Each one goes through isContained again, so a rollback failure
    // nested in another is searched too.
    if (migration->firstError() && isContained(*migration->firstError())) return true;
    return migration->secondError() && isContained(*migration->secondError());
}

RecoveryPaused::RecoveryPaused()
    : Error(domain, 1, "此操作已暂停，现有文件已保留。请在“处理异常”中点击“重试”后继续。") {}

}  // namespace moorwick
