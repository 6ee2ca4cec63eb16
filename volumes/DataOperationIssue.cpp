/*
 * Decides whether a failure comes down to denied access, by searching an error and the errors
 * nested in it. Wrappers that carry an operation's or a rollback's error are opened first, then
 * disk utility refusals are ruled out, then system codes, the underlying error and finally the
 * message text are tried. The order matters, because an earlier step can return before a later one
 * is reached.
 */
#include "volumes/DataOperationIssue.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <cerrno>

namespace moorwick {

namespace {

bool mentionsDenial(const Error& error) {
    // The text is lowercased before the search, so a fragment with a capital letter would never
    // match.
    const std::string text = ascii_case::lowercased(localizedDescription(error));
    for (const char* fragment : {"operation not permitted", "permission denied", "restricted by sandbox", "(-69464)"})
        if (text.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace

bool DataOperationIssue::needsAccessPermission(const Error& error, int depth) {
    // Bounds the recursion through nested errors; an error at exactly the limit is still examined,
    // a deeper one counts as no denial.
    if (depth > depthLimit) return false;
    if (error.domain() == DataOperationSafetyFailure::domain &&
        error.code() == static_cast<int>(DataOperationSafetyFailure::Case::accessDenied))
        return true;
    if (const auto* recovery = dynamic_cast<const AutomaticRecoveryError*>(&error)) {
        switch (recovery->recoveryCase()) {
        case AutomaticRecoveryError::Case::restored:
            // The inner answer is final, even when false: the wrapper's own text is not searched.
            // Without an operation error the general checks below decide.
            if (recovery->operation()) return needsAccessPermission(*recovery->operation(), depth + 1);
            break;
        case AutomaticRecoveryError::Case::incomplete:
            // Only a positive answer ends here, so a denial met during recovery still counts when
            // the operation failed for another reason.
            if (recovery->operation() && needsAccessPermission(*recovery->operation(), depth + 1)) return true;
            if (recovery->recovery()) return needsAccessPermission(*recovery->recovery(), depth + 1);
            break;
        case AutomaticRecoveryError::Case::timedOut:
            break;
        }
    }
    // A failed copy is judged by what failed it; a failed rollback of the
    // ownership mode by the operation first, then by the rollback.
    if (const auto* migration = dynamic_cast<const ContainerVolumeMigrator::MigrationError*>(&error)) {
        using MigrationCase = ContainerVolumeMigrator::MigrationError::Case;
        switch (migration->errorCase()) {
        case MigrationCase::copyFailed:
            if (migration->firstError()) return needsAccessPermission(*migration->firstError(), depth + 1);
            break;
        case MigrationCase::ownershipRollbackFailed:
            if (migration->firstError() && needsAccessPermission(*migration->firstError(), depth + 1)) return true;
            if (migration->secondError()) return needsAccessPermission(*migration->secondError(), depth + 1);
            break;
        default:
            break;
        }
    }
    // Must precede the code and text checks, or a denial in this error's message or underlying
    // error would turn the answer to true.
    if (isDiskUtilityFailure(error, DiskUtilityFailure::Case::administratorPromptCancelled) ||
        isDiskUtilityFailure(error, DiskUtilityFailure::Case::privilegeRequired))
        return false;
    if (error.isPosix(EACCES) || error.isPosix(EPERM) || error.isCocoa(cocoa_code::fileReadNoPermission) ||
        error.isCocoa(cocoa_code::fileWriteNoPermission))
        return true;
    // Unlike the wrappers above, a negative answer here leaves the outer error's text to be tried.
    if (error.underlying() && needsAccessPermission(*error.underlying(), depth + 1)) return true;
    return mentionsDenial(error);
}

}  // namespace moorwick
