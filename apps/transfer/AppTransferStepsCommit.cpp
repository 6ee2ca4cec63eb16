// After the switch: the commit, the hand-over from earlier transfers, the
// follow-ups (signature facts, Dock, older portals, verified removal of the
// old copies, update protection, empty stages), and the settling of earlier
// transfers when a new one starts.
#include "apps/transfer/AppTransferRename.hpp"
#include "apps/transfer/AppTransferSteps.hpp"
#include "platform/portable/FolderNames.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

// Used both as the reason journaled on the ended record and as the first line of the error thrown,
// so the two say the same.
constexpr const char* kUnholdable = textKey(
    "目标位置的文件系统无法保存此应用的全部内容（例如符号链接、文件名或文件大小），本次移动已结束，应用保留在原位置。");

// The slash test keeps siblings apart: `/A/X.app/Contents` lies inside `/A/X.app`, but `/A/X.app2`
// does not, and neither does `/A/X.app` itself.
bool liesInside(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// True for an empty list as well, so a record whose cleanup items were not prepared yet also
// passes.
bool allCleanupCompleted(const AppTransferRecord& record) {
    return std::all_of(record.cleanupItems.begin(), record.cleanupItems.end(), [](const auto& i) { return i.completed; });
}

}  // namespace

// The guard placed around each destructive step: the recorded parent folders must be unchanged and
// the activated application must still be observed, or the cleanup stops with the old copies kept.
void AppTransferSteps::requireActive(const AppTransferTransaction& t, const AppTransferRecord& record) {
    AppTransferTransaction::requireParents(record);
    if (!t.observeActivation(record)) throw failure("活动应用身份无法确认，已暂停清理。", record.activationPath());
}

// Makes the switch durable before it is journaled as committed. The folders that took part are
// synchronized first, so a record that says committed does not get ahead of the renames it
// describes. It can run again on a committed record: the first commit time is kept and the cleanup
// items are not rebuilt.
void AppTransferSteps::recordCommit(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (!t.observeActivation(record)) throw failure("无法确认本次应用入口已切换，保留双方。", record.activationPath());
    if (!record.committedAt) record.committedAt = plist::now();
    DurableFileIO::syncDirectory(parentOf(record.destinationPath));
    // Runs while a first commit still has its earlier phase, so a missing stage is an error here;
    // on a repeated commit the stage may be gone once the cleanup items are completed.
    syncStageIfPresent(record.stagePath, record.stageIdentity, record);
    if (record.portalStagePath) {
        DurableFileIO::syncDirectory(parentOf(record.sourcePath));
        syncStageIfPresent(*record.portalStagePath, record.portalStageIdentity, record);
    }
    reportStage(DataTransferStage::cleaning, "应用位置已切换，正在处理旧副本和临时目录；有差异或无法确认的文件会保留。", "",
                "正在整理应用旧副本");
    // Prepared before the phase changes so that one save writes both. A committed record therefore
    // already names what has to be removed, and an interruption right after it can be resumed.
    prepareCleanupItems(journal);
    record.phase = AppTransferRecord::Phase::committed;
    record.recoverableReason.reset();
    journal.save();
    checkpoint(t, Checkpoint::committed, record);
}

// Tells each earlier transfer that led to this source that its activation has been taken over, by
// writing this activation into its record as successor, then drops the list from this record. The
// activation is observed before the first write and after each one, so the hand-over stops as soon
// as the application is no longer this transfer's.
void AppTransferSteps::commitPredecessorActivations(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (!record.predecessorActivations || record.predecessorActivations->empty()) return;
    const char* unconfirmed = textKey("活动应用身份无法确认，已暂停清理。");
    auto activation = AppTransferTransaction::currentActivation(record);
    if (record.phase != AppTransferRecord::Phase::committed || !record.isSwitchComplete() || !activation ||
        activation->operationID != record.operationID || !t.observeActivation(record))
        throw failure(unconfirmed, activation ? activation->path : record.destinationPath);
    // A predecessor must have ended where this transfer began: the same path, the same parent
    // folder and another operation. Anything else means that the list does not belong to this
    // record.
    for (const auto& predecessor : *record.predecessorActivations) {
        if (predecessor.operationID == record.operationID || predecessor.activation.path != record.sourcePath ||
            !predecessor.activation.parentIdentity.matchesFilesystemObject(record.sourceParentIdentity))
            throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {predecessor.operationID});
        const std::string file = t.store().recordPath(predecessor.operationID);
        // An earlier transfer with nothing left pending removes its record, so a missing file
        // leaves nothing to hand over.
        if (!AppTransferStore::exists(file)) continue;
        AppTransferRecord earlier = t.store().record(predecessor.operationID);
        auto earlierActivation = AppTransferTransaction::currentActivation(earlier);
        // Two states are accepted: the earlier record still shows the activation remembered here,
        // or it already names this one as successor. The second is what an interrupted run leaves.
        // With predecessors A and B and a stop after A was saved, the next run accepts A through
        // the second test and B through the first.
        if (!earlier.isSwitchComplete() || earlier.phase == AppTransferRecord::Phase::cancelled ||
            !((earlierActivation && *earlierActivation == predecessor.activation) ||
              (earlier.successorActivation && *earlier.successorActivation == *activation)))
            throw failure("应用转移记录已改变，已保留内容。", file);
        earlier.successorActivation = *activation;
        t.store().save(earlier);
        if (!t.observeActivation(record)) throw failure(unconfirmed, activation->path);
    }
    // The list is dropped after the earlier records are saved. When this save fails it is put back
    // in memory, so that the record still shows the hand-over as open and a later pass repeats it.
    auto kept = record.predecessorActivations;
    record.predecessorActivations.reset();
    try {
        journal.save();
    } catch (...) {
        record.predecessorActivations = kept;
        throw;
    }
    if (!t.observeActivation(record)) throw failure(unconfirmed, activation->path);
}

