#pragma once
// The steps of one application transfer, shared by the start, the driver,
// the commit and the clean-up. Internal to the transaction.
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace moorwick {

inline constexpr const char* kPathChanged = textKey("路径对应的对象或磁盘已改变，已保留内容。");

struct AppTransferSteps {
    using Journal = AppTransferTransaction::Journal;
    using Checkpoint = AppTransferHooks::Checkpoint;

    static AppTransferError failure(const std::string& text, const std::string& path) { return AppTransferError(text, path); }
    static std::string parentOf(const std::string& path);
    static std::string lastComponentOf(const std::string& path);
    static void reportStage(DataTransferStage stage, const std::string& detail, const std::string& currentFile,
                            const std::string& title);
    static void checkpoint(const AppTransferTransaction& t, Checkpoint point, const AppTransferRecord& record);
    static void requireIdentity(const std::string& path, const DataPathIdentity& recorded);
    static std::string candidatePath(const AppTransferRecord& record);
    static std::string writerDataDirectory(const AppTransferTransaction& t);

    // Baselines and signatures.
    static AppTransferBaseline manifest(AppTransferTransaction& t, const AppTransferRecord& record, const std::string& name);
    // Returns whether every name of the tree was compared with the baseline
    // (a tree proven unchanged that held no plain Finder file), false for
    // any other proof.
    static bool verify(const AppTransferBaseline& baseline, const std::string& path, bool unchanged,
                       DataTransferVerification purpose);
    // True/false for valid/not validly signed; throws when the state cannot be read.
    static bool signatureIsValid(const std::string& bundle);
    static void verifySignatures(const AppTransferRecord& record, const std::string& root);
    // `first` on this thread beside `second` on a thread of its own with the
    // job's context, its progress left to the first's: read-only checks of
    // what nothing between them may change. Both run to their end; their
    // failures, the first's first.
    static std::pair<std::exception_ptr, std::exception_ptr> besideEachOther(const std::function<void()>& first,
                                                                             const std::function<void()>& second);
    // The signature facts of every bundle of the application (those whose
    // seal is not recorded yet, with `onlyMissing`), before the copy.
    static void recordSignatureFacts(AppTransferTransaction& t, Journal& journal, bool onlyMissing);
    // Checks and records the seal of every bundle of the source not recorded
    // yet; after the copy, whose digests the check takes for every file
    // provably unchanged since it was read.
    static void recordSourceSeals(AppTransferTransaction& t, Journal& journal);

    // Protection.
    static AppTransferProtectionRecovery captureProtectionRecovery(AppTransferTransaction& t, const AppTransferRecord& record);
    static void validateProtectionRecovery(const AppTransferProtectionRecovery& recovery, const AppTransferRecord& record);
    static AppTransferProtectionRecovery protectionRecovery(AppTransferTransaction& t, Journal& journal);
    static void suspendPreparationProtection(AppTransferTransaction& t, Journal& journal);
    static void adoptLegacyLockIfNeeded(AppTransferTransaction& t, const AppTransferRecord& record);

    // Copy, verification and publication.
    static void ensureStage(AppTransferTransaction& t, Journal& journal, bool portal);
    static void prepareCandidate(AppTransferTransaction& t, Journal& journal, const AppTransferTransaction::Progress& progress);
    static void verifySource(AppTransferTransaction& t, const AppTransferRecord& record);
    // verifySource before the switch: a source changed since its copy ends
    // the attempt (abandonChangedSource) instead of leaving it to fail again
    // at every retry.
    static void verifySourceBeforeSwitch(AppTransferTransaction& t, Journal& journal);
    // The failure of a check of the source before the switch, settled as
    // verifySourceBeforeSwitch settles it.
    static void settleSourceCheck(AppTransferTransaction& t, Journal& journal, const std::exception_ptr& failure);
    [[noreturn]] static void abandonChangedSource(AppTransferTransaction& t, Journal& journal,
                                                  const std::exception_ptr& change);
    // The copies an ended, never switched attempt left (its candidate, at the
    // destination too, its staged portal and its empty stages), each removed
    // only while it is provably the attempt's own and the original stands in
    // place; false when the original does not, and nothing was touched.
    static bool removeAbandonedCopies(AppTransferTransaction& t, Journal& journal);
    static bool originalStandsInPlace(const AppTransferRecord& record);
    static void verifyExistingDestination(AppTransferTransaction& t, const AppTransferRecord& record);
    static bool candidateIsPublished(const AppTransferRecord& record);
    static void publishExternalCandidate(AppTransferTransaction& t, Journal& journal);
    // The candidate at `candidate` (its identity, its tree against its
    // manifest, its seals), then verifySourceBeforeSwitch, as one pass: the
    // two trees (usually on two volumes) and the copy's seal are checked side
    // by side; a failure of the candidate's check is reported before the
    // source's, as when it ran first.
    static void verifyCandidateAndSource(AppTransferTransaction& t, Journal& journal, const std::string& candidate);
    static void preparePortal(AppTransferTransaction& t, Journal& journal);
    static void cancelOwnedCandidate(AppTransferTransaction& t, Journal& journal);

    // Owners across a volume that ignores them: kept when an application
    // moves out, given back to the copy of its move back where the user may
    // (the items that could not be are listed in the record). Answers the
    // snapshot the copy must now match, owners included.
    static AppBundleOwnership ownershipOf(const TreeCopySnapshot& tree);
    static void rememberOwnership(AppTransferTransaction& t, const AppTransferRecord& record);
    // `changed`: whether an item of the copy was given another owner (or its
    // mode back after one), which the copy's forced write has not carried.
    static TreeCopySnapshot restoreOwnership(AppTransferTransaction& t, AppTransferRecord& record,
                                             const std::string& candidate, const TreeCopySnapshot& copied,
                                             bool& changed);

    // Modes across a volume that keeps none: kept when an application moves
    // out to one (forgotten when it moves out to one that keeps them), given
    // back to the copy of its move back from one. Answers the snapshot the
    // copy must now match, modes included; `changed` as for the owners. The
    // part of each modification time such a volume cuts short is kept and
    // given back the same way, while the items still show what it kept.
    static AppBundleModes modesOf(const TreeCopySnapshot& tree);
    static std::string itemsDigestOf(const TreeCopySnapshot& tree);
    static void rememberModes(AppTransferTransaction& t, const AppTransferRecord& record);
    static TreeCopySnapshot restoreModes(AppTransferTransaction& t, const AppTransferRecord& record,
                                         const std::string& candidate, const TreeCopySnapshot& copied, bool& changed);

    // Switch authorization.
    static std::optional<std::string> authorizationReason(const std::exception_ptr& error, const std::string& path,
                                                          bool allowsPrompt, bool hasCustomAuthorizer);
    static void authorize(AppTransferTransaction& t, PrivilegedAppTransfer::Request request, const std::string& reason);

    // Commit and follow-ups.
    static void recordCommit(AppTransferTransaction& t, Journal& journal);
    static void commitPredecessorActivations(AppTransferTransaction& t, Journal& journal);
    static AppTransferResult finishCommitted(AppTransferTransaction& t, Journal& journal);
    struct FollowUps;
    static void requireActive(const AppTransferTransaction& t, const AppTransferRecord& record);
    static void finishHomebrewRouting(AppTransferTransaction& t, Journal& journal);
    static void finishLegacyPortal(AppTransferTransaction& t, size_t index, Journal& journal);
    static void prepareCleanupItems(Journal& journal);
    static std::optional<DataPathIdentity> cleanup(AppTransferTransaction& t, size_t index, Journal& journal);
    // An old copy of the application that changed after the switch, so that
    // its verified removal refuses for good: moved (on its own volume) to a
    // visible place beside where it stood before the transfer, its item
    // closed; answers the text that tells the person where it is.
    static std::string keepChangedOldCopy(AppTransferTransaction& t, size_t index, Journal& journal);
    static void requireOldCopyNotRunning(const AppTransferTransaction& t, const AppTransferCleanupItem& item,
                                         const AppTransferRecord& record);
    static void syncStageIfPresent(const std::string& path, const std::optional<DataPathIdentity>& identity,
                                   const AppTransferRecord& record);
    static void removeEmptyStage(AppTransferTransaction& t, const std::string& path,
                                 const std::optional<DataPathIdentity>& identity, const DataPathIdentity& parentIdentity,
                                 Journal& journal);
    static AppTransferResult reconcileCancelled(AppTransferTransaction& t, Journal& journal);
    // Ends an attempt that never switched and cannot go on: journals it as
    // cancelled with `reason` (which no new move resumes), then removes the
    // copies it made (a partial one too), each only with proof that it is the
    // attempt's own, and the record with them. Runs to its end whatever
    // cancellation is bound; what it cannot remove stays on the cancelled
    // record for the next pass to finish. False when that is so, or when the
    // original is not in its place and nothing was ended. Never throws.
    static bool endUnswitchedAttempt(AppTransferTransaction& t, Journal& journal, const std::string& reason);
    // After the person cancelled: the attempt ends as above.
    static void undoCancelledAttempt(AppTransferTransaction& t, Journal& journal);
    // Whether a failure of the copy is the destination's file system refusing
    // what the application holds (a link, a name, a size).
    static bool destinationCannotHold(const std::exception_ptr& error);
    // Ends the attempt as above and throws the refusal that says why.
    [[noreturn]] static void abandonUnholdableCopy(AppTransferTransaction& t, Journal& journal,
                                                   const std::exception_ptr& error);
    // Whether a failure of the copy is the application refusing to be copied
    // as it is (a node the copy does not carry, a hard link to a file outside
    // it, a file or folder it may not read): no retry copies it as it is.
    static bool sourceRefusesCopy(const std::exception_ptr& error);
    // Ends the attempt as above and throws `error`: the person is told the
    // move did not happen, so nothing may take it up later by itself.
    [[noreturn]] static void abandonRefusedCopy(AppTransferTransaction& t, Journal& journal,
                                                const std::exception_ptr& error);

    // Verified removal.
    static void remove(AppTransferTransaction& t, const AppTransferBaseline& baseline, const std::string& at,
                       const DataPathIdentity& identity, const std::string& removalID, bool partial);
    // The first removal of a recorded tree: compared in full once, as the
    // baseline's own check would, right before its first node goes; `begun`
    // tells whether anything could have been removed when it fails.
    static void removeUnchangedTree(AppTransferTransaction& t, const AppTransferBaseline& baseline,
                                    const std::string& at, const std::string& removalID, bool& begun);
    static void removeFreshOwned(AppTransferTransaction& t, const std::string& path);
    static void finishRemovalBarrier(AppTransferTransaction& t, const std::string& parent, const DataPathIdentity& identity,
                                     const AppTransferRecord& record);

    // Settling earlier transfers.
    static void reconcilePredecessorActivations(AppTransferTransaction& t, const std::string& source,
                                                const std::vector<AppTransferRecord>& records);
    static std::optional<DataPathIdentity> finishDestinationCleanup(AppTransferTransaction& t, const std::string& destination,
                                                                    const std::vector<AppTransferRecord>& records);
};

}  // namespace moorwick
