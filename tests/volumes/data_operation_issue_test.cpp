/*
 * Checks the yes-or-no answer of DataOperationIssue::needsAccessPermission against a table of
 * failures. Each row holds one error, built plainly or by the factory of a more specific type, and
 * the answer expected for it; one loop at the end runs them all. The rows cover error codes,
 * message texts, typed errors that settle the answer whatever their text says, and denials wrapped
 * inside other errors. The helpers below build those errors without losing their concrete types.
 */
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/DataOperationIssue.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace moorwick;

namespace {

Error plain(const std::string& text) { return Error("Moorwick.Test", 7, text); }

// An error wrapping `depth` further errors, the innermost `innermost`.
Error nested(int depth, const Error& innermost) {
    Error error = innermost;
    // Each pass makes the error so far the underlying one of a new outer error, so depth 0 returns
    // `innermost` itself and depth 5 puts it below five wrappers. The wrapper text must not read
    // as a denial, or the six-level row could not expect false.
    for (int level = 0; level < depth; ++level) error = plain("复制失败").withUnderlying(error);
    return error;
}

// Kept with its own type: the wrapped errors of a recovery are found through it.
template <class E>
std::shared_ptr<const Error> held(E error) {
    // Copying into a plain Error would slice off the derived part, so the object is created as E
    // and only the pointer is converted to the base.
    return std::make_shared<const E>(std::move(error));
}

}  // namespace

TEST(DataOperationIssue, WhichFailuresLeadToTheAccessSettings) {
    // One denial and one unrelated failure are enough for the two-error rows: swapping them
    // between the operation and the recovery shows that either position counts alone, and using
    // `unrelated` twice gives the false case.
    const Error denied = posixError(EPERM);
    const Error unrelated = posixError(EIO);
    using Migration = ContainerVolumeMigrator::MigrationError;
    struct Case {
        const char* what;
        std::shared_ptr<const Error> error;
        // True where the denial is the cause. The two texts "Permission Denied" and "Permission
        // denied" both expect true, so letter case must not matter, while a cancelled prompt
        // expects false even with "permission denied" as its text.
        bool needsPermission;
    } cases[] = {
        {"guard: access denied", held(DataOperationSafetyFailure::accessDenied("/x")), true},
        {"guard: occupied", held(DataOperationSafetyFailure::occupied("/x")), false},
        {"EACCES", held(posixError(EACCES)), true},
        {"EPERM", held(denied), true},
        {"read without permission", held(Error(error_domain::cocoa, cocoa_code::fileReadNoPermission, "x")), true},
        {"write without permission", held(Error(error_domain::cocoa, cocoa_code::fileWriteNoPermission, "x")), true},
        {"other error", held(unrelated), false},
        {"text: permission denied", held(plain("Copy: Permission Denied")), true},
        {"text: sandbox", held(plain("Restricted by sandbox")), true},
        {"text: disk utility code", held(plain("diskutil failed (-69464)")), true},
        {"prompt cancelled, whatever its text", held(DiskUtilityFailure::administratorPromptCancelled("permission denied")), false},
        {"privilege required", held(DiskUtilityFailure::privilegeRequired("operation not permitted")), false},
        {"disk command failed with a denial", held(DiskUtilityFailure::commandFailed("diskutil", "Permission denied")), true},
        {"rolled back after a denial", held(AutomaticRecoveryError::restored(denied, std::nullopt)), true},
        {"rolled back after another failure", held(AutomaticRecoveryError::restored(unrelated, "kept")), false},
        {"incomplete: the operation was denied", held(AutomaticRecoveryError::incomplete(denied, unrelated)), true},
        {"incomplete: the recovery was denied", held(AutomaticRecoveryError::incomplete(unrelated, denied)), true},
        {"incomplete: neither", held(AutomaticRecoveryError::incomplete(unrelated, unrelated)), false},
        {"recovery timed out", held(AutomaticRecoveryError::timedOut()), false},
        {"copy failed on a denied folder", held(Migration::copyFailed(DataOperationSafetyFailure::accessDenied("/x"))), true},
        {"copy failed otherwise", held(Migration::copyFailed(unrelated)), false},
        {"ownership rollback: the operation was denied",
         held(Migration::ownershipRollbackFailed("/m", DataOperationSafetyFailure::accessDenied("/m"), unrelated)), true},
        {"ownership rollback: the rollback was denied",
         held(Migration::ownershipRollbackFailed("/m", unrelated, DataOperationSafetyFailure::accessDenied("/m"))), true},
        {"ownership rollback: neither", held(Migration::ownershipRollbackFailed("/m", unrelated, unrelated)), false},
        {"denial five levels down", held(nested(5, denied)), true},
        {"denial six levels down", held(nested(6, denied)), false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(DataOperationIssue::needsAccessPermission(*c.error), c.needsPermission) << c.what;
}