// The follow-ups after the commit. Each that fails becomes a warning and
// stays pending in the record, so that a later pass takes it up again.
struct AppTransferSteps::FollowUps {
    AppTransferTransaction& t;
    Journal& journal;
    // Initialized from `journal`, so it must stay declared after it; the aggregate is built with
    // the first two members alone.
    AppTransferRecord& record = journal.record;
    std::vector<std::string> warnings;

    // Returns the text as well as collecting it, so that a caller can store the same words as the
    // `lastError` of the item concerned.
    std::string warn(const std::exception_ptr& e) {
        std::string text = describeError(e);
        warnings.push_back(text);
        return text;
    }

    void saveOrWarn() {
        try {
            journal.save();
        } catch (...) {
            warn(std::current_exception());
        }
    }

    // The flag is set after the last bundle was relocated. If one fails it stays false, which
    // makes `removeOldCopies` return at once, so the old copies survive until a later pass has
    // moved the facts. A failed save alone is a warning and does not hold back the removal in this
    // pass.
    void commitSignatureFacts() {
        if (record.signatureFactsCommitted) return;
        try {
            for (const auto& relocation : record.signatureRelocations) {
                std::string target = relocation.relativePath.empty()
                                         ? record.activationPath()
                                         : path_components::appending(record.activationPath(), relocation.relativePath);
                if (t.config_.facts.commitRelocation) t.config_.facts.commitRelocation(relocation.relocation, target);
            }
            record.signatureFactsCommitted = true;
            saveOrWarn();
        } catch (...) {
            warn(std::current_exception());
        }
    }

    // The activation is checked on both sides of the update: before, so that the Dock is not
    // pointed at something else, and after, so that the step is not marked done when the
    // application changed meanwhile. Equal source and activation paths need no update and are
    // marked done directly.
    void synchronizeDock() {
        if (record.dockSynchronized) return;
        try {
            requireActive(t, record);
            if (record.sourcePath != record.activationPath() && t.config_.updateDock)
                t.config_.updateDock(record.sourcePath, record.activationPath());
            requireActive(t, record);
            record.dockSynchronized = true;
            journal.save();
        } catch (...) {
            warn(std::current_exception());
        }
    }

    // Each portal is tried on its own, so one that fails does not hold up the next. Finished ones
    // need no test here because `finishLegacyPortal` returns early for them.
    void finishLegacyPortals() {
        for (size_t i = 0; i < record.legacyPortals.size(); ++i) {
            try {
                finishLegacyPortal(t, i, journal);
            } catch (...) {
                record.legacyPortals[i].lastError = warn(std::current_exception());
            }
        }
    }

    // Only once the signature facts follow the new copy may the old ones go;
    // a copy that changed while it was compared is compared once more.
    void removeOldCopies() {
        if (!record.signatureFactsCommitted) return;
        for (size_t i = 0; i < record.cleanupItems.size(); ++i) {
            if (record.cleanupItems[i].completed) continue;
            // These two cases say that the content differs from the recorded tree. Other failures
            // go straight to the warning, since comparing again would not settle them.
            auto changed = [](const TreeCopyError& e) {
                return e.errorCase() == TreeCopyError::Case::sourceChanged ||
                       e.errorCase() == TreeCopyError::Case::verificationFailed;
            };
            try {
                try {
                    // A difference found before anything was removed makes `cleanup` withdraw its
                    // booking, so the second call below starts as a first removal again, with the
                    // full comparison.
                    cleanup(t, i, journal);
                } catch (const TreeCopyError& e) {
                    if (!changed(e)) throw;
                    MigrationExecution::checkpoint();
                    try {
                        cleanup(t, i, journal);
                    } catch (const TreeCopyError& again) {
                        // Changed for good since the move (written through a
                        // descriptor or a mapping kept open): no retry can
                        // remove it, so it is kept where the person sees it.
                        if (!changed(again) || record.cleanupItems[i].role != AppTransferCleanupItem::Role::source)
                            throw;
                        // The second failure ends here for the application's own old copy: it is
                        // closed as kept, with a warning but no `lastError`. A replaced
                        // destination or portal is rethrown above instead and stays pending.
                        warnings.push_back(keepChangedOldCopy(t, i, journal));
                    }
                }
            } catch (...) {
                record.cleanupItems[i].lastError = warn(std::current_exception());
            }
        }
    }

    // Skipped once a later transfer has taken over, because the application no longer belongs at
    // this destination. The flag is set after `protect` returned, so a failed attempt stays open
    // for the next pass.
    void protectDestination() {
        if (!record.protectDestination || record.destinationProtected || record.successorActivation) return;
        try {
            {
                AppTransferStore::Section section(t.store());
                t.protection().protect(record.destinationPath);
            }
            record.destinationProtected = true;
            journal.save();
        } catch (...) {
            warn(std::current_exception());
        }
    }

    // Waits for the cleanup items, because old copies may lie inside the stages. A stage that is
    // not empty, or has no recorded identity, ends up in `unclaimedPaths`, and then the work is
    // saved as incomplete.
    void removeEmptyStages() {
        if (!allCleanupCompleted(record) || record.stagingCleanupComplete) return;
        try {
            removeEmptyStage(t, record.stagePath, record.stageIdentity, record.destinationParentIdentity, journal);
            if (record.portalStagePath)
                removeEmptyStage(t, *record.portalStagePath, record.portalStageIdentity, record.sourceParentIdentity,
                                 journal);
            record.stagingCleanupComplete = record.unclaimedPaths.empty();
            journal.save();
        } catch (...) {
            warn(std::current_exception());
        }
    }

