// The journal-change error is recognised where it may travel (bare, or
// inside the ownership put-back failure at any depth) and nowhere else, and
// it shows the user the wrapped failure's own text.
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/RecoveryErrors.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace moorwick;
using MigrationError = ContainerVolumeMigrator::MigrationError;

TEST(RecoveryJournalChanged, IsFoundOnlyWhereTheOwnershipPutBackCarriesIt) {
    // Two errors without the journal change in them, `conflict` and `ordinary`, serve as the
    // counterparts: `conflict` is the very one `changed` wraps, so finding it alone must not
    // count.
    const auto conflict = DataOperationSafetyFailure::conflict("/Users/u/Library/Application Support/App");
    const RecoveryJournalChanged changed(conflict);
    const auto ordinary = DataOperationSafetyFailure::inspection("/Volumes/Data");
    const std::string mount = "/Users/u/Library/Application Support/App";

    struct Case {
        const char* what;
        // Each check is a callable, so it builds its error only when the loop runs it. The lambdas
        // capture by reference, which holds because the errors above outlive the table.
        std::function<bool()> contained;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"bare", [&] { return RecoveryJournalChanged::isContained(changed); }, true},
        {"as the operation of a failed put-back",
         [&] { return RecoveryJournalChanged::isContained(MigrationError::ownershipRollbackFailed(mount, changed, ordinary)); },
         true},
        {"as the rollback of a failed put-back",
         [&] { return RecoveryJournalChanged::isContained(MigrationError::ownershipRollbackFailed(mount, ordinary, changed)); },
         true},
        {"two put-backs deep",
         [&] {
             // The search must follow both branches: `changed` is the rollback of `inner`, `inner`
             // is the operation of `outer`, and `outer` is in turn the operation of the error that
             // is tested.
             const auto inner = MigrationError::ownershipRollbackFailed(mount, ordinary, changed);
             const auto outer = MigrationError::ownershipRollbackFailed(mount, inner, ordinary);
             return RecoveryJournalChanged::isContained(
                 MigrationError::ownershipRollbackFailed(mount, outer, ordinary));
         },
         true},
        {"a put-back of two ordinary failures",
         [&] { return RecoveryJournalChanged::isContained(MigrationError::ownershipRollbackFailed(mount, ordinary, conflict)); },
         false},
        {"inside a copy failure", [&] { return RecoveryJournalChanged::isContained(MigrationError::copyFailed(changed)); },
         false},
        {"inside a switch failure",
         [&] { return RecoveryJournalChanged::isContained(MigrationError::switchFailed(changed)); }, false},
        {"the conflict it would wrap, alone", [&] { return RecoveryJournalChanged::isContained(conflict); }, false},
        {"a plain exception", [&] { return RecoveryJournalChanged::isContained(std::runtime_error("x")); }, false},
    };
    // EXPECT lets the remaining cases run after a mismatch, and `what` tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(c.contained(), c.expected) << c.what;
}

TEST(RecoveryJournalChanged, ShowsTheWrappedFailuresText) {
    const auto conflict = DataOperationSafetyFailure::conflict("/Users/u/Library/Containers/com.example.app");
    const RecoveryJournalChanged changed(conflict);
    // Checked both through the general localizedDescription and through the error's own
    // errorDescription, since callers may hold it as either.
    EXPECT_EQ(localizedDescription(changed), localizedDescription(conflict));
    EXPECT_EQ(changed.errorDescription(), localizedDescription(conflict));
    // Kept as its own copy: the original going away changes nothing.
    std::optional<RecoveryJournalChanged> kept;
    {
        // A different kind of failure and path from `conflict`, so the text compared below can
        // only come from this one.
        const auto temporary = DataOperationSafetyFailure::occupied("/tmp/elsewhere");
        kept.emplace(temporary);
    }
    // `temporary` is destroyed by now, so the expected text comes from a new error built with the
    // same path. A wrapper that only referred to the original would be reading a dead object here.
    EXPECT_EQ(localizedDescription(*kept), localizedDescription(DataOperationSafetyFailure::occupied("/tmp/elsewhere")));
    // The kept copy is still recognised as the journal change, not only shown with the right text.
    EXPECT_TRUE(RecoveryJournalChanged::isContained(*kept));
}