    // The owners and modes of a moved-out application outlive this record
    // on its portal record; a move back reports the owners it could not
    // give back.
    void ownership() {
        // Owners and modes are remembered separately, so that failing to keep one does not lose
        // the other. Each failure is logged and shown as a warning, and the transfer itself still
        // counts as done.
        try {
            rememberOwnership(t, record);
        } catch (...) {
            const std::string text = describeError(std::current_exception());
            AppLogger::shared().logContext("应用的所有者记录未能保存",
                                           {{"operation_id", record.operationID}, {"reason", text}}, LogLevel::warn);
            warnings.push_back(localizedFormat("应用原有的所有者和群组未能记录，移回时可能无法恢复：%@", {text}));
        }
        try {
            rememberModes(t, record);
        } catch (const std::exception& e) {
            if (CancellationError::matches(e)) throw;
            const std::string text = describeError(std::current_exception());
            AppLogger::shared().logContext("应用的权限记录未能保存",
                                           {{"operation_id", record.operationID}, {"reason", text}}, LogLevel::warn);
            warnings.push_back(localizedFormat("应用原有的权限未能记录，移回时可能无法恢复：%@", {text}));
        }
        // The record holds a count beside the list of paths, and the message shows the count with
        // the first path as its example. An empty first path is the bundle itself and is shown by
        // the destination's last component.
        if (record.ownershipNotRestoredCount && !record.ownershipNotRestored.empty())
            warnings.push_back(localizedFormat(
                "%@ 个项目未能恢复移出前的所有者或群组（例如 %@），它们属于当前用户。",
                {std::to_string(*record.ownershipNotRestoredCount), record.ownershipNotRestored.front().empty()
                                                                         ? path_components::lastComponent(record.destinationPath)
                                                                         : record.ownershipNotRestored.front()}));
    }

    // Replaces the reason left by an earlier pass: no warnings clear it, while two warnings `a`
    // and `b` are stored as `a` and `b` on separate lines. It runs after the other follow-ups so
    // that their warnings are included.
    void recordWarnings() {
        if (warnings.empty()) {
            record.recoverableReason.reset();
        } else {
            std::string joined = warnings.front();
            for (size_t i = 1; i < warnings.size(); ++i) joined += "\n" + warnings[i];
            record.recoverableReason = joined;
        }
        saveOrWarn();
    }

    // A transfer with nothing left pending removes its record.
    AppTransferResult result() {
        // Built before the record is removed. Anything still pending returns here and keeps the
        // record, which is what a later pass resumes from.
        AppTransferResult done = t.result(record, warnings, {});
        if (!done.isSwitchComplete || !done.pendingTasks.empty()) return done;
        try {
            t.store().remove(record.operationID);
            faultPoint("transfer.recordRemoved");
            return done;
        } catch (...) {
            warn(std::current_exception());
            // Built anew so that it contains the warning just added, with the removal of the
            // record as its one extra pending task.
            return t.result(record, warnings,
                            {{AppTransferPendingTask::Kind::recordCommit, t.store().directoryPath(),
                              localized("转移已完成，记录收尾待重试。")}});
        }
    }
};

// Runs everything that follows a switch, in a fixed order. The commit, the hand-over and the
// Homebrew step throw and end the pass, so no old copy is removed while one of them is open. The
// follow-ups after them turn their failures into warnings. Signature facts come before the old
// copies because their removal depends on the facts, and the old copies before the stages because
// a stage must be empty to go.
AppTransferResult AppTransferSteps::finishCommitted(AppTransferTransaction& t, Journal& journal) {
    // Once the entry is switched a cancel has nothing left to undo: the
    // commit and the removal of the old copies run to their end, so that no
    // hidden copy of the application waits for a later pass.
    TaskContextScope uncancellable(TaskContext::uncancellable());
    recordCommit(t, journal);
    commitPredecessorActivations(t, journal);
    finishHomebrewRouting(t, journal);
    FollowUps followUps{t, journal};
    followUps.commitSignatureFacts();
    followUps.synchronizeDock();
    followUps.finishLegacyPortals();
    followUps.removeOldCopies();
    followUps.protectDestination();
    followUps.removeEmptyStages();
    followUps.ownership();
    followUps.recordWarnings();
    return followUps.result();
}

// An unset flag counts as not finished. The hook runs before the flag is saved, so an interruption
// in between makes a later pass call it again.
void AppTransferSteps::finishHomebrewRouting(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (!t.config_.homebrew || record.usesFolderOperation || record.protectDestination || record.successorActivation)
        return;
    if (record.homebrewRoutingFinished.value_or(false)) return;
    try {
        t.config_.homebrew(record);
    } catch (...) {
        // Thrown and not collected as a warning, so the old copies stay in place until this step
        // has succeeded.
        throw failure("Homebrew · " + describeError(std::current_exception()), record.destinationPath);
    }
    record.homebrewRoutingFinished = true;
    journal.save();
}

// Retires an old portal in two resumable halves: its removal, marked by `retired`, and its Dock
// entry, marked by `dockSynchronized`. Each mark is saved when its half is done, so a later call
// picks up at the first open one and returns at once when both are set.
void AppTransferSteps::finishLegacyPortal(AppTransferTransaction& t, size_t index, Journal& journal) {
    AppTransferRecord& record = journal.record;
    const std::string p = record.legacyPortals[index].path;
    if (!record.legacyPortals[index].retired) {
        requireActive(t, record);
        // A copy taken before the booking below, so `portal.deletionStarted` keeps telling whether
        // an earlier pass had begun the removal.
        const AppTransferLegacyPortal portal = record.legacyPortals[index];
        requireIdentity(parentOf(p), portal.parentIdentity);
        auto found = TreeCopySession::retainedRemovalPath(p, portal.removalID);
        // A portal that is missing without a booked deletion was taken away by something else and
        // is not counted as retired. With one booked, an earlier pass removed it and only the
        // barrier and the mark are left.
        if (!found && !portal.deletionStarted) throw failure("旧入口已离开记录位置，未自动认定已清理。", p);
        if (found) {
            requireIdentity(*found, portal.identity);
            if (!portal.deletionStarted) {
                if (!t.config_.portalMatches || !t.config_.portalMatches(p, portal.externalPath))
                    throw failure("旧入口已改变，未删除。", p);
                verify(portal.baseline, p, true, DataTransferVerification::retainedCopy);
                // Booked on disk before the first change, so that an interrupted removal is
                // recognized as this transfer's own. The checks above are made once, because a
                // partly removed portal could not pass them again.
                record.legacyPortals[index].deletionStarted = true;
                journal.save();
            }
            remove(t, portal.baseline, p, portal.identity, portal.removalID, true);
        }
        finishRemovalBarrier(t, parentOf(p), portal.parentIdentity, record);
        record.legacyPortals[index].retired = true;
        journal.save();
    }
    if (record.legacyPortals[index].dockSynchronized) return;
    requireActive(t, record);
    // The entry leads to the item of the same name inside the activated folder: `/Volumes/D/Suite`
    // with an external path ending in `A.app` gives `/Volumes/D/Suite/A.app`.
    const std::string target =
        path_components::appending(record.activationPath(), lastComponentOf(record.legacyPortals[index].externalPath));
    if (p != target && t.config_.updateDock) t.config_.updateDock(p, target);
    requireActive(t, record);
    record.legacyPortals[index].dockSynchronized = true;
    record.legacyPortals[index].lastError.reset();
    journal.save();
}

// Lists the old objects the switch left behind. An existing list is kept, since its ids name the
// removals already under way; new ids would lose track of a copy already renamed for its removal,
// and the completed marks with it.
void AppTransferSteps::prepareCleanupItems(Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (!record.cleanupItems.empty()) return;
    const bool migrate = record.direction == AppTransferRecord::Direction::migrate;
    AppTransferCleanupItem source;
    source.id = uuid_text::random();
    source.role = AppTransferCleanupItem::Role::source;
    if (migrate) {
        if (!record.portalStagePath) throw failure("本地入口暂存记录不完整。", record.sourcePath);
        // After a migration the old application lies where the staged portal was, as the switch
        // exchanged the two. In the other direction it still stands at its source path.
        source.path = *record.stagedPortalPath();
    } else {
        source.path = record.sourcePath;
    }
    source.originalPath = record.sourcePath;
    source.identity = record.sourceIdentity;
    source.parentIdentity = DataPathIdentity::capture(parentOf(source.path));
    source.baselineName = "source";
    std::vector<AppTransferCleanupItem> items{source};
    // Something stood at the destination before the switch and now lies at the candidate's place
    // in the stage: a replaced application after a migration, the portal after a move back.
    if (record.existingDestinationIdentity) {
        AppTransferCleanupItem replaced;
        replaced.id = uuid_text::random();
        replaced.role = migrate ? AppTransferCleanupItem::Role::replacedDestination : AppTransferCleanupItem::Role::originalPortal;
        replaced.path = candidatePath(record);
        replaced.originalPath = record.destinationPath;
        replaced.identity = *record.existingDestinationIdentity;
        replaced.parentIdentity = DataPathIdentity::capture(record.stagePath);
        replaced.baselineName = "existing";
        items.push_back(replaced);
    }
    // Assigned in one step after the identities were captured, so a failure above leaves the list
    // empty and the next call builds it afresh.
    record.cleanupItems = std::move(items);
}

// Throws when the old copy is running. A path counts when it is the old copy, lies inside it, or
// has the same relation to the original place, because a process may still be listed under the
// path it was started from. An application without a bundle path is tested by itself against each
// recorded bundle of the old copy.
void AppTransferSteps::requireOldCopyNotRunning(const AppTransferTransaction& t, const AppTransferCleanupItem& item,
                                                const AppTransferRecord& record) {
    auto running = t.config_.runningApplications();
    for (const auto& app : running) {
        if (app.bundlePath) {
            std::string path = AppTransferTransaction::normalized(*app.bundlePath);
            if (path == item.path || liesInside(path, item.path) || path == item.originalPath || liesInside(path, item.originalPath))
                throw failure("旧位置的应用仍在运行，应用位置已切换，退出后可继续清理。", item.path);
        } else {
            AppRunningState::Snapshot one({app});
            for (const auto& p : record.applicationPaths) {
                std::string u = p.empty() ? item.path : path_components::appending(item.path, p);
                if (AppRunningState::isRunning(u, one)) throw BrackwellError::appIsRunning();
            }
        }
    }
    // The old copy stays while anything can still write it or runs from it.
    t.requireNoHolders(item.path);
}

// Removes one old copy and returns its identity, or nothing when an earlier pass had already
// removed it and only the closing steps were left. Each run checks the activation, the parent
// folder and the identity again, because the record may be much older than what is on disk now.
std::optional<DataPathIdentity> AppTransferSteps::cleanup(AppTransferTransaction& t, size_t index, Journal& journal) {
    AppTransferRecord& record = journal.record;
    const std::string p = record.cleanupItems[index].path;
    requireActive(t, record);
    requireIdentity(parentOf(p), record.cleanupItems[index].parentIdentity);
    auto found = TreeCopySession::retainedRemovalPath(p, record.cleanupItems[index].id);
    bool removedBefore = false;
    if (!found) {
        // Absence proves a removal only when one was booked. Without the booking, the copy may
        // have been moved by someone and is not reported as cleaned up.
        if (!record.cleanupItems[index].deletionStarted) throw failure("旧副本已不在记录位置，未将其视为已清理。", p);
        removedBefore = true;
    } else {
        requireIdentity(*found, record.cleanupItems[index].identity);
        requireOldCopyNotRunning(t, record.cleanupItems[index], record);
        AppTransferBaseline baseline = manifest(t, record, record.cleanupItems[index].baselineName);
        // A tree is compared with its baseline once, by its removal, right
        // before its first node goes, instead of once before the deletion is
        // booked and again by the removal: until then nothing of it has gone,
        // so a change found there leaves it whole and unbooked as before, and
        // an interruption in between resumes as one after the booking always has.
        const bool firstRemoval = !record.cleanupItems[index].deletionStarted;
        // Only a tree baseline can leave the comparison to the removal. One without a tree is
        // verified here before the booking, and a removal already begun is not compared as a
        // whole, since parts of it may be gone.
        const bool comparedByRemoval = firstRemoval && baseline.tree;
        if (firstRemoval) {
            if (!comparedByRemoval) verify(baseline, *found, true, DataTransferVerification::retainedCopy);
            record.cleanupItems[index].deletionStarted = true;
            journal.save();
        }
        // The checkpoint and the save take time, so the activation and the running state are
        // tested once more right before the deletion.
        checkpoint(t, Checkpoint::beforeCleanup, record);
        requireActive(t, record);
        requireOldCopyNotRunning(t, record.cleanupItems[index], record);
        const AppTransferCleanupItem item = record.cleanupItems[index];
        // Starts true when nothing is left to be compared by the removal; otherwise it turns true
        // when `removeUnchangedTree` reports its first removal. It decides below whether the
        // booking can be withdrawn.
        bool removalBegun = !comparedByRemoval;
        try {
            if (comparedByRemoval) removeUnchangedTree(t, baseline, *found, item.id, removalBegun);
            else remove(t, baseline, p, item.identity, item.id, true);
        } catch (...) {
            if (!removalBegun) {
                // Nothing was removed yet, so the item goes back to unbooked and the next attempt
                // compares the whole tree again. A failing save is ignored here to let the real
                // cause through.
                record.cleanupItems[index].deletionStarted = false;
                ignoreFailure<std::exception>([&] { journal.save(); });
                throw;
            }
            std::exception_ptr removalError = std::current_exception();
            // The failed removal may already have renamed the copy, so the place is looked up
            // again for the authorization to name the right path.
            auto again = TreeCopySession::retainedRemovalPath(p, item.id);
            std::string target = again.value_or(p);
            // The administrator's removal is offered for the old application of a migration and
            // for no other item; the rest report their error as it is. A failure for which no
            // authorization reason is found is rethrown too.
            if (item.role != AppTransferCleanupItem::Role::source || record.direction != AppTransferRecord::Direction::migrate)
                throw;
            auto reason = authorizationReason(removalError, target, t.config_.allowsAdministratorPrompt,
                                              static_cast<bool>(t.config_.hooks.administratorOperation));
            if (!reason) throw;
            PrivilegedAppTransfer::Request request;
            request.action = PrivilegedAppTransfer::Request::Action::remove;
            request.record = record;
            request.sourceBaseline = baseline;
            request.cleanupItem = item;
            authorize(t, std::move(request), *reason);
        }
    }
    const AppTransferCleanupItem item = record.cleanupItems[index];
    // Completion is recorded after the parent folder was synchronized, so a record that says
    // completed does not get ahead of the removal on disk.
    finishRemovalBarrier(t, parentOf(p), item.parentIdentity, record);
    checkpoint(t, Checkpoint::afterCleanup, record);
    // The protection is dropped by original path together with identity, so it is this old copy's
    // and not that of whatever stands at the path now. A portal is left out.
    if (item.role != AppTransferCleanupItem::Role::originalPortal) {
        AppTransferStore::Section section(t.store());
        t.protection().forget(item.originalPath, item.identity);
    }
    record.cleanupItems[index].completed = true;
    record.cleanupItems[index].lastError.reset();
    journal.save();
    if (removedBefore) return std::nullopt;
    return item.identity;
}

// Closes a cleanup item without deleting it. The guards are those of `cleanup`, since moving a
// copy that is in use or no longer the recorded one would be as wrong as removing it.
std::string AppTransferSteps::keepChangedOldCopy(AppTransferTransaction& t, size_t index, Journal& journal) {
    AppTransferRecord& record = journal.record;
    const AppTransferCleanupItem item = record.cleanupItems[index];
    requireActive(t, record);
    requireIdentity(parentOf(item.path), item.parentIdentity);
    auto found = TreeCopySession::retainedRemovalPath(item.path, item.id);
    if (!found) throw failure("旧副本已不在记录位置，未将其视为已清理。", item.path);
    requireIdentity(*found, item.identity);
    requireOldCopyNotRunning(t, item, record);
    // Its own place when that is free (the old copy of a move back, on the
    // drive), else beside it under a name that says what it is (the old copy
    // of a move out, whose place the portal holds now).
    const std::string folder = parentOf(item.originalPath);
    std::string kept = item.originalPath;
    // Equal paths mean that the copy already stands at its original place, so nothing is renamed.
    if (*found != kept) {
        const std::string name = lastComponentOf(item.originalPath);
        const std::string extension = path_components::pathExtension(name);
        // `Notes.app` splits into `Notes` and `.app`, so that the label goes before the extension
        // and the kept copy remains an application bundle. A name without an extension gets the
        // label at its end.
        const std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
        const std::string suffix = extension.empty() ? "" : "." + extension;
        const std::string label = localized("修改过的旧副本");
        // Starts from the original name, so a free place is used as it is. If that is taken, the
        // first try carries the label alone, and the next ones add 2, 3 and so on.
        for (int n = 1; AppTransferStore::exists(kept); ++n)
            kept = path_components::appending(
                folder, stem + " (" + label + (n > 1 ? " " + std::to_string(n) : "") + ")" + suffix);
        requireIdentity(parentOf(*found), item.parentIdentity);
        WriterAdmission::recheck(writerDataDirectory(t));
        // The name was free a moment ago, but only the exclusive rename guarantees that something
        // created since is not replaced; in that case it throws and the item stays pending.
        AppTransferRename::moveExclusively(*found, kept);
        // The rename changes two folders when the copy leaves a stage, and both must reach the
        // disk before the item is recorded as completed.
        DurableFileIO::syncDirectory(parentOf(*found));
        DurableFileIO::syncDirectory(folder);
    }
    requireIdentity(kept, item.identity);
    {
        // No longer the installed application: its update protection goes.
        AppTransferStore::Section section(t.store());
        t.protection().forget(item.originalPath, item.identity);
    }
    record.cleanupItems[index].completed = true;
    record.cleanupItems[index].lastError.reset();
    journal.save();
    AppLogger::shared().logContext("旧副本在切换后被修改，已保留而未删除",
                                   {{"operation_id", record.operationID},
                                    {"app_name", record.appName},
                                    {"kept_path", kept}},
                                   LogLevel::warn);
    return localizedFormat("%@ 的旧副本在移动后被修改过，没有删除，已保留在「%@」。请检查其中的改动，不再需要时可自行删除。",
                           {record.appName, kept});
}

// A stage that exists must carry a recorded identity and still match it. A missing one is accepted
// only when the record is committed and its cleanup items are completed, because then an earlier
// pass may have removed it.
void AppTransferSteps::syncStageIfPresent(const std::string& path, const std::optional<DataPathIdentity>& identity,
                                          const AppTransferRecord& record) {
    if (AppTransferStore::exists(path)) {
        if (!identity) throw failure("暂存目录归属记录缺失。", path);
        requireIdentity(path, *identity);
        DurableFileIO::syncDirectory(path);
        return;
    }
    if (record.phase == AppTransferRecord::Phase::committed && allCleanupCompleted(record)) return;
    throw failure("暂存目录不在记录位置，已暂停清理。", path);
}

// Removes a stage only when it is the recorded folder and empty. One without a recorded identity
// or with content is listed once in `unclaimedPaths` and left alone, without an error; a changed
// identity throws.
void AppTransferSteps::removeEmptyStage(AppTransferTransaction& t, const std::string& path,
                                        const std::optional<DataPathIdentity>& identity,
                                        const DataPathIdentity& parentIdentity, Journal& journal) {
    AppTransferRecord& record = journal.record;
    const std::string parent = parentOf(path);
    requireIdentity(parent, parentIdentity);
    auto unclaimed = [&] {
        if (std::find(record.unclaimedPaths.begin(), record.unclaimedPaths.end(), path) == record.unclaimedPaths.end())
            record.unclaimedPaths.push_back(path);
    };
    if (AppTransferStore::exists(path)) {
        if (!identity) return unclaimed();
        requireIdentity(path, *identity);
        auto names = folder_names::list(path);
        if (!names) throw lastPosixError(path);
        if (!names->empty()) return unclaimed();
        // Only an empty folder that is still the recorded one is removed,
        // and only while this instance may still change what it recorded.
        requireIdentity(path, *identity);
        WriterAdmission::recheck(writerDataDirectory(t));
        // `rmdir` itself refuses a folder that is not empty, so a file that arrives after the
        // listing survives and the call throws.
        if (::rmdir(path.c_str()) != 0) throw lastPosixError(path);
    }
    // Also reached when the stage was already gone, so that a pass interrupted between the removal
    // and the synchronization still makes it durable.
    requireIdentity(parent, parentIdentity);
    t.config_.hooks.synchronizeStagingParent(parent);
    requireIdentity(parent, parentIdentity);
    AppTransferTransaction::requireParents(record);
    if (AppTransferStore::exists(path)) throw failure("暂存对象归属无法确认，已保留。", path);
    // A stage once kept for what it held is no longer pending once it is gone.
    record.unclaimedPaths.erase(std::remove(record.unclaimedPaths.begin(), record.unclaimedPaths.end(), path),
                                record.unclaimedPaths.end());
}

// Each part saves the record once its copy is dealt with, so that a repeated call skips it. The
// stages come last, because the candidate and the staged portal lie inside them.
bool AppTransferSteps::removeAbandonedCopies(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (record.isSwitchComplete() || !originalStandsInPlace(record)) return false;
    // One removal name per place: each copy lies in a folder of its own.
    const std::string& removalID = record.operationID;
    auto removeOwn = [&](const std::string& place, const DataPathIdentity& identity, const AppTransferBaseline& baseline) {
        auto found = TreeCopySession::retainedRemovalPath(place, removalID);
        // A place that is empty or holds another object is left as it is, without an error. If
        // such an object lies in a stage, the stage is not empty and is listed as unclaimed later.
        if (!found || !identity.matchesFilesystemObject(DataPathIdentity::capture(*found))) return;
        remove(t, baseline, place, identity, removalID, true);
        DurableFileIO::syncDirectory(parentOf(place));
    };
    if (record.candidateIdentity && record.hasCandidateBaseline) {
        const AppTransferBaseline baseline = manifest(t, record, "candidate");
        removeOwn(candidatePath(record), *record.candidateIdentity, baseline);
        // A published candidate is the attempt's own only while it is still the recorded one.
        if (record.direction == AppTransferRecord::Direction::migrate && record.switchIntentRecorded) {
            requireIdentity(parentOf(record.destinationPath), record.destinationParentIdentity);
            removeOwn(record.destinationPath, *record.candidateIdentity, baseline);
        }
        record.candidateIdentity.reset();
        record.hasCandidateBaseline = false;
        journal.save();
    }
    if (auto portal = record.stagedPortalPath(); portal && record.portalIdentity) {
        // No baseline was recorded for the portal, so one is captured now, after its identity has
        // been matched.
        if (auto found = TreeCopySession::retainedRemovalPath(*portal, removalID);
            found && record.portalIdentity->matchesFilesystemObject(DataPathIdentity::capture(*found)))
            removeOwn(*portal, *record.portalIdentity, t.captureBaseline(*found, false));
        record.portalIdentity.reset();
        journal.save();
    }
    removeEmptyStage(t, record.stagePath, record.stageIdentity, record.destinationParentIdentity, journal);
    if (record.portalStagePath)
        removeEmptyStage(t, *record.portalStagePath, record.portalStageIdentity, record.sourceParentIdentity, journal);
    journal.save();
    return true;
}

// Clears what it can of a cancelled attempt, then reduces the unclaimed list to paths that still
// exist. The record is removed when that list is empty and otherwise stays for another pass. The
// result is built before, while the record is there to describe.
AppTransferResult AppTransferSteps::reconcileCancelled(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    AppTransferTransaction::requireParents(record);
    removeAbandonedCopies(t, journal);
    std::vector<std::string> kept;
    for (const auto& path : record.unclaimedPaths) {
        if (AppTransferStore::exists(path)) kept.push_back(path);
    }
    record.unclaimedPaths = kept;
    journal.save();
    AppTransferResult r = t.result(record, {}, {});
    if (record.unclaimedPaths.empty()) t.store().remove(record.operationID);
    return r;
}

bool AppTransferSteps::endUnswitchedAttempt(AppTransferTransaction& t, Journal& journal, const std::string& reason) {
    AppTransferRecord& record = journal.record;
    // An original no longer in its place is not this attempt's to settle:
    // the record stays for a retry, as after any other failure.
    if (record.isSwitchComplete() || !originalStandsInPlace(record)) return false;
    auto& log = AppLogger::shared();
    const LogDetails details{{"operation_id", record.operationID},
                             {"direction", AppTransferRecord::rawValue(record.direction)},
                             {"source_path", record.sourcePath},
                             {"reason", reason}};
    const AppTransferRecord::Phase reached = record.phase;
    // Saved as cancelled before the first copy is removed. An interruption afterwards then finds
    // an ended attempt to clear up, and not one to resume whose copies are partly gone.
    record.phase = AppTransferRecord::Phase::cancelled;
    record.recoverableReason = reason;
    try {
        journal.save();
    } catch (...) {
        // Not journaled as ended, nothing is removed: the record stays as it was.
        record.phase = reached;
        LogDetails failed = details;
        failed.push_back({"error", describeError(std::current_exception())});
        log.logContext("应用转移未能记为结束，保留记录", failed, LogLevel::error);
        return false;
    }
    // A cancel may have reached this thread already; the undo runs to its end.
    TaskContextScope uncancellable(TaskContext::uncancellable());
    try {
        AppTransferTransaction::requireParents(record);
        // A copy cut short has no baseline of its own: it goes as the
        // booked (or proven) candidate of this attempt's own stage.
        if (!record.hasCandidateBaseline) cancelOwnedCandidate(t, journal);
        reconcileCancelled(t, journal);
        log.logContext("应用转移已结束，为它制作的副本已清除", details, LogLevel::info);
        // False although the attempt has ended when a stage or its content had to stay; the
        // callers use it to tell the person that copies are left.
        return record.unclaimedPaths.empty();
    } catch (...) {
        LogDetails failed = details;
        failed.push_back({"error", describeError(std::current_exception())});
        log.logContext("应用转移已结束，副本未能全部清除，下次维护继续清理", failed, LogLevel::warn);
        ignoreFailure<std::exception>([&] { journal.save(); });
        return false;
    }
}

void AppTransferSteps::undoCancelledAttempt(AppTransferTransaction& t, Journal& journal) {
    endUnswitchedAttempt(t, journal, localized("本次移动已取消，为它制作的副本尚未全部清除。"));
}

// Looks through the whole chain of causes, so that ENAMETOOLONG wrapped in a more general error is
// still found. A cancellation is excluded first, and an exception of another type answers false.
bool AppTransferSteps::destinationCannotHold(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (CancellationError::matches(e)) return false;
        // What a file system without links, with other rules for names or
        // with a smaller largest file answers when asked to make one.
        for (const Error* cause = &e; cause; cause = cause->underlying())
            for (int code : {ENOSYS, EOPNOTSUPP, EINVAL, ENAMETOOLONG, EILSEQ, EFBIG})
                if (cause->isPosix(code)) return true;
        return false;
    } catch (...) {
        return false;
    }
}

void AppTransferSteps::abandonUnholdableCopy(AppTransferTransaction& t, Journal& journal, const std::exception_ptr& error) {
    const std::string details = journal.record.destinationPath + "\n" + describeError(error);
    const std::string reason = localized(kUnholdable);
    if (!endUnswitchedAttempt(t, journal, reason)) {
        // False has two meanings, told apart by the phase. If it is not cancelled, the attempt was
        // not ended and the first error goes out, with the record left for a retry; if it is, the
        // attempt ended but left copies behind.
        if (journal.record.phase != AppTransferRecord::Phase::cancelled) std::rethrow_exception(error);
        throw AppTransferError(std::vector<std::string>{kUnholdable,
                                                        textKey("为本次移动制作的副本未能全部清除，下次启动时会继续清理。")},
                               details);
    }
    throw AppTransferError(std::vector<std::string>{kUnholdable,
                                                    textKey("为本次移动制作的副本已清除。请选择可以保存符号链接的磁盘（例如 APFS 或 Mac OS 扩展格式）。")},
                           details);
}

bool AppTransferSteps::sourceRefusesCopy(const std::exception_ptr& error) {
    using Case = TreeCopyError::Case;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (CancellationError::matches(e)) return false;
        for (const Error* cause = &e; cause; cause = cause->underlying()) {
            if (cause->isPosix(EACCES) || cause->isPosix(EPERM)) return true;
            // The codes of `TreeCopyError` have a meaning only in its own domain, since the same
            // number elsewhere is another error. Other causes are passed over and the search goes
            // on with the one beneath.
            if (cause->domain() != TreeCopyError::domain) continue;
            switch (static_cast<Case>(cause->code())) {
                case Case::unsupportedNode:
                case Case::unsupportedMetadata:
                case Case::hardlinkOutsideSelection:
                case Case::unsafeLayout:
                case Case::mountBoundary:
                case Case::relativeLinkChangesTarget:
                case Case::ownershipDisabled: return true;
                default: break;
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}

void AppTransferSteps::abandonRefusedCopy(AppTransferTransaction& t, Journal& journal, const std::exception_ptr& error) {
    // The answer is not used, because the caller gets the original error whether or not the copies
    // could be cleared.
    endUnswitchedAttempt(t, journal, describeError(error));
    std::rethrow_exception(error);
}

// MARK: - verified removal

void AppTransferSteps::remove(AppTransferTransaction& t, const AppTransferBaseline& baseline, const std::string& at,
                              const DataPathIdentity& identity, const std::string& removalID, bool partial) {
    WriterAdmission::recheck(writerDataDirectory(t));
    // A recorded tree is removed by the copy session. What follows handles a baseline without one,
    // which is a single node: it is verified, renamed to its removal name, verified again and
    // unlinked.
    if (baseline.tree) {
        MigrationExecution::checkpoint();
        TreeCopySession::removeRetainedCopy(AppTransferTransaction::normalized(at), *baseline.tree, removalID,
                                            identity.volumeUUID, partial, TreeCopyProfile::appBundle);
        return;
    }
    auto found = TreeCopySession::retainedRemovalPath(at, removalID);
    std::string current = found.value_or(at);
    verify(baseline, current, true, DataTransferVerification::retainedCopy);
    std::string retained = path_components::appending(parentOf(at), TreeCopySession::removalNamePrefix + removalID);
    // After an interruption the node may already have its removal name, and then the rename is
    // skipped.
    if (current != retained) AppTransferRename::moveExclusively(current, retained);
    // Checked again under the new name, because the object at the old path could have been
    // exchanged between the first check and the rename. What is unlinked is the object that was
    // just verified.
    requireIdentity(retained, identity);
    verify(baseline, retained, true, DataTransferVerification::retainedCopy);
    if (files::unlink(retained.c_str()) != 0) throw lastPosixError(retained);
}

// The baseline must have a tree, as it is dereferenced without a test; `cleanup` calls this only
// then. `begun` is set from the callback, so a failure that leaves it false tells the caller that
// the copy is still whole.
void AppTransferSteps::removeUnchangedTree(AppTransferTransaction& t, const AppTransferBaseline& baseline,
                                           const std::string& at, const std::string& removalID, bool& begun) {
    WriterAdmission::recheck(writerDataDirectory(t));
    MigrationExecution::checkpoint();
    // The same comparison as the baseline's check of an unchanged tree: on
    // the recorded volume with the same inodes where the volume is known,
    // the same objects of the same device otherwise.
    TreeCopySession::removeVerifiedCopy(AppTransferTransaction::normalized(at), *baseline.tree,
                                        TreeCopySession::OwnershipRole::source,
                                        false, baseline.volumeUUID, removalID, true, TreeCopyProfile::appBundle, {},
                                        [&] { begun = true; });
}

// The baseline is captured here, so it proves only that nothing changes during the removal, not
// whose the object is; the caller must know that it is its own. The random id is not recorded, so
// this removal cannot be resumed.
void AppTransferSteps::removeFreshOwned(AppTransferTransaction& t, const std::string& path) {
    AppTransferBaseline baseline = t.captureBaseline(path, true);
    DataPathIdentity identity = DataPathIdentity::capture(path);
    remove(t, baseline, path, identity, uuid_text::random(), false);
    DurableFileIO::syncDirectory(parentOf(path));
}

// Closes a removal: the parent folder is synchronized between two identity checks, so the folder
// made durable is the one recorded, and the activation is confirmed before the caller marks the
// item as done.
void AppTransferSteps::finishRemovalBarrier(AppTransferTransaction& t, const std::string& parent,
                                            const DataPathIdentity& identity, const AppTransferRecord& record) {
    requireIdentity(parent, identity);
    t.config_.hooks.synchronizeCleanupParent(parent);
    requireIdentity(parent, identity);
    requireActive(t, record);
}

// MARK: - settling earlier transfers at a new start

void AppTransferSteps::reconcilePredecessorActivations(AppTransferTransaction& t, const std::string& source,
                                                       const std::vector<AppTransferRecord>& records) {
    // Takes up hand-overs that an earlier transfer to this source left open. A record is
    // considered when it has a commit time, is not cancelled, ends at `source` and still lists
    // predecessors.
    for (const auto& earlier : records) {
        if (earlier.phase == AppTransferRecord::Phase::cancelled || !earlier.committedAt) continue;
        if (earlier.activationPath() != source) continue;
        if (!earlier.predecessorActivations || earlier.predecessorActivations->empty()) continue;
        bool observed = false;
        // An activation that cannot be observed is treated as not observed.
        ignoreFailure<std::exception>([&] { observed = t.observeActivation(earlier); });
        if (!observed) continue;
        Journal journal{earlier, t.store()};
        // The hand-over requires the committed phase, so a record that has a commit time but not
        // that phase is committed first.
        if (journal.record.phase != AppTransferRecord::Phase::committed) {
            AppTransferTransaction::requireParents(journal.record);
            recordCommit(t, journal);
        }
        commitPredecessorActivations(t, journal);
    }
}

std::optional<DataPathIdentity> AppTransferSteps::finishDestinationCleanup(AppTransferTransaction& t,
                                                                           const std::string& destination,
                                                                           const std::vector<AppTransferRecord>& records) {
    // Stays empty when nothing was pending at the destination, or when the pending copies proved
    // to be gone already. With several removals, the identity of the last one is returned.
    std::optional<DataPathIdentity> removed;
    for (const auto& earlier : records) {
        if (earlier.phase == AppTransferRecord::Phase::cancelled) continue;
        std::vector<size_t> positions;
        for (size_t k = 0; k < earlier.cleanupItems.size(); ++k) {
            if (!earlier.cleanupItems[k].completed && earlier.cleanupItems[k].path == destination) positions.push_back(k);
        }
        if (positions.empty()) continue;
        Journal journal{earlier, t.store()};
        const std::string file = t.store().recordPath(earlier.operationID);
        for (size_t k : positions) {
            std::exception_ptr reason;
            const auto& r = journal.record;
            // The old copy at the destination may not go while its transfer has an open commit,
            // signature facts or hand-over, the same order that `finishCommitted` keeps.
            if (!r.committedAt || r.phase != AppTransferRecord::Phase::committed || !r.signatureFactsCommitted ||
                (r.predecessorActivations && !r.predecessorActivations->empty())) {
                reason = std::make_exception_ptr(failure("旧转移的提交或签名状态仍待处理。", file));
            } else {
                try {
                    if (auto identity = cleanup(t, k, journal)) removed = identity;
                } catch (...) {
                    reason = std::current_exception();
                }
            }
            if (reason) {
                std::string text = describeError(reason);
                journal.record.cleanupItems[k].lastError = text;
                // The failure below is what the user sees; the recorded reason
                // is a detail for the next attempt.
                ignoreFailure<std::exception>([&] { journal.save(); });
                // The first failure ends the search, because a new transfer cannot use the
                // destination while something unsettled stands there. The message carries the path
                // and the cause.
                throw AppTransferError(
                    std::vector<std::string>{textKey("此位置的上次操作尚未完成。Moorwick 已保留数据并会继续尝试，请根据下面的原因处理后重试。"),
                                             destination + "\n" + text},
                    file);
            }
        }
    }
    return removed;
}

}  // namespace moorwick
